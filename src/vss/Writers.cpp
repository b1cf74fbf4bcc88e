// The writer table: every component of every VSS writer, copied out of the writers' metadata
// when Start gathers it, added to the backup, and reported backed up when Stop completes it.
#include "vss/VssVista.h"

#include <algorithm>

#include "QXOwners.h"
#include "QXText.h"
#include "vss/VssTrace.h"

QX_LIB_BEGIN

WRITER_RECORD::WRITER_RECORD() : idInstance(GUID_NULL), idWriter(GUID_NULL) {}

namespace {

// The display path into szPath: logical path and name joined, always beginning with a backslash,
// each step stopping at 511 characters like the record's other texts. Takes the texts' lengths
// as the table keeps them and answers the path's.
size_t BuildFullPath(WCHAR (&szPath)[QX_RECORD_TEXT], LPCWSTR pszLogicalPath, size_t cchLogicalPath,
                     LPCWSTR pszName, size_t cchName) {
    constexpr size_t cchMax = QX_RECORD_TEXT - 1;
    size_t cch = std::copy_n(pszLogicalPath, cchLogicalPath, szPath) - szPath;
    szPath[cch] = 0;
    // Only while the backslash and the terminator still fit: the platform function does not
    // know the buffer's size. It appends one backslash, or nothing.
    if (cch + 1 < QX_RECORD_TEXT) {
        ::PathAddBackslashW(szPath);
        cch += QXTextLength(szPath + cch);
    }
    cch = std::copy_n(pszName, std::min(cchName, cchMax - cch), szPath + cch) - szPath;
    if (szPath[0] != TEXT('\\')) {  // an empty text included
        if (cch == cchMax) --cch;   // the last character goes
        std::copy_backward(szPath, szPath + cch, szPath + cch + 1);
        szPath[0] = TEXT('\\');
        ++cch;
    }
    szPath[cch] = 0;
    return cch;
}

// Room for cMore elements more, without the doubling slack of growth: the counts come from VSS.
// Only a hint: where it cannot be had, the appends that follow grow the array as they would have
// (and fail as they would have).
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

    // Unless every writer is read, no part of a run stays: a writer that cannot be read, or a
    // record that cannot be stored (memory), empties the table.
    auto emptyTable = QXScopeExit([this] { m_Writers.clear(); });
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
    emptyTable.Dismiss();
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
    writer.texts.Assign({bstrName.get()});
    bstrName.reset();

    UINT cIncludeFiles = 0, cExcludeFiles = 0, cComponents = 0;
    if (pMetadata->GetFileCounts(&cIncludeFiles, &cExcludeFiles, &cComponents) != S_OK) return TRUE;

    ReserveMore(writer.vecComponents, cComponents);
    for (UINT iComponent = 0; iComponent < cComponents; ++iComponent) {
        CQXComPtr<IVssWMComponent> pComponent;
        if (pMetadata->GetComponent(iComponent, pComponent.put()) != S_OK) return FALSE;
        // Filled where it stays. A component whose information cannot be read stays, with
        // empty texts and type 0.
        writer.vecComponents.emplace_back();
        ReadComponentInfo(pComponent.get(), writer.vecComponents.back());
    }
    return TRUE;
}

HRESULT CQXVssVista::ReadComponentInfo(IVssWMComponent* pComponent, COMPONENT_RECORD& component) {
    PVSSCOMPONENTINFO pInfo = NULL;
    const HRESULT hr = pComponent->GetComponentInfo(&pInfo);
    // The information is given back on every way out: handed out with a failure code, or with
    // texts that cannot be allocated, too.
    auto freeInfo = QXScopeExit([&] {
        if (pInfo != NULL) pComponent->FreeComponentInfo(pInfo);
    });
    if (hr != S_OK) return hr;

    const LPCWSTR pszName = pInfo->bstrComponentName;
    const LPCWSTR pszLogicalPath = pInfo->bstrLogicalPath;
    const size_t cchName = QXRecordTextLength(pszName);
    const size_t cchLogicalPath = QXRecordTextLength(pszLogicalPath);
    WCHAR szFullPath[QX_RECORD_TEXT];
    const size_t cchFullPath =
        BuildFullPath(szFullPath, pszLogicalPath, cchLogicalPath, pszName, cchName);
    component.texts.Assign({pszName, pszLogicalPath, szFullPath},
                           {cchName, cchLogicalPath, cchFullPath});
    component.ct = pInfo->type;
    return S_OK;
}

// Every component of the table, in table order; a component VSS refuses does not stop the rest.
void CQXVssVista::SelectComponentsForBackup() {
    for (const WRITER_RECORD& writer : m_Writers) {
        qxtrace::Message("Writer: %s", writer.szWriterName());
        for (const COMPONENT_RECORD& component : writer.vecComponents) {
            qxtrace::Message("-> Add Component: %s", component.szFullPath());
            m_pBackupComponents->AddComponent(writer.idInstance, writer.idWriter, component.ct,
                                              component.szLogicalPath(),
                                              component.szComponentName());
        }
    }
}

// Every component of the table is reported, whether or not VSS accepted it in AddComponent.
void CQXVssVista::SetComponentsBackupSucceeded() {
    for (const WRITER_RECORD& writer : m_Writers)
        for (const COMPONENT_RECORD& component : writer.vecComponents)
            m_pBackupComponents->SetBackupSucceeded(writer.idInstance, writer.idWriter,
                                                    component.ct, component.szLogicalPath(),
                                                    component.szComponentName(), true);
}

QX_LIB_END
