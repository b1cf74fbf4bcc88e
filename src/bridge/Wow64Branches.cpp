// The WOW64 branches of Start, GetShadowVolume and Stop: a 32-bit process cannot drive VSS on
// 64-bit Windows, so the work goes to the 64-bit agent PALDRO.exe through the mapping
// "VSS Shared x64" and the events "QXVssVistaDll event" (agent -> library) and "PALDRO event"
// (library -> agent).
#include "vss/VssVista.h"
#include "vss/VssTrace.h"
#include "QXOwners.h"
#include "QXText.h"
#include "SharedBlock.h"

QX_LIB_BEGIN

namespace {

void CloseField(HANDLE& hField) {
    if (hField != NULL) ::CloseHandle(hField);
    hField = NULL;
}

// A view of the whole block, open while it lives; the object's m_pView mirrors it. Closing it
// flushes before unmapping, so the agent sees every write.
class CBlockView {
public:
    CBlockView(HANDLE hMapping, LPVOID& pViewField) : m_rpViewField(pViewField), m_dwError(0) {
        m_View.reset(::MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, QX_SHARED_VIEW_SIZE));
        // Read at once: nothing may run between the failed call and the read.
        if (!m_View) m_dwError = ::GetLastError();
        m_rpViewField = m_View.get();
    }
    CBlockView(const CBlockView&) = delete;
    CBlockView& operator=(const CBlockView&) = delete;
    ~CBlockView() { Close(); }

    explicit operator bool() const { return m_View.is_valid(); }
    DWORD Error() const { return m_dwError; }
    SHARED_BLOCK* operator->() const { return static_cast<SHARED_BLOCK*>(m_View.get()); }

    void Close() {
        if (m_View) ::FlushViewOfFile(m_View.get(), QX_SHARED_VIEW_SIZE);
        m_View.reset();
        m_rpViewField = NULL;
    }

private:
    CQXMappedView m_View;
    LPVOID& m_rpViewField;
    DWORD m_dwError;
};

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

// Step list: write the request, start the agent, wait for its signal (or its end), read its
// return code. The mapping and both events stay open for GetShadowVolume and Stop.
BOOL CQXVssVista::StartWow64(CQXWin64OS& os, LPCWSTR pstrVolume, int iBackupMode) {
    // Switched off for the launch, so the search for PALDRO.exe finds the 64-bit one.
    CRedirectionOff redirection(os);
    qxtrace::Message("SysWOW64");

    // A Start repeated before Stop (possible in the traced build only) would otherwise lose
    // the first exchange's handles and leave its agent waiting for ever.
    if (m_hAgentEvent != NULL) ::SetEvent(m_hAgentEvent);
    CloseField(m_hAgentEvent);
    CloseField(m_hDllEvent);
    CloseField(m_hMapping);

    // The agent runs in the host's directory; a directory that cannot be read whole is left to
    // the platform (the caller's own) rather than handing over a cut or unset path.
    WCHAR szCurrentDirectory[MAX_PATH] = {};
    DWORD cchDirectory = ::GetCurrentDirectoryW(MAX_PATH, szCurrentDirectory);
    LPCWSTR pszCurrentDirectory =
        (cchDirectory != 0 && cchDirectory < MAX_PATH) ? szCurrentDirectory : NULL;

    STARTUPINFOW startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startupInfo.wShowWindow = SW_HIDE;

    // Failure exit: the system error code of the call that failed, read right after it.
    auto failed = [&](DWORD dwError) -> BOOL {
        redirection.Restore();
        qxtrace::RecordError(*this, dwError);
        return qxtrace::Return(FALSE);
    };
    // Result exit: the code of the launch or of the agent; TRUE only for 0.
    auto result = [&](DWORD dwCode) -> BOOL {
        qxtrace::Message("Error: %u", dwCode);
        redirection.Restore();
        qxtrace::RecordError(*this, dwCode);
        return qxtrace::Return(dwCode == 0 ? TRUE : FALSE);
    };

    qxtrace::Message("CreateFileMapping");
    m_hMapping = NULL;
    m_pView = NULL;
    m_hMapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                      QX_SHARED_MAPPING_SIZE, QX_SHARED_MAPPING_NAME);
    if (m_hMapping == NULL) {
        DWORD dwError = ::GetLastError();
        qxtrace::Error("CreateFileMapping failed");
        return failed(dwError);
    }

    qxtrace::Message("MapViewOfFile");
    {
        CBlockView view(m_hMapping, m_pView);
        if (!view) {
            qxtrace::Error("MapViewOfFile failed");
            CloseField(m_hMapping);
            return failed(view.Error());
        }
        view->nBackupMode = iBackupMode;
        // Only up to the terminator: the rest of the field is the agent's business.
        QXCopyText(view->szVolume, QX_SHARED_VOLUME_CHARS, pstrVolume);
    }

    // Manual reset, and reset again: an event left signalled by an earlier exchange must not
    // pass for this agent's answer.
    m_hDllEvent = ::CreateEventW(NULL, TRUE, FALSE, QX_DLL_EVENT_NAME);
    if (m_hDllEvent == NULL) {
        DWORD dwError = ::GetLastError();
        qxtrace::Error("CreateEvent failed");
        CloseField(m_hMapping);
        return failed(dwError);
    }
    ::ResetEvent(m_hDllEvent);

    m_hAgentEvent = ::CreateEventW(NULL, TRUE, FALSE, QX_AGENT_EVENT_NAME);
    if (m_hAgentEvent == NULL) {
        DWORD dwError = ::GetLastError();
        qxtrace::Error("CreateEvent failed");
        CloseField(m_hMapping);
        CloseField(m_hDllEvent);
        return failed(dwError);
    }
    ::ResetEvent(m_hAgentEvent);

    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    WCHAR szCommandLine[MAX_PATH] = {};
    QXCopyText(szCommandLine, MAX_PATH, QX_AGENT_COMMAND_LINE);
    if constexpr (kStandalone) {
        m_bAgentLaunchAttempted = true;
        m_bAgentLaunched = false;
    }

    PROCESS_INFORMATION processInfo = {};
    if (!::CreateProcessW(NULL, szCommandLine, NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS, NULL,
                          pszCurrentDirectory, &startupInfo, &processInfo)) {
        DWORD dwError = ::GetLastError();
        qxtrace::Error("Cannot launch PALDRO.exe - %u", dwError);
        // The mapping and both events stay open; Stop closes them.
        return result(dwError);
    }
    if constexpr (kStandalone) m_bAgentLaunched = true;
    CQXHandle hProcess(processInfo.hProcess);
    CQXHandle hThread(processInfo.hThread);
    hThread.reset();

    // The agent's end counts as an answer too: an agent that dies without signalling must not
    // block the host for ever.
    HANDLE ahWait[2] = {m_hDllEvent, hProcess.get()};
    DWORD dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);
    if (dwWait != WAIT_OBJECT_0) {
        DWORD dwCode = 0;
        if (dwWait == WAIT_OBJECT_0 + 1) {
            DWORD dwExitCode = 0;
            if (::GetExitCodeProcess(hProcess.get(), &dwExitCode) && dwExitCode != 0)
                dwCode = dwExitCode;
            else
                dwCode = ERROR_PROCESS_ABORTED;
            // The last-error code has nothing to say about the agent's end.
            ::SetLastError(0);
            qxtrace::Error("PALDRO.exe ended without signalling - %u", dwCode);
        } else {
            // The block holds no answer yet; reading it would take a zero for success.
            dwCode = ::GetLastError();
            if (dwCode == 0) dwCode = ERROR_INVALID_FUNCTION;
            qxtrace::Error("Waiting for PALDRO.exe failed - %u", dwCode);
        }
        return result(dwCode);
    }
    hProcess.reset();

    CBlockView view(m_hMapping, m_pView);
    if (!view) {
        qxtrace::Error("MapViewOfFile failed");
        // Both events stay open and the agent runs on; Stop signals it and closes them.
        CloseField(m_hMapping);
        return failed(view.Error());
    }
    DWORD dwReturnCode = view->dwReturnCode;
    view.Close();
    qxtrace::Message("Return code of PALDRO.exe /start: %u", dwReturnCode);
    return result(dwReturnCode);
}

