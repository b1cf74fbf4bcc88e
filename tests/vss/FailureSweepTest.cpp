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
    int64_t result = 0;
    DWORD lastError = kFailError;  // COM calls and the C run-time's set none
    bool bDoWork = false;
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
        {"AdjustTokenPrivileges", {.result = FALSE}},
        {"LookupPrivilegeValueW", {.result = FALSE}},
        {"OpenProcessToken", {.result = FALSE}},
        {"IsWow64Process", {.result = FALSE}},
        {"Wow64DisableWow64FsRedirection", {.result = FALSE}},
        {"WriteFile", {.result = FALSE}},
        {"ResetEvent", {.result = FALSE}},
        {"SetEvent", {.result = FALSE}},
        {"FlushViewOfFile", {.result = FALSE}},
        {"GetExitCodeProcess", {.result = FALSE}},
        {"CreateProcessW", {.result = FALSE}},
        {"GetTokenInformation", {.result = FALSE}},
        {"ConvertSidToStringSidW", {.result = FALSE}},
        {"ConvertStringSecurityDescriptorToSecurityDescriptorW", {.result = FALSE}},
        {"GetModuleHandleExW", {.result = FALSE}},
        {"GetFileVersionInfoW", {.result = FALSE}},
        {"VerQueryValueW", {.result = FALSE}},
        // Pointer probes fail by calling the memory bad.
        {"IsBadWritePtr", {.result = TRUE}},
        {"IsBadStringPtrW", {.result = TRUE}},
        // Handles, views, blocks, functions: null or INVALID_HANDLE_VALUE.
        {"CreateFileMappingW", {.result = kNull}},
        {"CreateEventW", {.result = kNull}},
        {"MapViewOfFile", {.result = kNull}},
        {"GetModuleHandleW", {.result = kNull}},
        {"GetProcAddress", {.result = kNull}},
        {"GlobalAlloc", {.result = kNull}},
        {"GlobalLock", {.result = kNull}},
        {"PathAddBackslashW", {.result = kNull}},
        {"_localtime64", {.result = kNull, .lastError = 0}},
        {"CreateFileW", {.result = kInvalid}},
        {"FindFirstFileW", {.result = kInvalid}},
        // Counts and sizes: 0, or their own failure value.
        {"GetCurrentDirectoryW", {.result = 0}},
        {"GetModuleFileNameW", {.result = 0}},
        {"GetSystemDirectoryW", {.result = 0}},
        {"GetFileVersionInfoSizeW", {.result = 0}},
        {"MultiByteToWideChar", {.result = 0}},
        {"FormatMessageW", {.result = 0}},
        {"wcsftime", {.result = 0, .lastError = 0}},
        {"wvsprintfW", {.result = -1}},
        {"_time64", {.result = -1, .lastError = 0}},
        {"WaitForMultipleObjects", {.result = static_cast<int64_t>(WAIT_FAILED)}},
        // The log file's lock: none to be had, or not to be waited for. The log is written
        // without it, whole all the same.
        {"CreateMutexW", {.result = kNull}},
        {"WaitForSingleObject", {.result = static_cast<int64_t>(WAIT_FAILED)}},
        // Calls that give back: they fail having done so.
        {"CloseHandle", {.result = FALSE, .bDoWork = true}},
        {"UnmapViewOfFile", {.result = FALSE, .bDoWork = true}},
        {"FindClose", {.result = FALSE, .bDoWork = true}},
        {"GlobalUnlock", {.result = FALSE, .bDoWork = true}},
        {"Wow64EnableWow64FsRedirection", {.result = FALSE, .bDoWork = true}},
        {"GlobalFree", {.result = 1, .bDoWork = true}},  // the block back: not freed, it says
        {"LocalFree", {.result = 1, .bDoWork = true}},
        {"ReleaseMutex", {.result = FALSE, .bDoWork = true}},
        {"IVssWMComponent::FreeComponentInfo",
         {.result = kFailHr, .lastError = 0, .bDoWork = true}},
    };
    auto it = s_modes.find(name);
    if (it != s_modes.end()) {
        *pMode = it->second;
        return true;
    }
    // Every other COM call answers a failure HRESULT and hands out nothing.
    if (name.rfind("IVss", 0) == 0 || name == "CoInitializeEx" || name == "CoInitializeSecurity" ||
        name == "CreateVssBackupComponentsInternal") {
        *pMode = {.result = kFailHr, .lastError = 0};
        return true;
    }
    return false;
}

