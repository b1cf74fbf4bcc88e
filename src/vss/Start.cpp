// Start: the privileges, then either the native snapshot sequence or the hand-over to the
// 64-bit agent under WOW64.
#include "vss/VssVista.h"
#include "vss/VssSteps.h"
#include "vss/VssTrace.h"

QX_LIB_BEGIN

namespace {

// How each step judges its call's result. VSS is judged strictly (S_OK only) except where a
// call's other success codes mean the same thing.
bool IsOk(HRESULT hr) { return hr == S_OK; }
bool IsSuccess(HRESULT hr) { return SUCCEEDED(hr); }
// A thread already in another apartment keeps it: VSS works from either.
bool IsComJoined(HRESULT hr) { return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE; }
// The process's security was set before (by the host or an earlier Start).
bool IsSecuritySet(HRESULT hr) { return hr == S_OK || hr == RPC_E_TOO_LATE; }

VSS_BACKUP_TYPE BackupTypeOf(int iBackupMode) {
    switch (iBackupMode) {
        case QX_BACKUP_UNDEFINED:
            return VSS_BT_UNDEFINED;
        case QX_BACKUP_INCREMENTAL:
            return VSS_BT_INCREMENTAL;
        case QX_BACKUP_DIFFERENTIAL:
            return VSS_BT_DIFFERENTIAL;
        default:  // QX_BACKUP_FULL, and any other value
            return VSS_BT_FULL;
    }
}

}  // namespace

// One step of the native sequence: its text, the call, the judge of the result. The failure
// record is the same text followed by " failed - %u (%8.8X)".
#define QX_START_STEP(text, judge, call)                                                          \
    do {                                                                                          \
        qxtrace::Message(text);                                                                   \
        const HRESULT hrStep = (call);                                                            \
        if (!judge(hrStep)) return qxtrace::FailStep(*this, hrStep, text " failed - %u (%8.8X)"); \
    } while (0)

void CQXVssVista::EnablePrivilege(LPCWSTR pszPrivilege) {
    HANDLE hRawToken = NULL;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                            &hRawToken))
        return;
    CQXHandle hToken(hRawToken);

    TOKEN_PRIVILEGES privileges = {};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(NULL, pszPrivilege, &privileges.Privileges[0].Luid)) return;
    // A process without the right still takes its snapshot: the outcome is not looked at.
    ::AdjustTokenPrivileges(hToken.get(), FALSE, &privileges, 0, NULL, NULL);
}

BOOL CQXVssVista::Start(LPCWSTR pstrVolume, int iBackupMode) noexcept {
    return QXHostOperation(*this, kWritesReturnRecord, [&]() -> BOOL {
        EnablePrivilege(TEXT("SeBackupPrivilege"));
        EnablePrivilege(TEXT("SeRestorePrivilege"));

        // The volume as far as it is read: a name that does not fit is refused, never cut, and
        // the trace shows no more of the host's text than that.
        WCHAR szVolume[MAX_PATH];
        const DWORD dwNameError = QXCopyHostName(szVolume, MAX_PATH, pstrVolume);
        qxtrace::Enter("BOOL CQXVssVista::Start(LPCTSTR pstrVolume=%s, int iBackupMode=%d)",
                       szVolume, iBackupMode);
        if (dwNameError != 0) return qxtrace::Fail(*this, dwNameError);
        CQXWin64OS os;
        if constexpr (kStandalone) {
            // A repeated Start keeps a ready snapshot usable, so Stop still completes it.
            if (m_bStarted) return TRUE;
            m_bStarted = true;
        }
        // Cleared only now (not before the started test) for the same reason.
        m_bSnapshotDone = FALSE;
        // A traced Start repeated without Stop gives up what the object held: a native
        // snapshot's backup components, released while the apartment that made them exists,
        // and that Start's own COM initialisation (an apartment the host made stays); or an
        // exchange with the agent, whose agent then aborts its backup.
        if (m_pBackupComponents != NULL) ReleaseNativeSnapshot();
        QXLeaveCom(m_bComInitialized);
        m_Exchange.GiveUp();

        if (os.IsWOW64Process()) return StartWow64(os, szVolume, iBackupMode);
        return StartNative(szVolume, iBackupMode);
    });
}

