// CQXStartingProcess: the parent from the Toolhelp process list, with its creation time checked.
#include "agent/StartingProcess.h"

QX_LIB_BEGIN

namespace {

uint64_t Ticks(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The creation time of a process; FALSE when it cannot be read.
BOOL CreationTime(HANDLE hProcess, uint64_t& uTicks) {
    FILETIME ftCreation = {}, ftExit = {}, ftKernel = {}, ftUser = {};
    if (!::GetProcessTimes(hProcess, &ftCreation, &ftExit, &ftKernel, &ftUser)) return FALSE;
    uTicks = Ticks(ftCreation);
    return TRUE;
}

// The id of this process's parent, as the process list gives it; 0 when it is not found.
DWORD ParentId() {
    CQXFileHandle hSnapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!hSnapshot) return 0;
    const DWORD dwSelf = ::GetCurrentProcessId();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bEntry = ::Process32FirstW(hSnapshot.get(), &entry); bEntry;
         bEntry = ::Process32NextW(hSnapshot.get(), &entry)) {
        if (entry.th32ProcessID == dwSelf) return entry.th32ParentProcessID;
    }
    return 0;
}

}  // namespace

BOOL CQXStartingProcess::Find() {
    m_hProcess.reset();
    m_dwId = 0;
    const DWORD dwParent = ParentId();
    if (dwParent == 0) return FALSE;
    CQXHandle hParent(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwParent));
    if (!hParent) return FALSE;
    uint64_t uParent = 0, uSelf = 0;
    if (!CreationTime(hParent.get(), uParent) || !CreationTime(::GetCurrentProcess(), uSelf))
        return FALSE;
    // A parent younger than its child is another process that was given the ended one's id.
    if (uParent > uSelf) return FALSE;
    // Ended, but still held open by someone: nobody is left to complete the backup.
    if (::WaitForSingleObject(hParent.get(), 0) != WAIT_TIMEOUT) return FALSE;
    m_hProcess = std::move(hParent);
    m_dwId = dwParent;
    return TRUE;
}

QX_LIB_END