// ---- What each failure does ------------------------------------------------------------------
// Ignored: every operation answers as in the run without failure. The log may lose records (one
// that cannot be built is dropped whole, a line not written is lost) but every line it has is
// one of that run's, unless the table says a record's text changes on purpose.
// Otherwise the call's operation fails: the operations before it answer as without failure, it
// answers FALSE and (traced) records dwCode; what later operations answer is not the table's
// business, only what they leave behind.
struct Outcome {
    bool bFails = false;
    DWORD dwCode = 0;
    bool bTextChanges = false;
};
constexpr Outcome kIgnored = {};
constexpr Outcome kOtherText = {.bTextChanges = true};
constexpr Outcome Fails(DWORD dwCode) { return {.bFails = true, .dwCode = dwCode}; }

// The machines a row holds on: any; every WOW64 one; the WOW64 one whose agent answers (Start
// works); the WOW64 ones where Start fails anyway (no agent, or one that ends without a word).
enum Path { kAnyPath, kWow64Path, kAgentAnswers, kWow64StartFails };
constexpr int kAnyOp = -1;

// Which of an operation's calls of one name a row is about: the n-th, the n-th to the m-th, or
// (0) any.
struct Occurrences {
    unsigned nFirst = 0;
    unsigned nLast = 0;
};
constexpr Occurrences Only(unsigned n) { return {.nFirst = n, .nLast = n}; }
constexpr Occurrences Between(unsigned nFirst, unsigned nLast) {
    return {.nFirst = nFirst, .nLast = nLast};
}

struct Row {
    const char* pszCall = "";
    int iOp = kAnyOp;      // the operation the failing call belongs to (a failing one: never any)
    Path path = kAnyPath;  // the machines it holds on
    Occurrences nth = {};
    Outcome outcome = kIgnored;
};

const DWORD kHr = static_cast<DWORD>(kFailHr);

