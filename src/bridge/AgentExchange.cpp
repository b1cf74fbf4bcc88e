// CQXAgentExchange: the steps of one exchange with the 64-bit agent, and its end.
#include "bridge/AgentExchange.h"

#include "QXCodes.h"
#include "QXFailureCode.h"
#include "QXText.h"
#include "bridge/ExchangeSecurity.h"
#include "vss/VssTrace.h"

QX_LIB_BEGIN

namespace {

// An address inside this module, for asking the platform which module that is.
const char s_cThisModule = 0;

// Puts "\PALDRO.exe" after the folder that fills the first cchFolder characters of a buffer of
// cchPath characters. FALSE when the whole path does not fit: a cut path names another file.
BOOL PutAgentFileName(WCHAR* pszPath, size_t cchPath, size_t cchFolder) {
    if (cchFolder == 0 || cchFolder >= cchPath) return FALSE;
    pszPath[cchFolder] = 0;
    if (pszPath[cchFolder - 1] != TEXT('\\')) QXAppendText(pszPath, cchPath, TEXT("\\"));
    const size_t cchWithSlash = QXTextLength(pszPath);
    QXAppendText(pszPath, cchPath, QX_AGENT_FILE_NAME);
    return QXTextLength(pszPath) == cchWithSlash + QXTextLength(QX_AGENT_FILE_NAME);
}

// PALDRO.exe beside the library's own module: the SDK ships the two together.
BOOL AgentBesideThisModule(WCHAR* pszPath, size_t cchPath) {
    HMODULE hModule = NULL;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&s_cThisModule), &hModule))
        return FALSE;
    const DWORD cchModule = ::GetModuleFileNameW(hModule, pszPath, static_cast<DWORD>(cchPath));
    if (cchModule == 0 || cchModule >= cchPath) return FALSE;
    size_t cchFolder = cchModule;
    while (cchFolder > 0 && pszPath[cchFolder - 1] != TEXT('\\')) --cchFolder;
    return PutAgentFileName(pszPath, cchPath, cchFolder);
}

// PALDRO.exe in the system directory, the native one while redirection is off.
BOOL AgentInSystemDirectory(WCHAR* pszPath, size_t cchPath) {
    const UINT cchFolder = ::GetSystemDirectoryW(pszPath, static_cast<UINT>(cchPath));
    return PutAgentFileName(pszPath, cchPath, cchFolder);
}

}  // namespace

// A view of the whole block, mapped while it lives into the exchange's m_View; closing it
// flushes before unmapping, so the other side sees every write.
class CQXBlockView {
public:
    explicit CQXBlockView(CQXAgentExchange& exchange) : m_rExchange(exchange) {
        m_rExchange.m_View.reset(::MapViewOfFile(m_rExchange.m_hMapping.get(), FILE_MAP_ALL_ACCESS,
                                                 0, 0, QX_SHARED_VIEW_SIZE));
        // Read at once: nothing may run between the failed call and the read.
        if (!m_rExchange.m_View) m_dwError = QXFailureCode();
    }
    CQXBlockView(const CQXBlockView&) = delete;
    CQXBlockView& operator=(const CQXBlockView&) = delete;
    ~CQXBlockView() {
        if (m_rExchange.m_View) ::FlushViewOfFile(m_rExchange.m_View.get(), QX_SHARED_VIEW_SIZE);
        m_rExchange.m_View.reset();
    }

    explicit operator bool() const { return m_rExchange.m_View.is_valid(); }
    DWORD Error() const { return m_dwError; }
    LPVOID get() const { return m_rExchange.m_View.get(); }

private:
    CQXAgentExchange& m_rExchange;
    DWORD m_dwError = 0;
};

