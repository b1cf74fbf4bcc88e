// The failure sweep: a host's full cycle is run once as it is, recording every platform call the
// library makes on the host's thread, and then once per recorded call with that call failing.
// What each failure must do comes from one small table by call name; every run must end with
// nothing thrown, nothing held, redirection on and COM as the host had it.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "CycleSweep.h"

namespace {

using namespace sweep;

// What the failing calls answer: an HRESULT no step produces by itself, and a system error
// code no step meets by itself, so a code in the outcome shows where it came from.
constexpr HRESULT kFailHr = static_cast<HRESULT>(0x8004F00D);
constexpr DWORD kFailError = 1450;  // ERROR_NO_SYSTEM_RESOURCES

// ---- How each call fails ---------------------------------------------------------------------
// Its failure result, the last-error code it sets (Win32), and whether it did its work first: a
// call that gives something back (a handle, a view, a block) fails having given it back, so
// that what stays held is the library's doing, not the failure's.
struct FailureMode {
    int64_t result;
    DWORD lastError;
    bool bDoWork;
};

// Calls that have no failure to sweep: they return nothing, hand out a pseudo-handle, answer a
// default when the INI says nothing, or count references.
bool CannotFail(const std::string& name) {
    static const std::set<std::string> s_names = {"CoUninitialize",
                                                  "SysFreeString",
                                                  "VssFreeSnapshotPropertiesInternal",
                                                  "CoTaskMemFree",
                                                  "GetCurrentProcess",
                                                  "GetPrivateProfileIntW",
                                                  "GetPrivateProfileStringW",
                                                  "GetCurrentProcessId",
                                                  "GetTickCount64",
                                                  "Sleep"};
    if (s_names.count(name)) return true;
    for (const std::string suffix : {"::AddRef", "::Release", "::QueryInterface"})
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

bool FailureOf(const std::string& name, FailureMode* pMode) {
    const int64_t kNull = 0;
    const int64_t kInvalid = -1;  // INVALID_HANDLE_VALUE
    static const std::map<std::string, FailureMode> s_modes = {
        // BOOL
        {"AdjustTokenPrivileges", {FALSE, kFailError, false}},
        {"LookupPrivilegeValueW", {FALSE, kFailError, false}},
        {"OpenProcessToken", {FALSE, kFailError, false}},
        {"IsWow64Process", {FALSE, kFailError, false}},
        {"Wow64DisableWow64FsRedirection", {FALSE, kFailError, false}},
        {"WriteFile", {FALSE, kFailError, false}},
        {"ResetEvent", {FALSE, kFailError, false}},
        {"SetEvent", {FALSE, kFailError, false}},
        {"FlushViewOfFile", {FALSE, kFailError, false}},
        {"GetExitCodeProcess", {FALSE, kFailError, false}},
        {"CreateProcessW", {FALSE, kFailError, false}},
        {"GetTokenInformation", {FALSE, kFailError, false}},
        {"ConvertSidToStringSidW", {FALSE, kFailError, false}},
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW", {FALSE, kFailError, false}},
        {"GetModuleHandleExW", {FALSE, kFailError, false}},
        {"GetFileVersionInfoW", {FALSE, kFailError, false}},
        {"VerQueryValueW", {FALSE, kFailError, false}},
        // Pointer probes fail by calling the memory bad.
        {"IsBadWritePtr", {TRUE, kFailError, false}},
        {"IsBadStringPtrW", {TRUE, kFailError, false}},
        // Handles, views, blocks, functions: null or INVALID_HANDLE_VALUE.
        {"CreateFileMappingW", {kNull, kFailError, false}},
        {"CreateEventW", {kNull, kFailError, false}},
        {"MapViewOfFile", {kNull, kFailError, false}},
        {"GetModuleHandleW", {kNull, kFailError, false}},
        {"GetProcAddress", {kNull, kFailError, false}},
        {"GlobalAlloc", {kNull, kFailError, false}},
        {"GlobalLock", {kNull, kFailError, false}},
        {"PathAddBackslashW", {kNull, kFailError, false}},
        {"_localtime64", {kNull, 0, false}},
        {"CreateFileW", {kInvalid, kFailError, false}},
        {"FindFirstFileW", {kInvalid, kFailError, false}},
        // Counts and sizes: 0, or their own failure value.
        {"GetCurrentDirectoryW", {0, kFailError, false}},
        {"GetModuleFileNameW", {0, kFailError, false}},
        {"GetSystemDirectoryW", {0, kFailError, false}},
        {"GetFileVersionInfoSizeW", {0, kFailError, false}},
        {"MultiByteToWideChar", {0, kFailError, false}},
        {"FormatMessageW", {0, kFailError, false}},
        {"wcsftime", {0, 0, false}},
        {"wvsprintfW", {-1, kFailError, false}},
        {"_time64", {-1, 0, false}},
        {"WaitForMultipleObjects", {static_cast<int64_t>(WAIT_FAILED), kFailError, false}},
        // The log file's lock: none to be had, or not to be waited for. The log is written
        // without it, whole all the same.
        {"CreateMutexW", {kNull, kFailError, false}},
        {"WaitForSingleObject", {static_cast<int64_t>(WAIT_FAILED), kFailError, false}},
        // Calls that give back: they fail having done so.
        {"CloseHandle", {FALSE, kFailError, true}},
        {"UnmapViewOfFile", {FALSE, kFailError, true}},
        {"FindClose", {FALSE, kFailError, true}},
        {"GlobalUnlock", {FALSE, kFailError, true}},
        {"Wow64EnableWow64FsRedirection", {FALSE, kFailError, true}},
        {"GlobalFree", {1, kFailError, true}},  // the block back: not freed, it says
        {"LocalFree", {1, kFailError, true}},
        {"ReleaseMutex", {FALSE, kFailError, true}},
        {"IVssWMComponent::FreeComponentInfo", {kFailHr, 0, true}},
    };
    auto it = s_modes.find(name);
    if (it != s_modes.end()) {
        *pMode = it->second;
        return true;
    }
    // Every other COM call answers a failure HRESULT and hands out nothing.
    if (name.rfind("IVss", 0) == 0 || name == "CoInitializeEx" || name == "CoInitializeSecurity" ||
        name == "CreateVssBackupComponentsInternal") {
        *pMode = {kFailHr, 0, false};
        return true;
    }
    return false;
}

// ---- What each failure does ------------------------------------------------------------------
// Ignored: every operation answers as in the run without failure. The log may lose records (one
// that cannot be built is dropped whole, a line not written is lost) but every line it has is
// one of that run's, unless the table says a record's text changes on purpose.
// Otherwise: the operations before iFailingOp answer as without failure, iFailingOp answers FALSE
// and (traced) records dwCode; what later operations answer is not the table's business, only
// what they leave behind.
struct Outcome {
    int iFailingOp;  // kOps: ignored
    DWORD dwCode;
    bool bTextChanges;
};
constexpr Outcome kIgnored = {kOps, 0, false};
constexpr Outcome kOtherText = {kOps, 0, true};
constexpr Outcome Fails(int iOp, DWORD dwCode) { return {iOp, dwCode, false}; }

// The machines a row holds on: any; every WOW64 one; the WOW64 one whose agent answers (Start
// works); the WOW64 ones where Start fails anyway (no agent, or one that ends without a word).
enum Path { kAnyPath, kWow64Path, kAgentAnswers, kWow64StartFails };
constexpr int kAnyOp = -1;

struct Row {
    const char* pszCall;
    int iOp;          // the operation the failing call belongs to, or kAnyOp
    Path path;        // the machines it holds on
    unsigned nFirst;  // which of the operation's calls of this name (0: any)
    unsigned nLast;
    Outcome outcome;
};

const DWORD kHr = static_cast<DWORD>(kFailHr);

// The first row that matches a failing call gives its outcome; a call no row names is ignored.
const Row kTable[] = {
    // Start's native steps: the step's code.
    {"CoInitializeEx", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"CoInitializeSecurity", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"CreateVssBackupComponentsInternal", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::InitializeForBackup", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::SetBackupState", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::GatherWriterMetadata", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::StartSnapshotSet", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::AddToSnapshotSet", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::FreeWriterMetadata", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::PrepareForBackup", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::DoSnapshotSet", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    // Start's waits fail it; Stop's (BackupComplete's) only show in the log.
    {"IVssAsync::Wait", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssAsync::QueryStatus", kStart, kAnyPath, 0, 0, Fails(kStart, kHr)},
    {"IVssBackupComponents::GetSnapshotProperties", kShadow, kAnyPath, 0, 0, Fails(kShadow, kHr)},
    {"IVssBackupComponents::ExposeSnapshot", kExpose, kAnyPath, 0, 0, Fails(kExpose, kHr)},
    {"IsBadWritePtr", kShadow, kAnyPath, 0, 0, Fails(kShadow, ERROR_NOT_ENOUGH_MEMORY)},
    {"IsBadStringPtrW", kExpose, kAnyPath, 0, 0, Fails(kExpose, ERROR_INVALID_PARAMETER)},
    // Under WOW64, Start's own WOW64 test (its first look-up) answering no takes the native
    // path, which VSS refuses to a 32-bit process there.
    {"GetModuleHandleW", kStart, kWow64Path, 1, 1, Fails(kStart, VSS_E_UNEXPECTED)},
    {"GetProcAddress", kStart, kWow64Path, 1, 1, Fails(kStart, VSS_E_UNEXPECTED)},
    {"IsWow64Process", kStart, kWow64Path, 1, 1, Fails(kStart, VSS_E_UNEXPECTED)},
    // Switching redirection off fails (its test, its two look-ups, the switch): the search
    // does not see the 64-bit agent.
    {"GetModuleHandleW", kStart, kWow64Path, 2, 4, Fails(kStart, ERROR_FILE_NOT_FOUND)},
    {"GetProcAddress", kStart, kWow64Path, 2, 4, Fails(kStart, ERROR_FILE_NOT_FOUND)},
    {"IsWow64Process", kStart, kWow64Path, 2, 2, Fails(kStart, ERROR_FILE_NOT_FOUND)},
    {"Wow64DisableWow64FsRedirection", kStart, kWow64Path, 0, 0,
     Fails(kStart, ERROR_FILE_NOT_FOUND)},
    // The exchange: the system error code of the call. The security of its objects is built
    // from the process's token (the two before are the privileges').
    {"OpenProcessToken", kStart, kWow64Path, 3, 3, Fails(kStart, kFailError)},
    {"GetTokenInformation", kStart, kWow64Path, 0, 0, Fails(kStart, kFailError)},
    {"ConvertSidToStringSidW", kStart, kWow64Path, 0, 0, Fails(kStart, kFailError)},
    {"ConvertStringSecurityDescriptorToSecurityDescriptorW", kStart, kWow64Path, 0, 0,
     Fails(kStart, kFailError)},
    {"CreateFileMappingW", kStart, kWow64Path, 0, 0, Fails(kStart, kFailError)},
    // The request's view; then the answer's, where there is an answer (elsewhere the second
    // view is the one that tells a failed exchange's agent to abort, which changes nothing).
    {"MapViewOfFile", kStart, kWow64Path, 1, 1, Fails(kStart, kFailError)},
    {"MapViewOfFile", kStart, kAgentAnswers, 2, 2, Fails(kStart, kFailError)},
    {"CreateEventW", kStart, kWow64Path, 0, 0, Fails(kStart, kFailError)},
    {"CreateProcessW", kStart, kWow64Path, 0, 0, Fails(kStart, kFailError)},
    // Without the system directory's name only the library's own folder is left, where no
    // agent is; without the module's, the system directory is looked in all the same.
    {"GetSystemDirectoryW", kStart, kWow64Path, 0, 0, Fails(kStart, ERROR_FILE_NOT_FOUND)},
    {"WaitForMultipleObjects", kStart, kWow64Path, 0, 0, Fails(kStart, kFailError)},
    // The agent's end without a signal, its exit code unknown.
    {"GetExitCodeProcess", kStart, kWow64Path, 0, 0, Fails(kStart, ERROR_PROCESS_ABORTED)},
    {"MapViewOfFile", kShadow, kWow64Path, 0, 0, Fails(kShadow, 2)},
    // A failed Start left no exchange: when the WOW64 test of the moment answers no, there is
    // no shadow copy of the library's own either.
    {"GetModuleHandleW", kShadow, kWow64StartFails, 1, 1, Fails(kShadow, QX_NO_SHADOW_COPY)},
    {"GetProcAddress", kShadow, kWow64StartFails, 1, 1, Fails(kShadow, QX_NO_SHADOW_COPY)},
    {"IsWow64Process", kShadow, kWow64StartFails, 1, 1, Fails(kShadow, QX_NO_SHADOW_COPY)},
    {"GetModuleHandleW", kStop, kWow64StartFails, 1, 1, Fails(kStop, QX_NO_SHADOW_COPY)},
    {"GetProcAddress", kStop, kWow64StartFails, 1, 1, Fails(kStop, QX_NO_SHADOW_COPY)},
    {"IsWow64Process", kStop, kWow64StartFails, 1, 1, Fails(kStop, QX_NO_SHADOW_COPY)},
    // Whether the agent still runs cannot be told: its snapshot is not taken to exist. (The
    // traced build's logger waits for its file's lock before each record: the entry record's
    // and the "SysWOW64" one's come first.)
    {"WaitForSingleObject", kShadow, kAgentAnswers, kTraced ? 3u : 1u, kTraced ? 3u : 1u,
     Fails(kShadow, kFailError)},
    {"WaitForSingleObject", kStop, kAgentAnswers, kTraced ? 3u : 1u, kTraced ? 3u : 1u,
     Fails(kStop, kFailError)},
    {"MapViewOfFile", kStop, kWow64Path, 0, 0, Fails(kStop, kFailError)},
    // The agent not told to complete: Stop says so.
    {"SetEvent", kStop, kWow64Path, 0, 0, Fails(kStop, kFailError)},
    // Ignored, with a record whose text takes another form on purpose: a component whose
    // information cannot be read (empty name and path), the outcome of BackupComplete, the
    // display path without its backslash, " (Error %d)" for the system's text, no host name,
    // no time stamp.
    {"IVssWMComponent::GetComponentInfo", kStart, kAnyPath, 0, 0, kOtherText},
    {"IVssBackupComponents::BackupComplete", kStop, kAnyPath, 0, 0, kOtherText},
    {"IVssAsync::Wait", kStop, kAnyPath, 0, 0, kOtherText},
    {"IVssAsync::QueryStatus", kStop, kAnyPath, 0, 0, kOtherText},
    {"PathAddBackslashW", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"FormatMessageW", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"GetModuleFileNameW", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"GetFileVersionInfoSizeW", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"GlobalAlloc", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"GlobalLock", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"GetFileVersionInfoW", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"VerQueryValueW", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"_time64", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"_localtime64", kAnyOp, kAnyPath, 0, 0, kOtherText},
    {"wcsftime", kAnyOp, kAnyPath, 0, 0, kOtherText},
};

const Row* RowFor(const CallPoint& point, const Machine& machine) {
    for (const Row& row : kTable) {
        if (point.name != row.pszCall) continue;
        if (row.iOp != kAnyOp && row.iOp != point.iOp) continue;
        const bool bAnswers = machine.bWow64 && machine.agent == Machine::Agent::Signals;
        if (row.path == kWow64Path && !machine.bWow64) continue;
        if (row.path == kAgentAnswers && !bAnswers) continue;
        if (row.path == kWow64StartFails && (!machine.bWow64 || bAnswers)) continue;
        if (row.nFirst != 0 && (point.nOccurrence < row.nFirst || point.nOccurrence > row.nLast))
            continue;
        return &row;
    }
    return nullptr;
}

// Calls only the logger makes (the standalone build has none).
bool IsLoggerCall(const std::string& name) {
    static const std::set<std::string> s_names = {"FormatMessageW",
                                                  "GetModuleFileNameW",
                                                  "GetFileVersionInfoSizeW",
                                                  "GlobalAlloc",
                                                  "GlobalLock",
                                                  "GetFileVersionInfoW",
                                                  "VerQueryValueW",
                                                  "_time64",
                                                  "_localtime64",
                                                  "wcsftime"};
    return s_names.count(name) != 0;
}

// A log line as compared: an error record without the system's text for the thread's
// last-error code (" : <text>" or " (Error <code>)"), which is on purpose whatever code an
// earlier call left, failed or not; and without the empty line such a text ends with.
std::vector<std::string> Compared(const std::vector<std::string>& lines) {
    std::vector<std::string> compared;
    bool bAfterSystemText = false;
    for (std::string line : lines) {
        if (bAfterSystemText && line.empty()) {
            bAfterSystemText = false;
            continue;
        }
        bAfterSystemText = false;
        const size_t nTag = line.find("ERROR : ");
        if (nTag != std::string::npos) {
            const size_t nText = nTag + 8;
            const size_t nSystem = std::min(line.find(" : ", nText), line.find(" (Error ", nText));
            if (nSystem != std::string::npos) {
                bAfterSystemText = line.find(" : ", nText) == nSystem;
                line.erase(nSystem);
            }
        }
        compared.push_back(line);
    }
    return compared;
}

// Lines of a log that only lost lines of another, in order.
bool IsSubsequence(const std::vector<std::string>& lines, const std::vector<std::string>& of) {
    return LinesWithin(Compared(lines), Compared(of));
}

std::string Describe(const CallPoint& point) {
    return std::string(OpName(point.iOp)) + ": " + point.name + " #" +
           std::to_string(point.nOccurrence);
}

class FailureSweep : public WinsimTest, public ::testing::WithParamInterface<Machine> {};

TEST_P(FailureSweep, EveryCallFailingEndsAsTheTableSaysAndLeavesNothing) {
    const Machine& machine = GetParam();
    const CycleRun baseline = RunCycle(machine);
    ASSERT_FALSE(baseline.bThrew);
    ExpectNothingLeft(0);

    size_t nSwept = 0;
    for (const CallPoint& point : baseline.calls) {
        if (CannotFail(point.name)) continue;
        SCOPED_TRACE(Describe(point));
        FailureMode mode;
        if (!FailureOf(point.name, &mode)) {
            ADD_FAILURE() << "no failure mode for this call: add it to the sweep";
            continue;
        }
        ++nSwept;

        // The failure is this thread's: an agent making the same calls is not counted.
        CycleHooks hooks;
        hooks.before = [&](int iOp) {
            if (iOp != point.iOp) return;
            winsim::ForcedResult forced;
            forced.call = point.name;
            forced.result = mode.result;
            forced.lastError = mode.lastError;
            forced.doWork = mode.bDoWork;
            forced.nth = point.nOccurrence;
            forced.thread = std::this_thread::get_id();
            winsim::Force(forced);
        };
        const CycleRun run = RunCycle(machine, hooks);

        EXPECT_FALSE(run.bThrew) << "an exception left the library";
        const bool bReached =
            std::any_of(run.calls.begin(), run.calls.end(), [&](const CallPoint& call) {
                return call.iOp == point.iOp && call.name == point.name &&
                       call.nOccurrence == point.nOccurrence;
            });
        EXPECT_TRUE(bReached) << "the call to fail was not made";

        const Row* pRow = RowFor(point, machine);
        const Outcome outcome = pRow != nullptr ? pRow->outcome : kIgnored;
        for (int iOp = kGet; iOp < kOps && iOp <= outcome.iFailingOp; ++iOp) {
            SCOPED_TRACE(OpName(iOp));
            if (iOp < outcome.iFailingOp) {
                EXPECT_EQ(Describe(run.results[iOp]), Describe(baseline.results[iOp]));
            } else {
                EXPECT_TRUE(run.results[iOp].bRan);
                EXPECT_FALSE(run.results[iOp].bResult);
                if constexpr (kTraced) {
                    EXPECT_EQ(run.results[iOp].dwCode, outcome.dwCode);
                }
            }
        }
        if (outcome.iFailingOp == kOps && !outcome.bTextChanges) {
            EXPECT_TRUE(IsSubsequence(run.logLines, baseline.logLines))
                << "a log line that the run without failure does not have";
        }
        ExpectNothingLeft(0);
    }
    std::printf("[ sweep    ] %s %s: %zu platform calls swept (of %zu made)\n",
                kTraced ? "traced" : "standalone", machine.pszName, nSwept, baseline.calls.size());
}

INSTANTIATE_TEST_SUITE_P(Machines, FailureSweep, ::testing::ValuesIn(kMachines), PrintMachine);

// The machines make every failure point happen that a host can meet, those that only some
// setups reach included, and every row of the table names a call that some machine makes.
using FailureSweepCoverage = WinsimTest;

TEST_F(FailureSweepCoverage, TheMachinesReachEveryNamedFailurePointAndEveryRow) {
    std::set<std::string> reached;
    std::set<const Row*> rows;
    bool bOpenAlways = false;
    for (const Machine& machine : kMachines) {
        const CycleRun baseline = RunCycle(machine);
        for (const CallPoint& point : baseline.calls) {
            reached.insert(point.name);
            if (const Row* pRow = RowFor(point, machine)) rows.insert(pRow);
        }
        for (const winsim::Call& call : winsim::CallsTo("CreateFileW"))
            bOpenAlways = bOpenAlways || call.args.at(4) == std::to_string(OPEN_ALWAYS);
    }
    for (const Row& row : kTable) {
        // The standalone build writes no log: rows about records' texts concern no call of it.
        if (kStandalone && IsLoggerCall(row.pszCall)) continue;
        EXPECT_TRUE(rows.count(&row)) << "no run meets the row for " << row.pszCall << " in "
                                      << (row.iOp == kAnyOp ? "any operation" : OpName(row.iOp));
    }
    // The library's trace formats are plain ASCII, which the logger widens itself: no machine
    // makes MultiByteToWideChar, whose failure LoggerTest meets with a format beyond ASCII.
    const char* const kNamed[] = {"IVssBackupComponents::AbortBackup",
                                  "IVssWMComponent::FreeComponentInfo",
                                  "IVssBackupComponents::SetBackupSucceeded",
                                  "PathAddBackslashW",
                                  "GetModuleHandleW",
                                  "GetCurrentDirectoryW",
                                  "ResetEvent",
                                  "SetEvent",
                                  "GetExitCodeProcess",
                                  "FlushViewOfFile",
                                  "CreateFileW",
                                  "CreateMutexW",
                                  "WaitForSingleObject",
                                  "ReleaseMutex",
                                  "WriteFile",
                                  "GlobalAlloc",
                                  "GlobalLock",
                                  "GetFileVersionInfoW",
                                  "_time64",
                                  "_localtime64",
                                  "wcsftime",
                                  "FormatMessageW",
                                  "LocalFree",
                                  "GetTokenInformation",
                                  "ConvertSidToStringSidW",
                                  "ConvertStringSecurityDescriptorToSecurityDescriptorW",
                                  "GetModuleHandleExW",
                                  "GetSystemDirectoryW",
                                  "WaitForSingleObject"};
    for (const char* pszName : kNamed) {
        // The standalone build writes no log: its own calls only.
        const bool bLoggerOnly = std::set<std::string>{"CreateMutexW",        "WaitForSingleObject",
                                                       "ReleaseMutex",        "WriteFile",
                                                       "GlobalAlloc",         "GlobalLock",
                                                       "GetFileVersionInfoW", "_time64",
                                                       "_localtime64",        "wcsftime",
                                                       "FormatMessageW",      "LocalFree",
                                                       "CreateFileW"}
                                     .count(pszName);
        if (kStandalone && bLoggerOnly) continue;
        EXPECT_TRUE(reached.count(pszName)) << pszName << " is never made";
    }
    if constexpr (kTraced) {
        EXPECT_TRUE(bOpenAlways) << "the log is never opened as an existing file";
    }
}

}  // namespace
