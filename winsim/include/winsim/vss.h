// winsim's Volume Shadow Copy Service, requester side: the COM interfaces, types and results
// that Quorel uses, under their real names and values.
#pragma once

#include <winsim/win32.h>

// VSS_ID is a plain GUID, so the memcmp-based == and != from win32.h compare snapshot,
// snapshot-set, writer and provider ids byte for byte.
typedef GUID VSS_ID;
// VSS_PWSZ is a mutable 16-bit string pointer. The string members of VSS_SNAPSHOT_PROP and
// ExposeSnapshot's out-parameter use it.
typedef WCHAR* VSS_PWSZ;
typedef LONGLONG VSS_TIMESTAMP;

// ---- Results --------------------------------------------------------------------------------
#define VSS_E_BAD_STATE ((HRESULT)0x80042301)
// Every VSS_E_ value has its top bit set, so cast to the signed 32-bit HRESULT it is negative and
// FAILED() holds. For example, 0x80042302 as int32_t is below zero.
#define VSS_E_UNEXPECTED ((HRESULT)0x80042302)
#define VSS_E_PROVIDER_ALREADY_REGISTERED ((HRESULT)0x80042303)
#define VSS_E_PROVIDER_NOT_REGISTERED ((HRESULT)0x80042304)
#define VSS_E_PROVIDER_VETO ((HRESULT)0x80042306)
#define VSS_E_PROVIDER_IN_USE ((HRESULT)0x80042307)
#define VSS_E_OBJECT_NOT_FOUND ((HRESULT)0x80042308)
// The three VSS_S_ASYNC_ codes have the top bit clear, so SUCCEEDED() holds for all of them. A
// caller reading the result of IVssAsync::QueryStatus must compare against the exact value to tell
// pending from finished or cancelled.
#define VSS_S_ASYNC_PENDING ((HRESULT)0x00042309)
#define VSS_S_ASYNC_FINISHED ((HRESULT)0x0004230A)
#define VSS_S_ASYNC_CANCELLED ((HRESULT)0x0004230B)
#define VSS_E_VOLUME_NOT_SUPPORTED ((HRESULT)0x8004230C)
#define VSS_E_OBJECT_ALREADY_EXISTS ((HRESULT)0x8004230D)
#define VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER ((HRESULT)0x8004230E)
#define VSS_E_UNEXPECTED_PROVIDER_ERROR ((HRESULT)0x8004230F)
#define VSS_E_INVALID_XML_DOCUMENT ((HRESULT)0x80042311)
#define VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED ((HRESULT)0x80042312)
#define VSS_E_FLUSH_WRITES_TIMEOUT ((HRESULT)0x80042313)
#define VSS_E_HOLD_WRITES_TIMEOUT ((HRESULT)0x80042314)
#define VSS_E_UNEXPECTED_WRITER_ERROR ((HRESULT)0x80042315)
#define VSS_E_SNAPSHOT_SET_IN_PROGRESS ((HRESULT)0x80042316)
#define VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED ((HRESULT)0x80042317)
#define VSS_E_WRITER_INFRASTRUCTURE ((HRESULT)0x80042318)
#define VSS_E_WRITER_NOT_RESPONDING ((HRESULT)0x80042319)
#define VSS_E_INSUFFICIENT_STORAGE ((HRESULT)0x8004231F)

// These are distinct bits for m_lSnapshotAttributes and ExposeSnapshot's lAttributes, so they
// combine with |. Persistent and exposed locally together is 0x00100001.
#define VSS_VOLSNAP_ATTR_PERSISTENT 0x00000001
#define VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY 0x00100000
#define VSS_VOLSNAP_ATTR_EXPOSED_REMOTELY 0x00200000

// ---- Enumerations and structures ------------------------------------------------------------
typedef enum _VSS_BACKUP_TYPE {
    // This is the backup type handed to IVssBackupComponents::SetBackupState.
    VSS_BT_UNDEFINED = 0,
    VSS_BT_FULL = 1,
    VSS_BT_INCREMENTAL = 2,
    VSS_BT_DIFFERENTIAL = 3,
    VSS_BT_LOG = 4,
    VSS_BT_COPY = 5,
    VSS_BT_OTHER = 6
} VSS_BACKUP_TYPE;

// The component type appears in VSS_COMPONENTINFO::type and is passed again to AddComponent and
// SetBackupSucceeded.
typedef enum _VSS_COMPONENT_TYPE {
    VSS_CT_UNDEFINED = 0,
    VSS_CT_DATABASE = 1,
    VSS_CT_FILEGROUP = 2
} VSS_COMPONENT_TYPE;