DWORD CQXAgentExchange::Open(int iBackupMode, LPCWSTR pszVolume) {
    GiveUp();  // nothing of an earlier exchange may stay with the new one
    CQXExchangeSecurity security;
    DWORD dwError = security.Build();
    if (dwError != 0) {
        ::SetLastError(dwError);
        qxtrace::Error("Security descriptor of the shared objects failed");
        return dwError;
    }
    const ULONGLONG ullStart = ::GetTickCount64();
    for (bool bFirst = true;; bFirst = false) {
        dwError = TryOpen(security.Attributes(), iBackupMode, pszVolume, bFirst);
        if (dwError != ERROR_ALREADY_EXISTS) return dwError;
        if (bFirst) qxtrace::Message("VSS Shared x64 in use by another exchange: waiting");
        if (::GetTickCount64() - ullStart >= kBusyWaitMs) {
            ::SetLastError(ERROR_BUSY);
            qxtrace::Error("VSS Shared x64 in use by another exchange");
            return ERROR_BUSY;
        }
        ::Sleep(kBusyRetryMs);
    }
}

DWORD CQXAgentExchange::TryOpen(LPSECURITY_ATTRIBUTES pAttributes, int iBackupMode,
                                LPCWSTR pszVolume, bool bTrace) {
    // Whatever this attempt leaves is closed again unless it made all three objects.
    auto closeAll = QXScopeExit([this] {
        m_hAgentEvent.reset();
        m_hDllEvent.reset();
        m_hMapping.reset();
    });

    if (bTrace) qxtrace::Message("CreateFileMapping");
    m_hMapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, pAttributes, PAGE_READWRITE, 0,
                                          QX_SHARED_MAPPING_SIZE, QX_SHARED_MAPPING_NAME));
    // Read at once: it tells a failure's cause, and whether the name was taken.
    DWORD dwError = ::GetLastError();
    if (!m_hMapping) {
        qxtrace::Error("CreateFileMapping failed");
        return QXFailureCode(dwError);
    }
    if (dwError == ERROR_ALREADY_EXISTS) return ERROR_ALREADY_EXISTS;

    if (bTrace) qxtrace::Message("MapViewOfFile");
    {
        CQXBlockView view(*this);
        if (!view) {
            qxtrace::Error("MapViewOfFile failed");
            return view.Error();
        }
        // Start has refused a volume that does not fit the field: nothing is cut here either.
        if (!QXWriteAgentRequest(view.get(), QX_SHARED_VIEW_SIZE, iBackupMode, pszVolume,
                                 ::GetCurrentProcessId()))
            return ERROR_FILENAME_EXCED_RANGE;
    }

    // Manual reset, and reset again at once, as the agent expects them.
    for (CQXHandle* pEvent : {&m_hDllEvent, &m_hAgentEvent}) {
        const LPCWSTR pszName = pEvent == &m_hDllEvent ? QX_DLL_EVENT_NAME : QX_AGENT_EVENT_NAME;
        pEvent->reset(::CreateEventW(pAttributes, TRUE, FALSE, pszName));
        dwError = ::GetLastError();
        if (!*pEvent) {
            qxtrace::Error("CreateEvent failed");
            return QXFailureCode(dwError);
        }
        if (dwError == ERROR_ALREADY_EXISTS) return ERROR_ALREADY_EXISTS;
        ::ResetEvent(pEvent->get());
    }
    closeAll.Dismiss();
    return 0;
}

DWORD CQXAgentExchange::Launch(LPCWSTR pszCurrentDirectory) {
    STARTUPINFOW startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startupInfo.wShowWindow = SW_HIDE;

    DWORD dwError = ERROR_FILE_NOT_FOUND;
    for (BOOL (*pfnPlace)(WCHAR*, size_t) : {&AgentBesideThisModule, &AgentInSystemDirectory}) {
        WCHAR szAgent[MAX_PATH];
        if (!pfnPlace(szAgent, MAX_PATH)) continue;
        // CreateProcessW may write into the command line, so it gets a buffer of its own.
        WCHAR szCommandLine[MAX_PATH];
        QXCopyText(szCommandLine, MAX_PATH, QX_AGENT_COMMAND_LINE);
        PROCESS_INFORMATION processInfo = {};
        if (::CreateProcessW(szAgent, szCommandLine, NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS, NULL,
                             pszCurrentDirectory, &startupInfo, &processInfo)) {
            m_hProcess.reset(processInfo.hProcess);
            CQXHandle hThread(processInfo.hThread);  // not needed
            return 0;
        }
        dwError = QXFailureCode();
        // Only a missing file sends the search on: one that is there and cannot run is the
        // answer.
        if (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND) break;
        dwError = ERROR_FILE_NOT_FOUND;
    }
    ::SetLastError(dwError);
    qxtrace::Error("Cannot launch PALDRO.exe - %u", dwError);
    return dwError;
}

