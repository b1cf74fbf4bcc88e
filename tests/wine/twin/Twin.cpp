// The winsim twin of the Wine test host: the same operations (HostRunner.h) on the same VSS
// scenario, run on winsim instead of Wine, so a Wine case can compare what the host printed
// and what VSS received with what winsim shows.
//
// usage: wine_twin_<build> <scenario file> <call record out> <operations...>
#include <winsim/control.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "HostRunner.h"
#include "Scenario.h"

namespace {

class CWinsimPlatform : public qxwine::HostPlatform {
public:
    WCHAR* ReadOnlyBuffer(DWORD chars) override {
        m_readOnly.assign(chars + 1, WCHAR('#'));
        winsim::AddReadOnlyRange(m_readOnly.data(), m_readOnly.size() * sizeof(WCHAR));
        return m_readOnly.data();
    }
    std::string SystemMessage(DWORD) override { return "(not on the twin)"; }
    bool FileExists(const std::string&) override { return false; }
    std::string Utf8(const WCHAR* text) override { return winsim::Narrow(text); }
    std::basic_string<WCHAR> Wide(const std::string& text) override { return winsim::Wide(text); }

private:
    std::vector<WCHAR> m_readOnly;
};

VSS_ID ToVssId(const qxwine::Guid& guid) {
    VSS_ID id{};
    static_assert(sizeof id == sizeof guid, "GUID layout");
    std::memcpy(&id, &guid, sizeof id);
    return id;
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

    CWinsimPlatform platform;
    std::vector<std::string> ops(argv + 3, argv + argc);
    for (const std::string& line : qxwine::RunOps(&GetVSSVista, ops, platform))
        std::cout << line << "\n";

    std::ofstream record(argv[2], std::ios::binary);
    for (const winsim::Call& call : winsim::Calls()) {
        if (IsVssCall(call.name)) record << qxwine::RecordLine(call.name, call.args) << "\n";
    }
    return 0;
}
