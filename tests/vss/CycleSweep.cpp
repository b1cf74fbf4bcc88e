/*
 * Runs one host cycle of the shadow-copy object on a simulated machine and records what each
 * operation answered and which platform calls it made on the host's thread. PrepareMachine resets
 * the simulator and writes the INI, the optional log file, the host identity, the clock, the WOW64
 * flag and the agent script. RunCycle calls PrepareMachine first, then steps through the
 * operations in Op order, calling the before and after hooks around each one. The cycle stops
 * early when GetVSSVista gives no object or an operation throws. Any object still left is then
 * released, and the traced build reads the log.
 */
#include "CycleSweep.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "LogReader.h"
#include "trace/QXLogger.h"

// The logger's function stack, which no log line shows directly.
struct QX_LOGGERTestAccess {
    // Empty means that no function is on the stack and that the untracked count is zero as well.
    static bool StackEmpty(const QX_LOGGER& logger) {
        return logger.m_stackFunctions.empty() && logger.m_nUntracked == 0;
    }
};

namespace sweep {

namespace {

const char kLogName[] = "QXFramework.LOG";

}  // namespace

const char* OpName(int iOp) {
    static const char* const s_names[kOps] = {"GetVSSVista", "Start", "GetShadowVolume",
                                              "Expose",      "Stop",  "Release"};
    // An out-of-range index, kOps itself included, gives "?" instead of reading past the table.
    return iOp >= 0 && iOp < kOps ? s_names[iOp] : "?";
}

const std::vector<Machine> kMachines = {
    {.pszName = "native"},
    {.pszName = "native_snapshot_refused", .bSnapshotRefused = true, .bLogExists = true},
    {.pszName = "wow64", .bWow64 = true, .agent = Machine::Agent::Signals},
    {.pszName = "wow64_silent_agent",
     .bWow64 = true,
     .agent = Machine::Agent::Silent,
     .bLogExists = true},
    {.pszName = "wow64_no_agent", .bWow64 = true, .bLogExists = true},
};

std::string PrintMachine(const ::testing::TestParamInfo<Machine>& info) {
    return info.param.pszName;
}

void PrintTo(const Machine& machine, std::ostream* pStream) { *pStream << machine.pszName; }

std::string Describe(const OpResult& result) {
    if (!result.bRan) return "not run";
    char sz[64];
    std::snprintf(sz, sizeof sz, "%s, code %08X", result.bResult ? "TRUE" : "FALSE",
                  static_cast<unsigned>(result.dwCode));
    return sz;
}

void PrepareMachine(const Machine& machine) {
    winsim::Reset();
    std::filesystem::remove(kLogName);
    {
        std::ofstream ini("QX_LOG.INI", std::ios::binary);
        ini << "[LOG]\r\n";
    }
    if (machine.bLogExists) {
        std::ofstream log(kLogName, std::ios::binary);
        // Only the UTF-16 byte-order mark is written, so the log exists before the cycle and is
        // opened rather than created.
        log << "\xFF\xFE";
    }
    winsim::SetModuleFileName(u"C:\\Program Files\\Host\\host.exe");
    winsim::SetVersionValue(u"\\StringFileInfo\\040904B0\\OriginalFilename", u"host.exe");
    winsim::SetClock(1205514309);
    winsim::SetWow64(machine.bWow64);
    if (machine.bSnapshotRefused) FailAsync("DoSnapshotSet", VSS_E_INSUFFICIENT_STORAGE);
    if (machine.agent != Machine::Agent::None) {
        winsim::AgentScript script;
        if (machine.agent == Machine::Agent::Silent) {
            script.ending = winsim::AgentScript::Ending::ExitWithoutSignal;
            script.exitCode = 42;
        }
        // An agent whose signal a failed call kept from it gives up soon.
        script.stopWaitMs = 300;
        winsim::RegisterAgent(script);
    }
}

CycleRun RunCycle(const Machine& machine, const CycleHooks& hooks) {
    PrepareMachine(machine);
    CycleRun run;
    const std::thread::id host = std::this_thread::get_id();
    CQXVss* pVss = nullptr;
    std::vector<WCHAR> buffer(MAX_PATH, u'#');

    for (int iOp = kGet; iOp < kOps; ++iOp) {
        // Every later operation needs the object: when GetVSSVista made none, the rest of the
        // cycle is skipped and those results stay "not run".
        if (iOp != kGet && pVss == nullptr) break;
        // Calls recorded before this operation are skipped below, so each operation is given only
        // its own calls.
        const size_t nCallsBefore = winsim::Calls().size();
        OpResult& result = run.results[iOp];
        result.bRan = true;
        if (hooks.before) hooks.before(iOp);
        try {
            switch (iOp) {
                case kGet:
                    pVss = GetVSSVista();
                    result.bResult = pVss != nullptr;
                    break;
                case kStart:
                    result.bResult = pVss->Start(u"C:\\", 1);
                    break;
                case kShadow:
                    result.bResult = pVss->GetShadowVolume(buffer.data(), MAX_PATH);
                    break;
                case kExpose:
                    result.bResult = pVss->Expose(u"X:\\");
                    break;
                case kStop:
                    result.bResult = pVss->Stop();
                    break;
                case kRelease:
                    pVss->Release();
                    pVss = nullptr;
                    break;
            }
        } catch (...) {
            run.bThrew = true;
        }
        // The code is read only while an object exists, so Release, which clears the pointer,
        // keeps a code of zero.
        if (pVss != nullptr) result.dwCode = CodeOf(pVss);
        if (hooks.after) hooks.after(iOp, pVss, result);
        if constexpr (kTraced) {
            if (pVss != nullptr) {
                EXPECT_TRUE(LoggerStackEmpty()) << "after " << OpName(iOp);
            }
        }

        std::vector<winsim::Call> calls = winsim::Calls();
        std::map<std::string, unsigned> occurrences;
        for (size_t i = nCallsBefore; i < calls.size(); ++i) {
            if (calls[i].thread != host) continue;
            // Occurrences are counted per operation and per name, and calls from other threads,
            // such as an agent's, are dropped. For example, Start calling X twice and Stop calling
            // it once gives Start X #1, Start X #2 and Stop X #1.
            run.calls.push_back(CallPoint{iOp, calls[i].name, ++occurrences[calls[i].name]});
        }
        // The throwing operation's result and calls are already recorded before the loop ends.
        if (run.bThrew) break;
    }
    // The pointer is normally null here because Release cleared it; only a throw leaves an object
    // behind.
    if (pVss != nullptr) pVss->Release();  // a cycle cut short by an exception
    winsim::WaitForProcesses();
    if constexpr (kTraced) run.logLines = ReadLogLines(kLogName);
    return run;
}

bool LoggerStackEmpty() {
    if constexpr (kTraced) {
        QX_LOGGER* pLogger = PeekLogger();
        return pLogger == nullptr || QX_LOGGERTestAccess::StackEmpty(*pLogger);
    }
    return true;
}

bool LinesWithin(const std::vector<std::string>& lines, const std::vector<std::string>& of) {
    size_t j = 0;
    for (const std::string& line : lines) {
        while (j < of.size() && of[j] != line) ++j;
        if (j == of.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace sweep