DWORD CQXAgentExchange::AwaitAnswer() {
    HANDLE ahWait[2] = {m_hDllEvent.get(), m_hProcess.get()};
    const DWORD dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);
    if (dwWait == WAIT_OBJECT_0) return 0;
    if (dwWait == WAIT_OBJECT_0 + 1) {
        const DWORD dwCode = EndedAgentCode();
        // The last-error code has nothing to say about the agent's end.
        ::SetLastError(0);
        qxtrace::Error("PALDRO.exe ended without signalling - %u", dwCode);
        return dwCode;
    }
    // The block holds no answer yet; reading it would take a zero for success.
    const DWORD dwCode = QXFailureCode();
    qxtrace::Error("Waiting for PALDRO.exe failed - %u", dwCode);
    return dwCode;
}

DWORD CQXAgentExchange::ReadReturnCode(DWORD& dwReturnCode) {
    dwReturnCode = 0;
    CQXBlockView view(*this);
    if (!view) {
        qxtrace::Error("MapViewOfFile failed");
        return view.Error();
    }
    QXReadAgentReturnCode(view.get(), QX_SHARED_VIEW_SIZE, dwReturnCode);
    return 0;
}

BOOL CQXAgentExchange::ReadDevice(WCHAR* pszDevice, DWORD cchDevice, DWORD& dwResult) {
    CQXBlockView view(*this);
    if (!view) return FALSE;
    dwResult = QXReadAgentDevice(view.get(), QX_SHARED_VIEW_SIZE, pszDevice, cchDevice);
    return TRUE;
}

DWORD CQXAgentExchange::CheckAgent() {
    DWORD dwCode = QX_AGENT_ENDED;
    if (m_hProcess) {
        const DWORD dwWait = ::WaitForSingleObject(m_hProcess.get(), 0);
        if (dwWait == WAIT_TIMEOUT) return 0;
        dwCode = dwWait == WAIT_OBJECT_0 ? EndedAgentCode() : QXFailureCode();
    }
    // The last-error code has nothing to say about the agent's end.
    ::SetLastError(0);
    qxtrace::Error("PALDRO.exe ended - %u", dwCode);
    return dwCode;
}

DWORD CQXAgentExchange::EndedAgentCode() const {
    DWORD dwExitCode = 0;
    return ::GetExitCodeProcess(m_hProcess.get(), &dwExitCode) && dwExitCode != 0 ? dwExitCode
                                                                                  : QX_AGENT_ENDED;
}

DWORD CQXAgentExchange::WriteFinishWord(DWORD dwFinish) {
    CQXBlockView view(*this);
    if (!view) return view.Error();
    QXWriteFinishWord(view.get(), QX_SHARED_VIEW_SIZE, dwFinish);
    return 0;
}

DWORD CQXAgentExchange::SignalAndClose() {
    DWORD dwError = 0;
    if (m_hAgentEvent && !::SetEvent(m_hAgentEvent.get())) dwError = QXFailureCode();
    m_hAgentEvent.reset();
    m_hDllEvent.reset();
    m_hMapping.reset();
    m_hProcess.reset();
    return dwError;
}

void CQXAgentExchange::GiveUp() {
    if (!IsOpen()) return;
    // Signalled even when the word cannot be written: the agent then reads none and aborts.
    if (m_hMapping) WriteFinishWord(QX_FINISH_ABORT);
    SignalAndClose();
}

QX_LIB_END