// Reads the device name that the agent left in the block. No event is involved, and
// redirection is not switched: nothing is looked up on the file system here.
BOOL CQXVssVista::GetShadowVolumeWow64(LPWSTR pstrShadowVolume, DWORD dwLen) {
    qxtrace::Message("SysWOW64");

    if (m_hMapping == NULL) {
        qxtrace::Message("Shared memory not initialized");
        qxtrace::RecordError(*this, QX_NO_SHARED_MEMORY);
        return qxtrace::Return(FALSE);
    }

    CBlockView view(m_hMapping, m_pView);
    if (!view) {
        // A buffer of no characters has no first character to empty.
        if (dwLen != 0) pstrShadowVolume[0] = 0;
        qxtrace::Message("No buffer mapped");
        qxtrace::RecordError(*this, QX_NO_SHARED_MEMORY);
        return qxtrace::Return(FALSE);
    }

    // Bounded by the host's buffer and by the field, whichever is shorter: the agent may have
    // filled the field without a terminator.
    // The field bound keeps a name left without a terminator from being read past its field.
    QXCopyText(pstrShadowVolume, dwLen, view->szShadowVolume, QX_SHARED_DEVICE_CHARS);
    // With no characters written the host's buffer holds no text of ours to show.
    qxtrace::Message("Shadow Copy Volume: %s", dwLen != 0 ? pstrShadowVolume : TEXT(""));
    view.Close();

    qxtrace::RecordError(*this, 0);
    return qxtrace::Return(TRUE);
}

// Tells the agent to finish and gives back the library's handles; the agent keeps its own, so
// it does not have to be waited for.
BOOL CQXVssVista::StopWow64(CQXWin64OS& os) {
    qxtrace::Message("SYSWOW64");
    CRedirectionOff redirection(os);

    auto closeEvents = [&]() {
        CloseField(m_hAgentEvent);
        CloseField(m_hDllEvent);
    };

    if (m_hMapping == NULL) {
        qxtrace::Message("Mapping not initialized");
        redirection.Restore();
        qxtrace::RecordError(*this, QX_NO_SHARED_MEMORY);
        // An agent left running by a failed Start still waits for its signal: without it, it
        // would never finish and give back its shadow copy.
        if (m_hAgentEvent != NULL) ::SetEvent(m_hAgentEvent);
        closeEvents();
        return qxtrace::Return(FALSE);
    }

    if (m_hAgentEvent != NULL) ::SetEvent(m_hAgentEvent);

    {
        CBlockView view(m_hMapping, m_pView);
        if (!view) {
            DWORD dwError = view.Error();
            qxtrace::Error("MapViewOfFile failed");
            CloseField(m_hMapping);
            redirection.Restore();
            qxtrace::RecordError(*this, dwError);
            closeEvents();
            return qxtrace::Return(FALSE);
        }
    }

    closeEvents();
    CloseField(m_hMapping);

    redirection.Restore();
    qxtrace::RecordError(*this, 0);
    return qxtrace::Return(TRUE);
}

QX_LIB_END
