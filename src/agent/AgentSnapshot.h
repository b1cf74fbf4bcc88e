// CQXAgentSnapshot: the shadow copy the agent takes for the library, with the library's own
// native sequence (CQXVssVista compiled for 64 bits): the same steps, writer table, device name
// and completion, and the same codes the traced library records for a failing step.
#pragma once

#include "vss/VssVista.h"

QX_LIB_BEGIN

class CQXAgentSnapshot {
public:
    CQXAgentSnapshot() = default;
    CQXAgentSnapshot(const CQXAgentSnapshot&) = delete;
    CQXAgentSnapshot& operator=(const CQXAgentSnapshot&) = delete;
    // A shadow copy still held here was never completed: it is aborted, on every way out.
    ~CQXAgentSnapshot() { Abort(); }

    // Takes a shadow copy of pszVolume for iBackupMode and copies its device name into a buffer
    // of cchDevice characters. 0, or the code of the step that failed; a shadow copy whose name
    // cannot be read is aborted at once, as nobody could use it.
    DWORD Take(LPCWSTR pszVolume, int iBackupMode, WCHAR* pszDevice, DWORD cchDevice);
    // Reports the components backed up and completes the backup (Stop): 0 or the code.
    DWORD Complete();
    // AbortBackup and the release, when a shadow copy is held.
    void Abort() { m_Vista.Abort(); }

private:
    // The code the object recorded for its last failed operation, never 0.
    DWORD FailureCode() const;

    CQXVssVista m_Vista;
};

QX_LIB_END
