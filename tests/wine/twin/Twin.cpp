// The winsim twin of the Wine test host: the same operations (HostRunner.h) on the same VSS
// scenario, run on winsim instead of Wine, so a Wine case can compare what the host printed
// and what VSS received with what winsim shows.
//
// usage: wine_twin_<build> <scenario file> <call record out> <operations...>
// Run it in a folder of its own: the traced build writes its log there when QX_LOG.INI is.
// With QX_TWIN_WOW64=1 the process runs under WOW64 with winsim's agent, scripted by the same
// QX_AGENT_MODE and QX_AGENT_DEVICE as the Wine test agent (none with QX_TWIN_NO_AGENT=1); what
// it read goes to QX_TWIN_AGENT_RECORD in the Wine agent's "key<TAB>value" form. With
// QX_TWIN_REAL_AGENT=1 the agent is the real one (libPaldro), whose VSS calls join the record.
#include <winsim/agent.h>
#include <winsim/control.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "HostRunner.h"
#include "HostSystem.h"
#include "Scenario.h"
#include "agent/SimulatedAgent.h"

namespace {

class CWinsimPlatform : public qxwine::HostPlatform {
public:
    WCHAR* ReadOnlyBuffer(DWORD chars) override {
        m_readOnly.assign(chars + 1, WCHAR('#'));
        winsim::AddReadOnlyRange(m_readOnly.data(), m_readOnly.size() * sizeof(WCHAR));
        return m_readOnly.data();
    }
    std::string SystemMessage(DWORD) override { return "(not on the twin)"; }
    // winsim keeps no agent file to look for; the Wine run shows the redirection.
    bool FileExists(const std::string&) override { return false; }
    std::string Utf8(const WCHAR* text) override { return winsim::Narrow(text); }
    std::basic_string<WCHAR> Wide(const std::string& text) override { return winsim::Wide(text); }
    // The host process ends on the simulated machine; the twin itself goes on to report.
    void Kill(const std::vector<std::string>&) override { winsim::EndHostProcess(0); }
    void Wait(DWORD ms) override { Sleep(ms); }
    std::string KillAgent(DWORD exitCode) override { return qxwine::KillAgents(exitCode); }
    std::string Squat(DWORD ms) override {
        return qxwine::SquatOnTheExchange(ms, [this](const WCHAR* text) { return Utf8(text); });
    }

private:
    std::vector<WCHAR> m_readOnly;
};

VSS_ID ToVssId(const qxwine::Guid& guid) {
    VSS_ID id{};
    static_assert(sizeof id == sizeof guid, "GUID layout");
    std::memcpy(&id, &guid, sizeof id);
    return id;
}

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// winsim's agent, playing what the Wine agent would.
std::shared_ptr<winsim::AgentLog> RegisterAgent() {
    winsim::AgentScript script;
    std::string mode = Env("QX_AGENT_MODE");
    if (mode == "silent") {
        script.ending = winsim::AgentScript::Ending::ExitWithoutSignal;
        script.exitCode = 4;
    } else if (mode.rfind("fail=", 0) == 0) {
        script.returnCode = std::strtoul(mode.c_str() + 5, nullptr, 0);
        script.deviceName = std::nullopt;
    } else if (!Env("QX_AGENT_DEVICE").empty()) {
        script.deviceName = winsim::Wide(Env("QX_AGENT_DEVICE"));
    }
    return winsim::RegisterAgent(script);
}

void WriteAgentRecord(const winsim::AgentLog& log, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (const winsim::AgentRun& run : log.Runs()) {
        out << "mode\t" << run.backupMode << "\n";
        out << "volume\t" << winsim::Narrow(run.volume) << "\n";
        out << "volume-terminated\t" << (run.volumeTerminated ? "true" : "false") << "\n";
        if (run.signalled) {
            out << "paldro-event\t" << (run.stopReceived ? "received" : "not received") << "\n";
        } else {
            out << "end\twithout signalling\n";
        }
    }
}

bool IsVssCall(const std::string& name) {
    return name.rfind("IVss", 0) == 0 || name == "CreateVssBackupComponentsInternal" ||
           name == "VssFreeSnapshotPropertiesInternal";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " <scenario> <record> <operations...>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    qxwine::Scenario scenario;
    std::string error;
    if (!in || !qxwine::ParseScenario(text.str(), scenario, error)) {
        std::cerr << (in ? error : std::string("cannot read ") + argv[1]) << "\n";
        return 2;
    }

    winsim::Reset();
    // The Wine host's file name and version resource, for the traced build's log.
    winsim::SetModuleFileName(u"C:\\QXWine\\host.exe");
    winsim::SetVersionValue(u"\\StringFileInfo\\040904B0\\OriginalFilename", u"QXWineHost.exe");
    winsim::VssScript script;
    for (const qxwine::ScenarioWriter& w : scenario.writers) {
        winsim::ScriptedWriter writer;
        writer.instanceId = ToVssId(w.instanceId);
        writer.writerId = ToVssId(w.writerId);
        writer.name = w.name;
        for (const qxwine::ScenarioComponent& c : w.components) {
            winsim::ScriptedComponent component;
            component.name = c.name;
            if (c.hasLogicalPath) component.logicalPath = c.logicalPath;
            component.type = static_cast<VSS_COMPONENT_TYPE>(c.type);
            writer.components.push_back(component);
        }
        script.writers.push_back(writer);
    }
    script.deviceName = scenario.deviceName;
    script.exposedName = scenario.exposedName;
    for (const auto& [method, status] : scenario.asyncStatus) script.asyncStatus[method] = status;
    script.volumeDevices = scenario.volumeDevices;
    for (const auto& [method, ms] : scenario.asyncDelayMs) script.asyncDelayMs[method] = ms;
    winsim::SetVss(script);
    for (const qxwine::ScenarioForce& f : scenario.forces) {
        winsim::ForcedResult forced;
        forced.call = f.call;
        forced.result = f.result;
        forced.nth = f.nth;
        forced.always = f.always;
        forced.doWork = f.doWork;
        winsim::Force(forced);
    }

    std::shared_ptr<winsim::AgentLog> agent;
    if (Env("QX_TWIN_WOW64") == "1") {
        winsim::SetWow64(true);
        if (Env("QX_TWIN_REAL_AGENT") == "1")
            qxagent::InstallOnSimulatedMachine();
        else if (Env("QX_TWIN_NO_AGENT") != "1")
            agent = RegisterAgent();
    }

    CWinsimPlatform platform;
    std::vector<std::string> ops(argv + 3, argv + argc);
    for (const std::string& line : qxwine::RunOps(&GetVSSVista, ops, platform))
        std::cout << line << "\n";

    winsim::WaitForProcesses();
    if (agent && !Env("QX_TWIN_AGENT_RECORD").empty())
        WriteAgentRecord(*agent, Env("QX_TWIN_AGENT_RECORD"));

    std::ofstream record(argv[2], std::ios::binary);
    for (const winsim::Call& call : winsim::Calls()) {
        if (IsVssCall(call.name)) record << qxwine::RecordLine(call.name, call.args) << "\n";
    }
    return 0;
}
