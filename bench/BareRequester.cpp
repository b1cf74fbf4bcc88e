/*
 * Drives one VSS backup through COM with nothing beyond the calls themselves. Start joins COM,
 * creates the backup components and gathers writer metadata. It copies each writer's identifiers
 * and each component's type, logical path and name into m_writers, then adds those components,
 * snapshots one volume and waits for it. Stop reports every kept component backed up, completes
 * the backup and leaves COM. CallAndWait turns each asynchronous VSS call into a blocking one, and
 * CReleased releases interfaces that live within a single call.
 */
#include "BareRequester.h"

namespace qxbench {

namespace {

// An interface released when it goes out of scope.
template <class I>
class CReleased {
public:
    CReleased() = default;
    ~CReleased() {
        if (m_p != nullptr) m_p->Release();
    }
    CReleased(const CReleased&) = delete;
    CReleased& operator=(const CReleased&) = delete;

    I** put() { return &m_p; }
    I* get() const { return m_p; }
    I* operator->() const { return m_p; }

private:
    I* m_p = nullptr;
};

// An asynchronous VSS call and its wait, judged as the library judges them.
template <class TMethod>
bool CallAndWait(IVssBackupComponents* pBackup, TMethod pfnMethod) {
    CReleased<IVssAsync> pAsync;
    // The method pointer lets one body serve GatherWriterMetadata, PrepareForBackup, DoSnapshotSet
    // and BackupComplete; anything but S_OK from the call or the wait answers false, and pAsync is
    // released on every path.
    if ((pBackup->*pfnMethod)(pAsync.put()) != S_OK) return false;
    if (pAsync->Wait(INFINITE) != S_OK) return false;
    HRESULT hrStatus = S_OK;
    // hrStatus carries the operation's own result, so a negative HRESULT fails the call even when
    // QueryStatus itself returned S_OK.
    return pAsync->QueryStatus(&hrStatus, NULL) == S_OK && hrStatus >= 0;
}

}  // namespace

// Release nulls what it released, so running it here after a Stop does nothing more.
CBareRequester::~CBareRequester() { Release(); }

void CBareRequester::Release() {
    if (m_pBackup != nullptr) m_pBackup->Release();
    m_pBackup = nullptr;
    // Uninitializes only when Start's CoInitializeEx succeeded, keeping the two calls balanced.
    if (m_bComJoined) ::CoUninitialize();
    m_bComJoined = false;
}

bool CBareRequester::Start(LPCWSTR pszVolume, VSS_BACKUP_TYPE backupType) {
    if (FAILED(::CoInitializeEx(NULL, COINIT_MULTITHREADED))) return false;
    // Set at once so that any later failure in Start still leaves COM through Release.
    m_bComJoined = true;
    const HRESULT hrSecurity =
        ::CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_CONNECT,
                               RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
    // RPC_E_TOO_LATE means the process's security was already set, as on a second Start in the
    // same process, and is accepted.
    if (hrSecurity != S_OK && hrSecurity != RPC_E_TOO_LATE) return false;
    if (FAILED(::CreateVssBackupComponents(&m_pBackup))) return false;
    if (FAILED(m_pBackup->InitializeForBackup(NULL))) return false;
    if (m_pBackup->SetBackupState(true, true, backupType, false) != S_OK) return false;
    if (!CallAndWait(m_pBackup, &IVssBackupComponents::GatherWriterMetadata)) return false;
    // The copies must be made before FreeWriterMetadata below; they are what AddComponent here and
    // SetBackupSucceeded in Stop read.
    if (!ReadWriters()) return false;
    for (const Writer& writer : m_writers)
        for (const Component& component : writer.components)
            m_pBackup->AddComponent(writer.idInstance, writer.idWriter, component.ct,
                                    component.strLogicalPath.c_str(), component.strName.c_str());
    if (m_pBackup->StartSnapshotSet(&m_SnapshotSetId) != S_OK) return false;
    if (m_pBackup->AddToSnapshotSet(const_cast<LPWSTR>(pszVolume), GUID_NULL, &m_SnapshotId) !=
        S_OK)
        return false;
    if (m_pBackup->FreeWriterMetadata() != S_OK) return false;
    return CallAndWait(m_pBackup, &IVssBackupComponents::PrepareForBackup) &&
           CallAndWait(m_pBackup, &IVssBackupComponents::DoSnapshotSet);
}

bool CBareRequester::ReadWriters() {
    UINT cWriters = 0;
    if (FAILED(m_pBackup->GetWriterMetadataCount(&cWriters))) return false;
    // Reserves on top of what m_writers already holds, since ReadWriter appends.
    m_writers.reserve(m_writers.size() + cWriters);
    for (UINT iWriter = 0; iWriter < cWriters; ++iWriter) {
        VSS_ID idInstance = GUID_NULL;
        // Declared inside the loop so each writer's metadata is released at the end of its turn,
        // early returns included.
        CReleased<IVssExamineWriterMetadata> pMetadata;
        if (m_pBackup->GetWriterMetadata(iWriter, &idInstance, pMetadata.put()) != S_OK ||
            !ReadWriter(pMetadata.get()))
            return false;
    }
    return true;
}

bool CBareRequester::ReadWriter(IVssExamineWriterMetadata* pMetadata) {
    Writer writer;
    BSTR bstrName = NULL;
    VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
    VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
    if (pMetadata->GetIdentity(&writer.idInstance, &writer.idWriter, &bstrName, &usage, &source) !=
        S_OK)
        return false;
    ::SysFreeString(bstrName);  // the name is not needed to report the writer's components

    UINT cIncludeFiles = 0, cExcludeFiles = 0, cComponents = 0;
    if (pMetadata->GetFileCounts(&cIncludeFiles, &cExcludeFiles, &cComponents) != S_OK)
        return false;
    writer.components.reserve(cComponents);
    for (UINT iComponent = 0; iComponent < cComponents; ++iComponent) {
        CReleased<IVssWMComponent> pComponent;
        if (pMetadata->GetComponent(iComponent, pComponent.put()) != S_OK) return false;
        PVSSCOMPONENTINFO pInfo = NULL;
        if (pComponent->GetComponentInfo(&pInfo) != S_OK) return false;
        Component& component = writer.components.emplace_back();
        component.ct = pInfo->type;
        // A missing logical path stays empty, so AddComponent and SetBackupSucceeded get an empty
        // string rather than NULL.
        if (pInfo->bstrLogicalPath != NULL) component.strLogicalPath = pInfo->bstrLogicalPath;
        component.strName = pInfo->bstrComponentName;
        // Freed only after its strings are copied into component.
        pComponent->FreeComponentInfo(pInfo);
    }
    m_writers.push_back(std::move(writer));
    return true;
}

bool CBareRequester::Stop() {
    // Without a Start that created the backup components there is nothing to complete, so it
    // answers false.
    if (m_pBackup == nullptr) return false;
    for (const Writer& writer : m_writers)
        for (const Component& component : writer.components)
            m_pBackup->SetBackupSucceeded(writer.idInstance, writer.idWriter, component.ct,
                                          component.strLogicalPath.c_str(),
                                          component.strName.c_str(), true);
    const bool bComplete = CallAndWait(m_pBackup, &IVssBackupComponents::BackupComplete);
    // Runs whether BackupComplete succeeded or not, so the object leaves COM either way.
    Release();
    return bComplete;
}

}  // namespace qxbench