// The native sequence: every step is judged at once and a failure ends Start with FALSE, having
// given back the VSS objects and the COM initialisation it made. pszVolume is Start's checked
// copy of the host's name (VSS takes a writable text).
BOOL CQXVssVista::StartNative(WCHAR* pszVolume, int iBackupMode) {
    // A Start that ends without its snapshot (a failed step, an exception) leaves COM again, so
    // the thread's apartment is as the host had it; the VSS objects go first (made after this),
    // in the apartment that made them.
    auto leaveCom = QXScopeExit([this] { QXLeaveCom(m_bComInitialized); });
    qxtrace::Message("CoInitializeEx");
    const HRESULT hrCom = ::CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (!IsComJoined(hrCom))
        return qxtrace::FailStep(*this, hrCom, "CoInitializeEx failed - %u (%8.8X)");
    // RPC_E_CHANGED_MODE joins nothing: there is nothing of ours to leave later.
    m_bComInitialized = SUCCEEDED(hrCom);

    QX_START_STEP("CoInitializeSecurity", IsSecuritySet,
                  ::CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_CONNECT,
                                         RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL));

    // ... and gives back its backup components, so that no failed Start leaves a VSS object
    // behind; a snapshot set already started is aborted first, as VSS requires for a backup
    // abandoned before DoSnapshotSet ends.
    bool bSetStarted = false;
    auto giveBackup = QXScopeExit([this, &bSetStarted] {
        if (m_pBackupComponents == NULL) return;
        if (bSetStarted) m_pBackupComponents->AbortBackup();  // nothing more to do if it fails
        m_pBackupComponents->Release();
        m_pBackupComponents = NULL;
    });
    {
        // Whatever the call hands out is released, even with a failure code.
        CQXComPtr<IVssBackupComponents> pCreated;
        QX_START_STEP("CreateVssBackupComponents", IsSuccess,
                      ::CreateVssBackupComponents(pCreated.put()));
        m_pBackupComponents = pCreated.release();
    }

    QX_START_STEP("IVssBackupComponents::InitializeForBackup()", IsSuccess,
                  m_pBackupComponents->InitializeForBackup(NULL));
    QX_START_STEP(
        "IVssBackupComponents::SetBackupState()", IsOk,
        m_pBackupComponents->SetBackupState(true, true, BackupTypeOf(iBackupMode), false));
    QX_START_STEP("IVssBackupComponents::GatherWriterMetadata()", IsOk,
                  QXCallAndWait(m_pBackupComponents, &IVssBackupComponents::GatherWriterMetadata));

    qxtrace::Message("IncludeAllComponents()");
    IncludeAllComponents();
    qxtrace::Message("SelectComponentsForBackup()");
    SelectComponentsForBackup();

    QX_START_STEP("IVssBackupComponents::StartSnapshotSet()", IsOk,
                  m_pBackupComponents->StartSnapshotSet(&m_SnapshotSetId));
    bSetStarted = true;

    qxtrace::Message("IVssBackupComponents::AddToSnapshotSet(%s)", pszVolume);
    HRESULT hr = m_pBackupComponents->AddToSnapshotSet(pszVolume, GUID_NULL, &m_SnapshotId);
    if (hr != S_OK)
        return qxtrace::FailStep(
            *this, hr, "IVssBackupComponents::AddToSnapshotSet(%s) failed - %u (%8.8X)", pszVolume);

    QX_START_STEP("IVssBackupComponents::FreeWriterMetadata()", IsOk,
                  m_pBackupComponents->FreeWriterMetadata());
    QX_START_STEP("IVssBackupComponents::PrepareForBackup()", IsOk,
                  QXCallAndWait(m_pBackupComponents, &IVssBackupComponents::PrepareForBackup));
    QX_START_STEP("IVssBackupComponents::DoSnapshotSet()", IsOk,
                  QXCallAndWait(m_pBackupComponents, &IVssBackupComponents::DoSnapshotSet));

    m_bSnapshotDone = TRUE;
    giveBackup.Dismiss();
    leaveCom.Dismiss();
    return qxtrace::Return(TRUE);
}

QX_LIB_END