// The first row that matches a failing call gives its outcome; a call no row names is ignored.
constexpr Row kTable[] = {
    // Start's native steps: the step's code.
    {.pszCall = "CoInitializeEx", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "CoInitializeSecurity", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "CreateVssBackupComponentsInternal", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::InitializeForBackup", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::SetBackupState", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::GatherWriterMetadata", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::StartSnapshotSet", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::AddToSnapshotSet", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::FreeWriterMetadata", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::PrepareForBackup", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::DoSnapshotSet", .iOp = kStart, .outcome = Fails(kHr)},
    // Start's waits fail it; Stop's (BackupComplete's) only show in the log.
    {.pszCall = "IVssAsync::Wait", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssAsync::QueryStatus", .iOp = kStart, .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::GetSnapshotProperties",
     .iOp = kShadow,
     .outcome = Fails(kHr)},
    {.pszCall = "IVssBackupComponents::ExposeSnapshot", .iOp = kExpose, .outcome = Fails(kHr)},
    {.pszCall = "IsBadWritePtr", .iOp = kShadow, .outcome = Fails(ERROR_NOT_ENOUGH_MEMORY)},
    {.pszCall = "IsBadStringPtrW", .iOp = kExpose, .outcome = Fails(ERROR_INVALID_PARAMETER)},
    // Under WOW64, Start's own WOW64 test (its first look-up) answering no takes the native
    // path, which VSS refuses to a 32-bit process there.
    {.pszCall = "GetModuleHandleW",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Only(1),
     .outcome = Fails(VSS_E_UNEXPECTED)},
    {.pszCall = "GetProcAddress",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Only(1),
     .outcome = Fails(VSS_E_UNEXPECTED)},
    {.pszCall = "IsWow64Process",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Only(1),
     .outcome = Fails(VSS_E_UNEXPECTED)},
    // Switching redirection off fails (its test, its two look-ups, the switch): the search
    // does not see the 64-bit agent.
    {.pszCall = "GetModuleHandleW",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Between(2, 4),
     .outcome = Fails(ERROR_FILE_NOT_FOUND)},
    {.pszCall = "GetProcAddress",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Between(2, 4),
     .outcome = Fails(ERROR_FILE_NOT_FOUND)},
    {.pszCall = "IsWow64Process",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Only(2),
     .outcome = Fails(ERROR_FILE_NOT_FOUND)},
    {.pszCall = "Wow64DisableWow64FsRedirection",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(ERROR_FILE_NOT_FOUND)},
    // The exchange: the system error code of the call. The security of its objects is built
    // from the process's token (the two before are the privileges').
    {.pszCall = "OpenProcessToken",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Only(3),
     .outcome = Fails(kFailError)},
    {.pszCall = "GetTokenInformation",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(kFailError)},
    {.pszCall = "ConvertSidToStringSidW",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(kFailError)},
    {.pszCall = "ConvertStringSecurityDescriptorToSecurityDescriptorW",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(kFailError)},
    {.pszCall = "CreateFileMappingW",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(kFailError)},
    // The request's view; then the answer's, where there is an answer (elsewhere the second
    // view is the one that tells a failed exchange's agent to abort, which changes nothing).
    {.pszCall = "MapViewOfFile",
     .iOp = kStart,
     .path = kWow64Path,
     .nth = Only(1),
     .outcome = Fails(kFailError)},
    {.pszCall = "MapViewOfFile",
     .iOp = kStart,
     .path = kAgentAnswers,
     .nth = Only(2),
     .outcome = Fails(kFailError)},
    {.pszCall = "CreateEventW", .iOp = kStart, .path = kWow64Path, .outcome = Fails(kFailError)},
    {.pszCall = "CreateProcessW", .iOp = kStart, .path = kWow64Path, .outcome = Fails(kFailError)},
    // Without the system directory's name only the library's own folder is left, where no
    // agent is; without the module's, the system directory is looked in all the same.
    {.pszCall = "GetSystemDirectoryW",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(ERROR_FILE_NOT_FOUND)},
    {.pszCall = "WaitForMultipleObjects",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(kFailError)},
    // The agent's end without a signal, its exit code unknown.
    {.pszCall = "GetExitCodeProcess",
     .iOp = kStart,
     .path = kWow64Path,
     .outcome = Fails(ERROR_PROCESS_ABORTED)},
    {.pszCall = "MapViewOfFile", .iOp = kShadow, .path = kWow64Path, .outcome = Fails(2)},
    // A failed Start left no exchange: when the WOW64 test of the moment answers no, there is
    // no shadow copy of the library's own either.
    {.pszCall = "GetModuleHandleW",
     .iOp = kShadow,
     .path = kWow64StartFails,
     .nth = Only(1),
     .outcome = Fails(QX_NO_SHADOW_COPY)},
    {.pszCall = "GetProcAddress",
     .iOp = kShadow,
     .path = kWow64StartFails,
     .nth = Only(1),
     .outcome = Fails(QX_NO_SHADOW_COPY)},
    {.pszCall = "IsWow64Process",
     .iOp = kShadow,
     .path = kWow64StartFails,
     .nth = Only(1),
     .outcome = Fails(QX_NO_SHADOW_COPY)},
    {.pszCall = "GetModuleHandleW",
     .iOp = kStop,
     .path = kWow64StartFails,
     .nth = Only(1),
     .outcome = Fails(QX_NO_SHADOW_COPY)},
    {.pszCall = "GetProcAddress",
     .iOp = kStop,
     .path = kWow64StartFails,
     .nth = Only(1),
     .outcome = Fails(QX_NO_SHADOW_COPY)},
    {.pszCall = "IsWow64Process",
     .iOp = kStop,
     .path = kWow64StartFails,
     .nth = Only(1),
     .outcome = Fails(QX_NO_SHADOW_COPY)},
    // Whether the agent still runs cannot be told: its snapshot is not taken to exist. (The
    // traced build's logger waits for its file's lock before each record: the entry record's
    // and the "SysWOW64" one's come first.)
    {.pszCall = "WaitForSingleObject",
     .iOp = kShadow,
     .path = kAgentAnswers,
     .nth = Only(kTraced ? 3u : 1u),
     .outcome = Fails(kFailError)},
    {.pszCall = "WaitForSingleObject",
     .iOp = kStop,
     .path = kAgentAnswers,
     .nth = Only(kTraced ? 3u : 1u),
     .outcome = Fails(kFailError)},
    {.pszCall = "MapViewOfFile", .iOp = kStop, .path = kWow64Path, .outcome = Fails(kFailError)},
    // The agent not told to complete: Stop says so.
    {.pszCall = "SetEvent", .iOp = kStop, .path = kWow64Path, .outcome = Fails(kFailError)},
    // Ignored, with a record whose text takes another form on purpose: a component whose
    // information cannot be read (empty name and path), the outcome of BackupComplete, the
    // display path without its backslash, " (Error %d)" for the system's text, no host name,
    // no time stamp.
    {.pszCall = "IVssWMComponent::GetComponentInfo", .iOp = kStart, .outcome = kOtherText},
    {.pszCall = "IVssBackupComponents::BackupComplete", .iOp = kStop, .outcome = kOtherText},
    {.pszCall = "IVssAsync::Wait", .iOp = kStop, .outcome = kOtherText},
    {.pszCall = "IVssAsync::QueryStatus", .iOp = kStop, .outcome = kOtherText},
    {.pszCall = "PathAddBackslashW", .outcome = kOtherText},
    {.pszCall = "FormatMessageW", .outcome = kOtherText},
    {.pszCall = "GetModuleFileNameW", .outcome = kOtherText},
    {.pszCall = "GetFileVersionInfoSizeW", .outcome = kOtherText},
    {.pszCall = "GlobalAlloc", .outcome = kOtherText},
    {.pszCall = "GlobalLock", .outcome = kOtherText},
    {.pszCall = "GetFileVersionInfoW", .outcome = kOtherText},
    {.pszCall = "VerQueryValueW", .outcome = kOtherText},
    {.pszCall = "_time64", .outcome = kOtherText},
    {.pszCall = "_localtime64", .outcome = kOtherText},
    {.pszCall = "wcsftime", .outcome = kOtherText},
};