// The writer's usage type is reported through IVssExamineWriterMetadata::GetIdentity.
typedef enum _VSS_USAGE_TYPE {
    VSS_UT_UNDEFINED = 0,
    VSS_UT_BOOTABLESYSTEMSTATE = 1,
    VSS_UT_SYSTEMSERVICE = 2,
    VSS_UT_USERDATA = 3,
    VSS_UT_OTHER = 4
} VSS_USAGE_TYPE;

typedef enum _VSS_SOURCE_TYPE {
    VSS_ST_UNDEFINED = 0,
    VSS_ST_TRANSACTEDDB = 1,
    VSS_ST_NONTRANSACTEDDB = 2,
    VSS_ST_OTHER = 3
} VSS_SOURCE_TYPE;

// The snapshot state is reported in VSS_SNAPSHOT_PROP::m_eStatus. The numbers do not follow the
// lifecycle: POSTCOMMITTED is 15, after ABORTED 13 and DELETED 14. Comparing two states with < or
// > therefore says nothing about which comes first.
typedef enum _VSS_SNAPSHOT_STATE {
    VSS_SS_UNKNOWN = 0,
    VSS_SS_PREPARING = 1,
    VSS_SS_PROCESSING_PREPARE = 2,
    VSS_SS_PREPARED = 3,
    VSS_SS_PROCESSING_PRECOMMIT = 4,
    VSS_SS_PRECOMMITTED = 5,
    VSS_SS_PROCESSING_COMMIT = 6,
    VSS_SS_COMMITTED = 7,
    VSS_SS_PROCESSING_POSTCOMMIT = 8,
    VSS_SS_PROCESSING_PREFINALCOMMIT = 9,
    VSS_SS_PREFINALCOMMITTED = 10,
    VSS_SS_PROCESSING_POSTFINALCOMMIT = 11,
    VSS_SS_CREATED = 12,
    VSS_SS_ABORTED = 13,
    VSS_SS_DELETED = 14,
    VSS_SS_POSTCOMMITTED = 15
} VSS_SNAPSHOT_STATE;

// A component's description is reached through IVssWMComponent::GetComponentInfo and handed back
// through FreeComponentInfo on the same component. PVSSCOMPONENTINFO points to const, so the
// caller reads the fields but cannot change them.
typedef struct _VSS_COMPONENTINFO {
    VSS_COMPONENT_TYPE type;
    BSTR bstrLogicalPath;
    BSTR bstrComponentName;
    BSTR bstrCaption;
    // pbIcon is a byte buffer whose length in bytes is cbIcon.
    BYTE* pbIcon;
    UINT cbIcon;
    bool bRestoreMetadata;
    bool bNotifyOnBackupComplete;
    bool bSelectable;
    bool bSelectableForRestore;
    DWORD dwComponentFlags;
    UINT cFileCount;
    UINT cDatabases;
    UINT cLogFiles;
    UINT cDependencies;
} VSS_COMPONENTINFO;
typedef const VSS_COMPONENTINFO* PVSSCOMPONENTINFO;

// Snapshot properties are filled in by IVssBackupComponents::GetSnapshotProperties. The string
// members are released with VssFreeSnapshotProperties, declared below.
typedef struct _VSS_SNAPSHOT_PROP {
    VSS_ID m_SnapshotId;
    VSS_ID m_SnapshotSetId;
    LONG m_lSnapshotsCount;
    VSS_PWSZ m_pwszSnapshotDeviceObject;
    VSS_PWSZ m_pwszOriginalVolumeName;
    VSS_PWSZ m_pwszOriginatingMachine;
    VSS_PWSZ m_pwszServiceMachine;
    VSS_PWSZ m_pwszExposedName;
    VSS_PWSZ m_pwszExposedPath;
    VSS_ID m_ProviderId;
    LONG m_lSnapshotAttributes;
    VSS_TIMESTAMP m_tsCreationTimestamp;
    VSS_SNAPSHOT_STATE m_eStatus;
} VSS_SNAPSHOT_PROP, *PVSS_SNAPSHOT_PROP;

// ---- COM interfaces -------------------------------------------------------------------------
// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// IUnknown is a pure interface. Because its destructor is protected, delete on an interface
// pointer does not compile outside derived classes. The destructor can stay non-virtual because no
// object is destroyed through the base.
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;  // objects end through Release
};

