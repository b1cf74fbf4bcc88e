// The WOW64 branches of Start, GetShadowVolume and Stop: a 32-bit process cannot drive VSS on
// 64-bit Windows, so the work goes to the 64-bit agent PALDRO.exe through the mapping
// "VSS Shared x64" and the events "QXVssVistaDll event" (agent -> library) and "PALDRO event"
// (library -> agent), which the object's CQXAgentExchange owns.
#include "vss/VssVista.h"
#include "vss/VssTrace.h"
#include "QXOwners.h"

QX_LIB_BEGIN

namespace {

// Switches file-system redirection off for the exchange, and on again on every way out of it:
// Restore where the step list switches it on, the destructor on any other way (an exception).
// Redirection is the host thread's state; it must never stay off.
class CRedirectionOff {
public:
    explicit CRedirectionOff(CQXWin64OS& os) : m_rOs(os) { m_rOs.Activate64BitProcess(); }
    CRedirectionOff(const CRedirectionOff&) = delete;
    CRedirectionOff& operator=(const CRedirectionOff&) = delete;
    ~CRedirectionOff() { Restore(); }

    void Restore() {
        if (!m_bOff) return;
        m_bOff = false;
        m_rOs.Deactivate64BitProcess();
    }

private:
    CQXWin64OS& m_rOs;
    bool m_bOff = true;  // switched off as far as this exchange knows (the switch may have refused)
};

}  // namespace

// Step list: open the exchange (the request in the block), launch the agent, await its answer,
// read its return code. The exchange stays open for GetShadowVolume and Stop only when the
// agent took the snapshot; any other way out gives it up at once.
BOOL CQXVssVista::StartWow64(CQXWin64OS& os, LPCWSTR pszVolume, int iBackupMode) {
    // Switched off for the launch, so that the native system directory is the one looked in.
    CRedirectionOff redirection(os);
    qxtrace::Message("SysWOW64");

    // Failure exit: the exchange could not be opened, or the answer not read.
    auto failed = [&](DWORD dwError) -> BOOL {
        m_Exchange.GiveUp();
        redirection.Restore();
        return qxtrace::Fail(*this, dwError);
    };
    // Result exit: the code of the launch, of the agent's end, or of the agent's answer.
    auto result = [&](DWORD dwCode) -> BOOL {
        qxtrace::Message("Error: %u", dwCode);
        if (dwCode != 0) m_Exchange.GiveUp();
        redirection.Restore();
        return qxtrace::Outcome(*this, dwCode);
    };

    // The agent runs in the host's directory; a directory that cannot be read whole is left to
    // the platform (the caller's own) rather than handing over a cut or unset path.
    WCHAR szCurrentDirectory[MAX_PATH] = {};
    const DWORD cchDirectory = ::GetCurrentDirectoryW(MAX_PATH, szCurrentDirectory);
    const LPCWSTR pszCurrentDirectory =
        (cchDirectory != 0 && cchDirectory < MAX_PATH) ? szCurrentDirectory : NULL;

    DWORD dwError = m_Exchange.Open(iBackupMode, pszVolume);
    if (dwError != 0) return failed(dwError);

    if constexpr (kStandalone) {
        m_bAgentLaunchAttempted = true;
        m_bAgentLaunched = false;
    }
    dwError = m_Exchange.Launch(pszCurrentDirectory);
    if (dwError != 0) return result(dwError);
    if constexpr (kStandalone) m_bAgentLaunched = true;

    dwError = m_Exchange.AwaitAnswer();
    if (dwError != 0) return result(dwError);

    DWORD dwReturnCode = 0;
    dwError = m_Exchange.ReadReturnCode(dwReturnCode);
    if (dwError != 0) return failed(dwError);
    qxtrace::Message("Return code of PALDRO.exe /start: %u", dwReturnCode);
    return result(dwReturnCode);
}

// Reads the device name that the agent left in the block, while the agent that holds the
// snapshot still runs. No event is involved, and redirection is not switched: nothing is looked
// up on the file system here.
BOOL CQXVssVista::GetShadowVolumeWow64(LPWSTR pstrShadowVolume, DWORD dwLen) {
    qxtrace::Message("SysWOW64");

    if (!HoldsAgentExchange()) {
        qxtrace::Message("Shared memory not initialized");
        return qxtrace::Fail(*this, QX_NO_SHARED_MEMORY);
    }

    DWORD dwResult = 0;
    if (!m_Exchange.ReadDevice(pstrShadowVolume, dwLen, dwResult)) {
        // A buffer of no characters has no first character to empty.
        if (dwLen != 0) pstrShadowVolume[0] = 0;
        qxtrace::Message("No buffer mapped");
        return qxtrace::Fail(*this, QX_NO_SHARED_MEMORY);
    }
    // Asked after the name was read: a name is handed on only while its snapshot exists.
    const DWORD dwEnded = m_Exchange.CheckAgent();
    if (dwEnded != 0) {
        if (dwLen != 0) pstrShadowVolume[0] = 0;
        return qxtrace::Fail(*this, dwEnded);
    }
    if (dwResult != 0) return qxtrace::Fail(*this, dwResult);

    qxtrace::Message("Shadow Copy Volume: %s", pstrShadowVolume);
    return qxtrace::Outcome(*this, 0);
}

// Tells the agent to complete the backup and gives the exchange up; the agent keeps its own
// handles, so it does not have to be waited for. An agent that has already ended took its
// snapshot with it: nothing is completed, and Stop says so.
BOOL CQXVssVista::StopWow64(CQXWin64OS& os) {
    qxtrace::Message("SYSWOW64");
    CRedirectionOff redirection(os);
    // Every way out: redirection on again, then the outcome.
    auto end = [&](DWORD dwCode) -> BOOL {
        redirection.Restore();
        return qxtrace::Outcome(*this, dwCode);
    };

    if (!HoldsAgentExchange()) {
        qxtrace::Message("Mapping not initialized");
        return end(QX_NO_SHARED_MEMORY);
    }

    const DWORD dwEnded = m_Exchange.CheckAgent();
    if (dwEnded != 0) {
        m_Exchange.GiveUp();
        return end(dwEnded);
    }

    DWORD dwError = m_Exchange.WriteFinishWord(QX_FINISH_COMPLETE);
    if (dwError != 0) {
        // The word could not be written: the agent, signalled all the same, aborts.
        ::SetLastError(dwError);
        qxtrace::Error("MapViewOfFile failed");
        m_Exchange.SignalAndClose();
        return end(dwError);
    }
    dwError = m_Exchange.SignalAndClose();
    if (dwError != 0) {
        // Not told, the agent completes nothing (and aborts when the host ends).
        ::SetLastError(dwError);
        qxtrace::Error("SetEvent failed");
    }
    return end(dwError);
}

QX_LIB_END