constexpr bool FailingRowsNameTheirOperation() {
    for (const Row& row : kTable)
        if (row.outcome.bFails && row.iOp == kAnyOp) return false;
    return true;
}
static_assert(FailingRowsNameTheirOperation(), "a row that fails an operation names it");

const Row* RowFor(const CallPoint& point, const Machine& machine) {
    for (const Row& row : kTable) {
        if (point.name != row.pszCall) continue;
        if (row.iOp != kAnyOp && row.iOp != point.iOp) continue;
        const bool bAnswers = machine.bWow64 && machine.agent == Machine::Agent::Signals;
        if (row.path == kWow64Path && !machine.bWow64) continue;
        if (row.path == kAgentAnswers && !bAnswers) continue;
        if (row.path == kWow64StartFails && (!machine.bWow64 || bAnswers)) continue;
        if (row.nth.nFirst != 0 &&
            (point.nOccurrence < row.nth.nFirst || point.nOccurrence > row.nth.nLast))
            continue;
        return &row;
    }
    return nullptr;
}

// The calls only the logger makes: the standalone build, which has none, makes none of them.
// The coverage test holds the list to that, both ways.
const std::set<std::string>& LoggerCalls() {
    static const std::set<std::string> s_names = {"CreateFileW",
                                                  "CreateMutexW",
                                                  "FindClose",
                                                  "FindFirstFileW",
                                                  "FormatMessageW",
                                                  "GetFileVersionInfoSizeW",
                                                  "GetFileVersionInfoW",
                                                  "GetPrivateProfileIntW",
                                                  "GetPrivateProfileStringW",
                                                  "GlobalAlloc",
                                                  "GlobalFree",
                                                  "GlobalLock",
                                                  "GlobalUnlock",
                                                  "ReleaseMutex",
                                                  "VerQueryValueW",
                                                  "WriteFile",
                                                  "_localtime64",
                                                  "_time64",
                                                  "wcsftime",
                                                  "wvsprintfW"};
    return s_names;
}

bool IsLoggerCall(const std::string& name) { return LoggerCalls().count(name) != 0; }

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
    ExpectNothingLeft();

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
            winsim::Force({.call = point.name,
                           .result = mode.result,
                           .lastError = mode.lastError,
                           .nth = point.nOccurrence,
                           .doWork = mode.bDoWork,
                           .thread = std::this_thread::get_id()});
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
        const int iFailingOp = outcome.bFails ? pRow->iOp : kOps;
        for (int iOp = kGet; iOp < kOps && iOp <= iFailingOp; ++iOp) {
            SCOPED_TRACE(OpName(iOp));
            if (iOp < iFailingOp) {
                EXPECT_EQ(Describe(run.results[iOp]), Describe(baseline.results[iOp]));
            } else {
                EXPECT_TRUE(run.results[iOp].bRan);
                EXPECT_FALSE(run.results[iOp].bResult);
                if constexpr (kTraced) {
                    EXPECT_EQ(run.results[iOp].dwCode, outcome.dwCode);
                }
            }
        }
        if (!outcome.bFails && !outcome.bTextChanges) {
            EXPECT_TRUE(IsSubsequence(run.logLines, baseline.logLines))
                << "a log line that the run without failure does not have";
        }
        ExpectNothingLeft();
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
                                  "GetSystemDirectoryW"};
    for (const char* pszName : kNamed) {
        // The standalone build writes no log: its own calls only.
        if (kStandalone && IsLoggerCall(pszName)) continue;
        EXPECT_TRUE(reached.count(pszName)) << pszName << " is never made";
    }
    // The list of the logger's calls names every one of them and no other: the traced build
    // makes each, the standalone build none.
    for (const std::string& name : LoggerCalls())
        EXPECT_EQ(reached.count(name) != 0, kTraced) << name;
    if constexpr (kTraced) {
        EXPECT_TRUE(bOpenAlways) << "the log is never opened as an existing file";
    }
}

}  // namespace
