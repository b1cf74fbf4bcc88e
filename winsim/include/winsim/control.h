// winsim's control API: what a test uses to set up the simulated machine and to see what the
// library did to it. Everything here is process-wide unless it says "calling thread".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <winsim/win32.h>
#include <winsim/vss.h>

namespace winsim {

// A fresh machine: forgets forced results, the call record (and records calls again), named
// objects, the VSS script, the agent, WOW64 and redirection state, bad pointer ranges, version
// resources, the clock, and resets every counter. Waits for agent threads still running.
WINSIM_API void Reset();

// ---- Forced results -------------------------------------------------------------------------
// Calls are named by their exported name ("CreateFileMappingW", "IsWow64Process") or, for COM
// methods, "Interface::Method" ("IVssBackupComponents::DoSnapshotSet", "IVssAsync::Wait").
struct ForcedResult {
    std::string call;
    int64_t result = 0;   // what the call returns: HRESULT, BOOL, DWORD; 0 is NULL, -1 is
                          // INVALID_HANDLE_VALUE for calls that return a handle or pointer
    DWORD lastError = 0;  // set as the calling thread's last-error code (Win32 calls)
    unsigned nth = 1;     // the n-th call from now answers with it (1: the next one)
    bool always = false;  // and every call after it too
    bool doWork = false;  // COM methods: do the normal work (hand out the interface, the
                          // IVssAsync, the identifier), then return `result`
    // Only calls made on this thread count and answer (nth counts them alone); others, an
    // agent's for one, pass by. Unset: calls on every thread.
    std::optional<std::thread::id> thread = std::nullopt;
};
WINSIM_API void Force(const ForcedResult& forced);

// Runs fn on the calling thread whenever a call of that name is recorded, before the call does
// its work: for a test that lets another thread act at that very moment. Reset removes it.
WINSIM_API void OnCall(std::string call, std::function<void()> fn);

// ---- Call record ----------------------------------------------------------------------------
// Every simulated call, in order, with its arguments as text: integers in decimal, bool as
// "true"/"false", wide strings as UTF-8 without quotes, null pointers as "NULL", GUIDs as
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
struct Call {
    std::string name;
    std::vector<std::string> args;
    std::thread::id thread = {};  // the thread that made the call
};
WINSIM_API std::vector<Call> Calls();
WINSIM_API std::vector<Call> CallsTo(std::string_view name);
WINSIM_API std::vector<std::string> CallNames();  // names only, in order
WINSIM_API void ClearCalls();
// Whether calls are recorded at all (on after Reset). The record is a test's instrument that
// Windows does not have: a benchmark that times the platform's calls switches it off. Forced
// results answer either way.
WINSIM_API void SetCallRecord(bool bOn);

// Calling thread: true while it is inside a simulated call (recording it, doing its work,
// answering). A test that counts or fails the caller's own allocations skips these: they are
// the simulated platform's.
WINSIM_API bool InsidePlatform();

// ---- Counters: what is still held -----------------------------------------------------------
WINSIM_API long LiveComObjects();   // COM objects whose reference count is above 0
WINSIM_API long LiveBstrs();        // BSTRs not yet freed with SysFreeString
WINSIM_API long LiveAllocations();  // GlobalAlloc blocks, FormatMessage buffers, strings of
                                    // snapshot properties and exposed names not yet freed
WINSIM_API long OpenHandles();      // kernel handles not yet closed (all kinds)
WINSIM_API long OpenHandlesNamed(std::u16string_view name);  // handles of one named object
WINSIM_API long MappedViews();                               // views not yet unmapped
WINSIM_API int ComInitDepth();          // calling thread: successful CoInitializeEx minus
                                        // CoUninitialize calls that balanced one
WINSIM_API long CoUninitializeCalls();  // all threads, since Reset

// ---- VSS script -----------------------------------------------------------------------------
struct ScriptedComponent {
    std::u16string name;
    std::optional<std::u16string> logicalPath;  // nullopt: the writer gives none (NULL BSTR)
    VSS_COMPONENT_TYPE type = VSS_CT_FILEGROUP;
};
struct ScriptedWriter {
    VSS_ID instanceId{};
    VSS_ID writerId{};
    std::u16string name;
    std::vector<ScriptedComponent> components;
};
struct VssScript {
    std::vector<ScriptedWriter> writers;
    std::u16string deviceName = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
    std::u16string exposedName = u"X:\\";
    // Status that IVssAsync::QueryStatus reports for the IVssAsync that a method handed out,
    // by method name ("GatherWriterMetadata", "PrepareForBackup", "DoSnapshotSet",
    // "BackupComplete"); absent: VSS_S_ASYNC_FINISHED.
    std::map<std::string, HRESULT> asyncStatus;
    // The device name of a snapshot of one volume (by its name in upper case); deviceName for
    // any other.
    std::map<std::u16string, std::u16string> volumeDevices;
    // How long IVssAsync::Wait takes for the IVssAsync a method handed out, by method name.
    std::map<std::string, DWORD> asyncDelayMs;
};
WINSIM_API void SetVss(const VssScript& script);
// A small machine: a few writers with components (used by the sample host).
WINSIM_API VssScript DefaultVss();
// The identifiers that StartSnapshotSet and AddToSnapshotSet handed out last (GUID_NULL before).
WINSIM_API VSS_ID LastSnapshotSetId();
WINSIM_API VSS_ID LastSnapshotId();

// ---- Processes: the 64-bit agent ------------------------------------------------------------
struct ProcessLaunch {
    std::u16string applicationName;  // empty when NULL was passed
    std::u16string commandLine;
    std::u16string currentDirectory;  // empty when NULL was passed
    DWORD creationFlags = 0;
    DWORD startupFlags = 0;
    WORD showWindow = 0;
    DWORD startupSize = 0;
    BOOL inheritHandles = FALSE;
    bool redirectionDisabled = false;  // the caller's redirection state at the launch
    DWORD processId = 0;               // the new process's id
    DWORD parentProcessId = 0;         // the id of the process that started it
};
// Runs on its own thread; the return value is the process's exit code.
using ProcessFunction = std::function<DWORD(const ProcessLaunch&)>;
// Registers an executable that CreateProcessW finds by the first token of its command line
// (case-insensitive). One in the native 64-bit system directory is found under WOW64 only
// while the caller's redirection is off, as on Windows.
WINSIM_API void RegisterProgram(std::u16string exeName, ProcessFunction fn,
                                bool inNativeSystemDir = true);
// Registers an executable that lies in one folder (a Windows path, "Z:\\..." for the Linux
// tree): a full path in that folder names it, and the search finds it there when the folder is
// the current directory.
WINSIM_API void RegisterProgramIn(std::u16string folder, std::u16string exeName,
                                  ProcessFunction fn);
// The system directory as GetSystemDirectoryW names it ("C:\\Windows\\system32").
WINSIM_API std::u16string NativeSystemDirectory();
WINSIM_API std::vector<ProcessLaunch> Launches();
WINSIM_API void WaitForProcesses();  // joins every process thread
// Every thread that CreateProcessW did not start belongs to the host process: the test itself,
// a 32-bit process under WOW64 while SetWow64(true). The programs it starts are native 64-bit
// processes, each with an id, a parent id and a creation time (GetCurrentProcessId, OpenProcess,
// GetProcessTimes, the Toolhelp process list).
WINSIM_API DWORD HostProcessId();
// Ends the host process as if it were killed: its handles are signalled and it leaves the process
// list, while the test thread goes on. With bReuseId an unrelated process created afterwards
// takes over its id, as Windows may hand an ended process's id out again. Reset brings a new one.
WINSIM_API void EndHostProcess(DWORD exitCode = 1, bool bReuseId = false);

// ---- Users ----------------------------------------------------------------------------------
// The user (a SID's text, "S-1-5-21-...") whose token the host process carries, and whether it
// holds the Administrators group. A process the host starts runs as the same user. Objects a
// process creates are owned by its user, and one made without a descriptor may be opened by its
// user, LocalSystem and the Administrators only.
WINSIM_API void SetHostUser(std::u16string userSid, bool bAdmin = true);
// Runs fn on a thread of its own that belongs to a new process (not the host's child) of that
// user, and returns when fn does. What it opens stays open until somebody closes it.
WINSIM_API void RunAsProcess(std::u16string exeName, std::u16string userSid, bool bAdmin,
                             const std::function<void()>& fn);
// Who owns a named object and the SIDs that may open it; nullopt when no object has the name.
struct NamedObjectSecurity {
    std::u16string owner;
    bool nullDacl = false;  // anybody may open it
    std::vector<std::u16string> allowed;
};
WINSIM_API std::optional<NamedObjectSecurity> SecurityOfNamed(std::u16string_view name);

// ---- WOW64 ----------------------------------------------------------------------------------
WINSIM_API void SetWow64(bool bWow64);
// Removes or restores "IsWow64Process", "Wow64DisableWow64FsRedirection" or
// "Wow64EnableWow64FsRedirection" from kernel32's exports.
WINSIM_API void SetKernel32Export(const std::string& name, bool present);
WINSIM_API bool RedirectionDisabled();  // calling thread

// ---- Pointer probes -------------------------------------------------------------------------
WINSIM_API void AddReadOnlyRange(const void* p, size_t bytes);    // IsBadWritePtr: bad
WINSIM_API void AddUnreadableRange(const void* p, size_t bytes);  // both probes: bad

// ---- Process image, version resource, messages, clock ---------------------------------------
WINSIM_API void SetModuleFileName(std::u16string path);  // GetModuleFileNameW(NULL, ...)
// Sets or (nullopt) removes one value of the executable's version resource, by its sub-block
// ("\\StringFileInfo\\040904B0\\OriginalFilename"). Without values there is no resource.
WINSIM_API void SetVersionValue(std::u16string subBlock, std::optional<std::u16string> value);
// Adds, replaces or (nullopt) removes a system message text (FormatMessageW).
WINSIM_API void SetSystemMessage(DWORD code, std::optional<std::u16string> text);
// When false, FormatMessageW in US English fails as on a system without those texts.
WINSIM_API void SetUsEnglishMessages(bool bAvailable);
// Seconds since 1970 that _time64 answers; local time is UTC on the simulated machine.
WINSIM_API void SetClock(int64_t seconds);

// ---- Text and paths -------------------------------------------------------------------------
WINSIM_API std::u16string Wide(std::string_view utf8);
WINSIM_API std::string Narrow(std::u16string_view utf16);
// The Linux tree is drive Z: ("/tmp/x" is "Z:\tmp\x").
WINSIM_API std::u16string ToWindowsPath(const std::string& linuxPath);
WINSIM_API std::string ToLinuxPath(std::u16string_view windowsPath);

}  // namespace winsim
