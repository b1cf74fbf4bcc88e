// Temporary stand-ins until the real implementation lands.
#include <winsim/control.h>

// Each function below ignores its arguments and returns a value-initialised result: zero, FALSE,
// or a null handle or pointer. GetLastError therefore always reports 0, and SetLastError keeps
// nothing.
extern "C" DWORD GetLastError() { return {}; }
extern "C" void SetLastError(DWORD) {}
extern "C" BOOL CloseHandle(HANDLE) { return {}; }
extern "C" HANDLE GetCurrentProcess() { return {}; }
extern "C" HMODULE GetModuleHandleW(LPCWSTR) { return {}; }
extern "C" FARPROC GetProcAddress(HMODULE, LPCSTR) { return {}; }
extern "C" HMODULE LoadLibraryW(LPCWSTR) { return {}; }
extern "C" BOOL FreeLibrary(HMODULE) { return {}; }
extern "C" DWORD GetModuleFileNameW(HMODULE, LPWSTR, DWORD) { return {}; }
// Returns a null handle, so these security attributes never reach SecurityOf and no named mapping
// is created.
extern "C" HANDLE CreateFileMappingW(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR) {
    return {};
}
extern "C" HANDLE OpenFileMappingW(DWORD, BOOL, LPCWSTR) { return {}; }
extern "C" LPVOID MapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T) { return {}; }
extern "C" BOOL FlushViewOfFile(LPCVOID, SIZE_T) { return {}; }
extern "C" BOOL UnmapViewOfFile(LPCVOID) { return {}; }
extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) { return {}; }
extern "C" HANDLE OpenEventW(DWORD, BOOL, LPCWSTR) { return {}; }
extern "C" BOOL SetEvent(HANDLE) { return {}; }
extern "C" BOOL ResetEvent(HANDLE) { return {}; }
// Zero is WAIT_OBJECT_0, so waits report success at once, and WaitForMultipleObjects reports the
// first handle as signalled.
extern "C" DWORD WaitForSingleObject(HANDLE, DWORD) { return {}; }
extern "C" DWORD WaitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD) { return {}; }
// Returns FALSE and leaves PROCESS_INFORMATION untouched, so a caller must not read its handles.
extern "C" BOOL CreateProcessW(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                               DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    return {};
}
extern "C" BOOL GetExitCodeProcess(HANDLE, LPDWORD) { return {}; }
extern "C" BOOL TerminateProcess(HANDLE, UINT) { return {}; }
// FALSE reports the range as usable. Since AddReadOnlyRange and AddUnreadableRange below record
// nothing, every pointer passes these checks.
extern "C" BOOL IsBadWritePtr(LPVOID, UINT_PTR) { return {}; }
extern "C" BOOL IsBadStringPtrW(LPCWSTR, UINT_PTR) { return {}; }
extern "C" DWORD GetCurrentDirectoryW(DWORD, LPWSTR) { return {}; }
extern "C" BOOL SetCurrentDirectoryW(LPCWSTR) { return {}; }
extern "C" HANDLE CreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    return {};
}
extern "C" BOOL ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) { return {}; }
extern "C" BOOL WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { return {}; }
extern "C" DWORD SetFilePointer(HANDLE, LONG, PLONG, DWORD) { return {}; }
extern "C" DWORD GetFileSize(HANDLE, LPDWORD) { return {}; }
extern "C" HANDLE FindFirstFileW(LPCWSTR, LPWIN32_FIND_DATAW) { return {}; }
extern "C" BOOL FindClose(HANDLE) { return {}; }
extern "C" BOOL DeleteFileW(LPCWSTR) { return {}; }
extern "C" DWORD GetPrivateProfileStringW(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR) {
    return {};
}
extern "C" UINT GetPrivateProfileIntW(LPCWSTR, LPCWSTR, INT, LPCWSTR) { return {}; }
extern "C" HGLOBAL GlobalAlloc(UINT, SIZE_T) { return {}; }
extern "C" LPVOID GlobalLock(HGLOBAL) { return {}; }
extern "C" BOOL GlobalUnlock(HGLOBAL) { return {}; }
extern "C" HGLOBAL GlobalFree(HGLOBAL) { return {}; }
// Null is LocalFree's success value, yet nothing is released.
extern "C" HLOCAL LocalFree(HLOCAL) { return {}; }
extern "C" DWORD FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*) {
    return {};
}
extern "C" int MultiByteToWideChar(UINT, DWORD, LPCCH, int, LPWSTR, int) { return {}; }
extern "C" int WideCharToMultiByte(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) {
    return {};
}
extern "C" int lstrlenW(LPCWSTR) { return {}; }
extern "C" LPWSTR lstrcpynW(LPWSTR, LPCWSTR, int) { return {}; }
extern "C" BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE) { return {}; }
extern "C" BOOL LookupPrivilegeValueW(LPCWSTR, LPCWSTR, PLUID) { return {}; }
extern "C" BOOL AdjustTokenPrivileges(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES,
                                      PDWORD) {
    return {};
}
// E_NOTIMPL is a failing HRESULT, so callers testing FAILED() take their error path.
// CoUninitialize still does nothing, and the call counter stays at zero.
extern "C" HRESULT CoInitializeEx(LPVOID, DWORD) { return E_NOTIMPL; }
extern "C" HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*,
                                        void*, DWORD, DWORD, void*, DWORD, void*) {
    return E_NOTIMPL;
}
extern "C" void CoUninitialize() {}
extern "C" LPVOID CoTaskMemAlloc(SIZE_T) { return {}; }
extern "C" void CoTaskMemFree(LPVOID) {}
extern "C" BSTR SysAllocString(const OLECHAR*) { return {}; }
extern "C" BSTR SysAllocStringLen(const OLECHAR*, UINT) { return {}; }
extern "C" void SysFreeString(BSTR) {}
extern "C" UINT SysStringLen(BSTR) { return {}; }
extern "C" LPWSTR PathAddBackslashW(LPWSTR) { return {}; }
extern "C" int wvsprintfW(LPWSTR, LPCWSTR, va_list) { return {}; }
extern "C" int wsprintfW(LPWSTR, LPCWSTR, ...) { return 0; }
extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR, LPDWORD) { return {}; }
extern "C" BOOL GetFileVersionInfoW(LPCWSTR, DWORD, DWORD, LPVOID) { return {}; }
extern "C" BOOL VerQueryValueW(LPCVOID, LPCWSTR, LPVOID*, PUINT) { return {}; }
// Returns 0 without writing through the argument. _localtime64 returns null, so callers must check
// it before dereferencing.
extern "C" __time64_t _time64(__time64_t*) { return {}; }
extern "C" struct tm* _localtime64(const __time64_t*) { return {}; }
// Unlike the functions around it, this one has C++ linkage.
size_t wcsftime(WCHAR*, size_t, const WCHAR*, const struct tm*) { return {}; }
extern "C" HRESULT CreateVssBackupComponentsInternal(IVssBackupComponents**) { return E_NOTIMPL; }
extern "C" void VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP*) {}
namespace winsim {
// Reset and Force keep no state, so a forced result never takes effect.
void Reset() {}
void Force(const ForcedResult&) {}
// The recorders and counters here return empty lists and zero counts regardless of what ran.
std::vector<Call> Calls() { return {}; }
std::vector<Call> CallsTo(std::string_view) { return {}; }
std::vector<std::string> CallNames() { return {}; }
void ClearCalls() {}
long LiveComObjects() { return {}; }
long LiveBstrs() { return {}; }
long LiveAllocations() { return {}; }
long OpenHandles() { return {}; }
long OpenHandlesNamed(std::u16string_view) { return {}; }
long MappedViews() { return {}; }
int ComInitDepth() { return {}; }
long CoUninitializeCalls() { return {}; }
void SetVss(const VssScript&) {}
VssScript DefaultVss() { return {}; }
VSS_ID LastSnapshotSetId() { return {}; }
VSS_ID LastSnapshotId() { return {}; }
// Registered programs are discarded, and Launches stays empty.
void RegisterProgram(std::u16string, ProcessFunction, bool) {}
std::vector<ProcessLaunch> Launches() { return {}; }
void WaitForProcesses() {}
void SetWow64(bool) {}
void SetKernel32Export(const std::string&, bool) {}
bool RedirectionDisabled() { return {}; }
void AddReadOnlyRange(const void*, size_t) {}
void AddUnreadableRange(const void*, size_t) {}
void SetModuleFileName(std::u16string) {}
void SetVersionValue(std::u16string, std::optional<std::u16string>) {}
void SetSystemMessage(DWORD, std::optional<std::u16string>) {}
void SetUsEnglishMessages(bool) {}
void SetClock(int64_t) {}
// Both conversions return an empty string for any input, as do the path converters below.
std::u16string Wide(std::string_view) { return {}; }
std::string Narrow(std::u16string_view) { return {}; }
std::u16string ToWindowsPath(const std::string&) { return {}; }
std::string ToLinuxPath(std::u16string_view) { return {}; }
}  // namespace winsim