// Wait defaults to INFINITE, 0xFFFFFFFF milliseconds. QueryStatus writes the operation's own
// result into *pHrResult, which may be one of the VSS_S_ASYNC_ codes above.
struct IVssAsync : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Wait(DWORD dwMilliseconds = INFINITE) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* pHrResult, INT* pReserved) = 0;

protected:
    ~IVssAsync() = default;
};

// Each PVSSCOMPONENTINFO obtained from GetComponentInfo is given back through FreeComponentInfo on
// this same object.
struct IVssWMComponent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* ppInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO pInfo) = 0;

protected:
    ~IVssWMComponent() = default;
};

// A writer's metadata is exposed by index. GetIdentity and GetFileCounts return through
// out-pointers, and GetComponent hands out an IVssWMComponent that the caller releases.
struct IVssExamineWriterMetadata : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* pidInstance, VSS_ID* pidWriter,
                                                  BSTR* pbstrWriterName, VSS_USAGE_TYPE* pUsage,
                                                  VSS_SOURCE_TYPE* pSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* pcIncludeFiles, UINT* pcExcludeFiles,
                                                    UINT* pcComponents) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComponent(UINT iComponent,
                                                   IVssWMComponent** ppComponent) = 0;

protected:
    ~IVssExamineWriterMetadata() = default;
};

// The requester object drives a backup. The asynchronous steps (GatherWriterMetadata,
// PrepareForBackup, DoSnapshotSet, BackupComplete) each hand back an IVssAsync to wait on.
// StartSnapshotSet opens the set that AddToSnapshotSet fills and DoSnapshotSet commits.
struct IVssBackupComponents : public IUnknown {
    // bstrXML defaults to NULL, which the standard VSS requester API treats as a new backup with
    // no saved document.
    virtual HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR bstrXML = NULL) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBackupState(bool bSelectComponents,
                                                     bool bBackupBootableSystemState,
                                                     VSS_BACKUP_TYPE backupType,
                                                     bool bPartialFileSupport = false) = 0;
    virtual HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** pAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* pcWriters) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT iWriter, VSS_ID* pidInstance,
                                                        IVssExamineWriterMetadata** ppMetadata) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeWriterMetadata() = 0;
    virtual HRESULT STDMETHODCALLTYPE AddComponent(VSS_ID instanceId, VSS_ID writerId,
                                                   VSS_COMPONENT_TYPE ct, LPCWSTR wszLogicalPath,
                                                   LPCWSTR wszComponentName) = 0;
    virtual HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** ppAsync) = 0;
    // AbortBackup is the way out of a backup that was started but will not complete.
    virtual HRESULT STDMETHODCALLTYPE AbortBackup() = 0;
    virtual HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* pSnapshotSetId) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId,
                                                       VSS_ID* pidSnapshot) = 0;
    virtual HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBackupSucceeded(VSS_ID instanceId, VSS_ID writerId,
                                                         VSS_COMPONENT_TYPE ct,
                                                         LPCWSTR wszLogicalPath,
                                                         LPCWSTR wszComponentName,
                                                         bool bSucceded) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId,
                                                            VSS_SNAPSHOT_PROP* pProp) = 0;
    // The exposed name comes back through pwszExposed, a VSS_PWSZ written by the callee.
    virtual HRESULT STDMETHODCALLTYPE ExposeSnapshot(VSS_ID SnapshotId, VSS_PWSZ wszPathFromRoot,
                                                     LONG lAttributes, VSS_PWSZ wszExpose,
                                                     VSS_PWSZ* pwszExposed) = 0;

protected:
    ~IVssBackupComponents() = default;
};

// ---- VSSAPI exports -------------------------------------------------------------------------
extern "C" {
// The exports use C linkage and default visibility, so the shared library exports them under
// unmangled names. The inline wrappers below map the usual VSS function names onto them.
WINSIM_API HRESULT STDAPICALLTYPE
CreateVssBackupComponentsInternal(IVssBackupComponents** ppBackup);
WINSIM_API void STDAPICALLTYPE VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* pProp);
}

// Each wrapper forwards straight to its exported function, and being static inline, it leaves no
// symbol of its own in any translation unit.
static inline HRESULT CreateVssBackupComponents(IVssBackupComponents** ppBackup) {
    return CreateVssBackupComponentsInternal(ppBackup);
}

// This takes a pointer to a property block previously filled by GetSnapshotProperties.
static inline void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* pProp) {
    VssFreeSnapshotPropertiesInternal(pProp);
}
