// What the host does with a snapshot that Start made: read its device name, expose it, and
// complete the backup.
#include "vss/VssVista.h"
#include "vss/VssSteps.h"
#include "vss/VssTrace.h"

QX_LIB_BEGIN

namespace {

// The bytes of a host buffer of dwLen characters; a size that does not fit a pointer-sized
// count is probed as the largest one, which no real buffer passes.
UINT_PTR BufferBytes(DWORD dwLen) {
    const UINT_PTR uMax = static_cast<UINT_PTR>(-1);
    if (dwLen > uMax / sizeof(WCHAR)) return uMax;
    return static_cast<UINT_PTR>(dwLen) * sizeof(WCHAR);
}

// Copies a device name whole into a buffer of cchBuffer characters: 0; ERROR_INSUFFICIENT_BUFFER
// when it does not fit with its terminator; ERROR_INVALID_DATA for no name at all.
DWORD CopyDeviceName(WCHAR* pszBuffer, DWORD cchBuffer, LPCWSTR pszDevice) {
    const size_t cch = QXTextLength(pszDevice);
    if (cch == 0) return ERROR_INVALID_DATA;
    if (cch >= cchBuffer) return ERROR_INSUFFICIENT_BUFFER;
    QXCopyText(pszBuffer, cchBuffer, pszDevice);
    return 0;
}

}  // namespace

BOOL CQXVssVista::GetShadowVolume(LPWSTR pstrShadowVolume, DWORD dwLen) noexcept {
    return QXHostOperation(*this, kWritesReturnRecord, [&]() -> BOOL {
        qxtrace::Enter("BOOL CQXVssVista::GetShadowVolume(LPTSTR pstrShadowVolume,DWORD dwLen)");
        if (::IsBadWritePtr(pstrShadowVolume, BufferBytes(dwLen)))
            return qxtrace::Fail(*this, QX_BUFFER_NOT_WRITABLE);
        if constexpr (kStandalone) {
            if (m_bAgentLaunchAttempted && !m_bAgentLaunched) return FALSE;
        }
        CQXWin64OS os;
        if (GoesToAgent(os.IsWOW64Process())) return GetShadowVolumeWow64(pstrShadowVolume, dwLen);
        if (!HoldsNativeSnapshot()) return qxtrace::Fail(*this, QX_NO_SHADOW_COPY);

        CQXSnapshotProp prop;
        qxtrace::Message("IVssBackupComponents::GetSnapshotProperties()");
        const HRESULT hr = m_pBackupComponents->GetSnapshotProperties(m_SnapshotId, prop.put());
        if (hr != S_OK)
            return qxtrace::FailStep(*this, hr,
                                     "IVssBackupComponents::GetSnapshotProperties() failed - %u "
                                     "(%8.8X)");
        prop.arm();

        // The whole name or nothing: a name cut short names another device, perhaps an older
        // snapshot of another volume. Nothing usable is left in the buffer when it is refused.
        const DWORD dwCode = CopyDeviceName(pstrShadowVolume, dwLen < MAX_PATH ? dwLen : MAX_PATH,
                                            prop->m_pwszSnapshotDeviceObject);
        if (dwCode != 0) {
            if (dwLen != 0) pstrShadowVolume[0] = 0;
            return qxtrace::Fail(*this, dwCode);
        }
        qxtrace::Message("Shadow Copy Volume: %s", pstrShadowVolume);
        prop.reset();
        return qxtrace::Outcome(*this, 0);
    });
}

// Expose writes no trace at all: its outcome is its code.
BOOL CQXVssVista::Expose(LPCWSTR pstrPath) noexcept {
    return QXHostOperation(*this, kWritesNoTrace, [&]() -> BOOL {
        if (::IsBadStringPtrW(pstrPath, MAX_PATH))
            return qxtrace::RecordFailure(*this, QX_PATH_NOT_READABLE);
        // A path cut short can name a parent mount point: refused, as an empty one.
        WCHAR szPath[MAX_PATH];
        const DWORD dwNameError = QXCopyHostName(szPath, MAX_PATH, pstrPath);
        if (dwNameError != 0) return qxtrace::RecordFailure(*this, dwNameError);
        if (!HoldsNativeSnapshot()) return qxtrace::RecordFailure(*this, QX_NO_SHADOW_COPY);

        // The whole volume, exposed locally; the name VSS gives back is not needed.
        LPWSTR pszExposed = NULL;
        const HRESULT hr = m_pBackupComponents->ExposeSnapshot(
            m_SnapshotId, NULL, VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY, szPath, &pszExposed);
        if (pszExposed != NULL) ::CoTaskMemFree(pszExposed);
        qxtrace::RecordError(*this, static_cast<DWORD>(hr));
        return hr == S_OK ? TRUE : FALSE;
    });
}

BOOL CQXVssVista::Stop() noexcept {
    return QXHostOperation(*this, kWritesReturnRecord, [&]() -> BOOL {
        qxtrace::Enter("CQXVssVista::Stop()");
        if constexpr (kStandalone) {
            if (!m_bStarted) return FALSE;
            m_bStarted = false;
        }
        CQXWin64OS os;
        if (GoesToAgent(os.IsWOW64Process())) return StopWow64(os);
        if (!HoldsNativeSnapshot()) return qxtrace::Fail(*this, QX_NO_SHADOW_COPY);

        {
            // Once the completion has begun the snapshot ends, on every way out.
            auto endSnapshot = QXScopeExit([this] { ReleaseNativeSnapshot(); });
            SetComponentsBackupSucceeded();
            // The backup is over whatever VSS answers here; the answer only goes to the log.
            const DWORD dwOutcome = static_cast<DWORD>(
                QXCallAndWait(m_pBackupComponents, &IVssBackupComponents::BackupComplete));
            qxtrace::Message("BackupComplete returns %u (%8.8X)", dwOutcome, dwOutcome);
        }
        return qxtrace::Outcome(*this, 0);
    });
}

BOOL CQXVssVista::Abort() {
    if (!HoldsNativeSnapshot()) return FALSE;
    // Released, and COM left, as Stop does once the backup is over.
    auto endSnapshot = QXScopeExit([this] { ReleaseNativeSnapshot(); });
    if constexpr (kStandalone) m_bStarted = false;
    // Nothing more to do when VSS refuses: releasing the backup components deletes the shadow
    // copies of a backup that was never completed anyway.
    m_pBackupComponents->AbortBackup();
    return TRUE;
}

void CQXVssVista::ReleaseNativeSnapshot() {
    m_pBackupComponents->Release();
    m_pBackupComponents = NULL;
    // No flag goes on claiming a snapshot that was completed or given up.
    m_bSnapshotDone = FALSE;
    // Pairs with Start's CoInitializeEx, when that joined COM itself.
    QXLeaveCom(m_bComInitialized);
}

QX_LIB_END
