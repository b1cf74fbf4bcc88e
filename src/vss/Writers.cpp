// The writer table: every component of every VSS writer, copied out of the writers' metadata
// when Start gathers it, added to the backup, and reported backed up when Stop completes it.
#include "vss/VssVista.h"
#include "QXOwners.h"
#include "QXText.h"
#include "vss/VssTrace.h"

QX_LIB_BEGIN

COMPONENT_RECORD::COMPONENT_RECORD() : ct(VSS_CT_UNDEFINED) {
    szComponentName[0] = 0;
    szLogicalPath[0] = 0;
    szFullPath[0] = 0;
}

WRITER_RECORD::WRITER_RECORD() : idInstance(GUID_NULL), idWriter(GUID_NULL) { szWriterName[0] = 0; }

namespace {

// The display path: logical path and name joined, always beginning with a backslash, within
// the record's 511 characters.
void BuildFullPath(COMPONENT_RECORD& component) {
    WCHAR* pszPath = component.szFullPath;
    QXCopyText(pszPath, QX_RECORD_TEXT, component.szLogicalPath);
    // Only while the backslash and the terminator still fit: the platform function does not
    // know the buffer's size.
    if (QXTextLength(pszPath) + 1 < QX_RECORD_TEXT) ::PathAddBackslashW(pszPath);
    QXAppendText(pszPath, QX_RECORD_TEXT, component.szComponentName);
    if (pszPath[0] != TEXT('\\')) {
        size_t cch = QXTextLength(pszPath);
        if (cch + 1 >= QX_RECORD_TEXT) cch = QX_RECORD_TEXT - 2;  // the last character goes
        for (size_t i = cch; i > 0; --i) pszPath[i] = pszPath[i - 1];
        pszPath[0] = TEXT('\\');
        pszPath[cch + 1] = 0;
    }
}

// Empties the writer table unless the enumeration it guards reads every writer: a writer that
// cannot be read, or a record that cannot be stored (memory), leaves no part of a run behind.
class CTableGuard {
public:
    explicit CTableGuard(std::vector<WRITER_RECORD>& rWriters) : m_rWriters(rWriters) {}
    CTableGuard(const CTableGuard&) = delete;
    CTableGuard& operator=(const CTableGuard&) = delete;
    ~CTableGuard() {
        if (!m_bDone) m_rWriters.clear();
    }

    void Done() { m_bDone = true; }

private:
    std::vector<WRITER_RECORD>& m_rWriters;
    bool m_bDone = false;
};

// Room for cMore elements more, without the doubling slack of growth: the counts come from VSS,
// and a record is large. Only a hint: where it cannot be had, the appends that follow grow the
// array as they would have (and fail as they would have).
template <class TRecord>
void ReserveMore(std::vector<TRecord>& rRecords, UINT cMore) {
    try {
        if (cMore > rRecords.max_size() - rRecords.size()) return;
        rRecords.reserve(rRecords.size() + cMore);
    } catch (...) {
        // The appends grow the array one record at a time instead.
    }
}

}  // namespace

// Appends one record per writer; as soon as one writer cannot be read, the whole table
// (earlier runs' records included) is emptied and the enumeration ends.
void CQXVssVista::IncludeAllComponents() {
    UINT cWriters = 0;
    if (FAILED(m_pBackupComponents->GetWriterMetadataCount(&cWriters))) return;
    qxtrace::Message("Number of Writers: %u", cWriters);

    CTableGuard table(m_Writers);
    ReserveMore(m_Writers, cWriters);
    for (UINT iWriter = 0; iWriter < cWriters; ++iWriter) {
        // The record's identifiers come from GetIdentity; this one is not kept.
        VSS_ID idInstance = GUID_NULL;
        CQXComPtr<IVssExamineWriterMetadata> pMetadata;
        if (m_pBackupComponents->GetWriterMetadata(iWriter, &idInstance, pMetadata.put()) != S_OK)
            return;
        WRITER_RECORD writer;
        if (!ReadWriterMetadata(pMetadata.get(), writer)) return;
        // Its components move with it: a copy would hold them twice for a moment.
        m_Writers.push_back(std::move(writer));
    }
    table.Done();
}

// FALSE when the writer's identity or one of its components cannot be read; a writer whose
// file counts cannot be read stays, without components.
BOOL CQXVssVista::ReadWriterMetadata(IVssExamineWriterMetadata* pMetadata, WRITER_RECORD& writer) {
    CQXBstr bstrName;
    VSS_USAGE_TYPE usage = VSS_UT_UNDEFINED;
    VSS_SOURCE_TYPE source = VSS_ST_UNDEFINED;
    if (pMetadata->GetIdentity(&writer.idInstance, &writer.idWriter, bstrName.put(), &usage,
                               &source) != S_OK)
        return FALSE;
    QXCopyText(writer.szWriterName, QX_RECORD_TEXT, bstrName.get());
    bstrName.reset();

    UINT cIncludeFiles = 0, cExcludeFiles = 0, cComponents = 0;
    if (pMetadata->GetFileCounts(&cIncludeFiles, &cExcludeFiles, &cComponents) != S_OK) return TRUE;

    ReserveMore(writer.vecComponents, cComponents);
    for (UINT iComponent = 0; iComponent < cComponents; ++iComponent) {
        CQXComPtr<IVssWMComponent> pComponent;
        if (pMetadata->GetComponent(iComponent, pComponent.put()) != S_OK) return FALSE;
        // Filled where it stays: a copy would write all of the record's 3 KB, most of them
        // unused, into memory that a large table keeps cold. A component whose information
        // cannot be read stays, with empty texts and type 0.
        writer.vecComponents.emplace_back();
        ReadComponentInfo(pComponent.get(), writer.vecComponents.back());
    }
    return TRUE;
}

HRESULT CQXVssVista::ReadComponentInfo(IVssWMComponent* pComponent, COMPONENT_RECORD& component) {
    PVSSCOMPONENTINFO pInfo = NULL;
    HRESULT hr = pComponent->GetComponentInfo(&pInfo);
    if (hr != S_OK) {
        // Information handed out with a failure code is given back all the same.
        if (pInfo != NULL) pComponent->FreeComponentInfo(pInfo);
        return hr;
    }
    component.ct = pInfo->type;
    QXCopyText(component.szComponentName, QX_RECORD_TEXT, pInfo->bstrComponentName);
    QXCopyText(component.szLogicalPath, QX_RECORD_TEXT, pInfo->bstrLogicalPath);
    BuildFullPath(component);
    pComponent->FreeComponentInfo(pInfo);
    return S_OK;
}

// Every component of the table, in table order; a component VSS refuses does not stop the rest.
void CQXVssVista::SelectComponentsForBackup() {
    for (const WRITER_RECORD& writer : m_Writers) {
        qxtrace::Message("Writer: %s", writer.szWriterName);
        for (const COMPONENT_RECORD& component : writer.vecComponents) {
            qxtrace::Message("-> Add Component: %s", component.szFullPath);
            m_pBackupComponents->AddComponent(writer.idInstance, writer.idWriter, component.ct,
                                              component.szLogicalPath, component.szComponentName);
        }
    }
}

// Every component of the table is reported, whether or not VSS accepted it in AddComponent.
void CQXVssVista::SetComponentsBackupSucceeded() {
    for (const WRITER_RECORD& writer : m_Writers)
        for (const COMPONENT_RECORD& component : writer.vecComponents)
            m_pBackupComponents->SetBackupSucceeded(writer.idInstance, writer.idWriter,
                                                    component.ct, component.szLogicalPath,
                                                    component.szComponentName, true);
}

QX_LIB_END
