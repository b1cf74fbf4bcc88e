// CQXAgentSnapshot: Start, GetShadowVolume, Stop and Abort of the shared shadow-copy object.
#include "agent/AgentSnapshot.h"

QX_LIB_BEGIN

DWORD CQXAgentSnapshot::FailureCode() const {
    const DWORD dwCode = m_Vista.m_Error.GetError();
    // A failure must never reach the library as 0, which it takes for success.
    return dwCode != 0 ? dwCode : static_cast<DWORD>(E_UNEXPECTED);
}

DWORD CQXAgentSnapshot::Take(LPCWSTR pszVolume, int iBackupMode, WCHAR* pszDevice,
                             DWORD cchDevice) {
    if (!m_Vista.Start(pszVolume, iBackupMode)) return FailureCode();
    if (!m_Vista.GetShadowVolume(pszDevice, cchDevice)) {
        const DWORD dwCode = FailureCode();
        m_Vista.Abort();
        return dwCode;
    }
    return 0;
}

DWORD CQXAgentSnapshot::Complete() { return m_Vista.Stop() ? 0 : FailureCode(); }

QX_LIB_END
