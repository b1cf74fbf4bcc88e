// COM apartments and security, and the scriptable Volume Shadow Copy Service: the backup
// components, the asynchronous operations, and the writers' metadata and components.
#include "Internal.h"

#include <chrono>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace winsim {
namespace detail {

namespace {

// Per-thread COM state. depth counts CoInitializeEx calls that CoUninitialize has not yet undone,
// and mode is the apartment chosen by the first of them.
struct Apartment {
    uint64_t epoch = 0;
    int mode = -1;  // COINIT_MULTITHREADED or COINIT_APARTMENTTHREADED; -1 none
    int depth = 0;
};
thread_local Apartment t_apartment;

// A thread whose stored epoch differs from Epoch() is reset before use. For example, a thread left
// at depth 2 before the epoch changed reports depth 0 and mode -1.
Apartment& ThreadApartment() {
    if (t_apartment.epoch != Epoch()) t_apartment = Apartment{Epoch(), -1, 0};
    return t_apartment;
}

// A script as the backup components objects made while it is set share it: never changed once
// set, never copied; with an index of its components.
class ScriptedVss {
public:
    // Entries point into the member script, not scriptIn, which has been moved from. Because that
    // member is const and the class cannot be copied, these pointers stay valid for the object's
    // whole life.
    explicit ScriptedVss(VssScript scriptIn) : script(std::move(scriptIn)) {
        for (const ScriptedWriter& writer : script.writers) {
            for (const ScriptedComponent& component : writer.components) {
                // A component's number is its position in m_components, which is the same as its
                // order in the script.
                const uint32_t uNumber = static_cast<uint32_t>(m_components.size());
                m_components.push_back(Entry{&writer, &component});
                const std::u16string_view path = component.logicalPath
                                                     ? std::u16string_view(*component.logicalPath)
                                                     : std::u16string_view();
                m_index.push_back(
                    {Hash(writer.instanceId, writer.writerId, path, component.name), uNumber});
            }
        }
        // Sorting by hash and then by number lets Find reach every entry of one hash with
        // lower_bound and walk them in ascending number order.
        std::sort(m_index.begin(), m_index.end());
    }
    ScriptedVss(const ScriptedVss&) = delete;
    ScriptedVss& operator=(const ScriptedVss&) = delete;

    // The number (in script order) of the first scripted component that VSS takes the named one
    // for: the same writer instance and class, the same logical path (none and the empty one
    // alike) and the same name in any case. Looked up by hash, so that a machine with thousands
    // of components costs each call nearly the same.
    std::optional<uint32_t> Find(const VSS_ID& instanceId, const VSS_ID& writerId,
                                 const WCHAR* pszPath, const WCHAR* pszName) const {
        // A null path becomes an empty view, so a null path and an empty path match each other.
        const std::u16string_view path = pszPath != nullptr
                                             ? std::u16string_view(pszPath, WLen(pszPath))
                                             : std::u16string_view();
        const std::u16string_view name(pszName, WLen(pszName));
        std::optional<uint32_t> found;
        const size_t uHash = Hash(instanceId, writerId, path, name);
        // The key pairs the hash with 0, the smallest number, so lower_bound lands on the first
        // entry with this hash. Every entry with that hash is then checked in full, because
        // different components can share a hash.
        for (auto it = std::lower_bound(m_index.begin(), m_index.end(),
                                        std::make_pair(uHash, uint32_t{0}));
             it != m_index.end() && it->first == uHash; ++it) {
            const Entry& entry = m_components[it->second];
            const std::u16string_view scriptedPath =
                entry.pComponent->logicalPath ? std::u16string_view(*entry.pComponent->logicalPath)
                                              : std::u16string_view();
            // The path must match exactly and the name in any case. The found test keeps the
            // lowest matching number, which is the first match in script order.
            if (entry.pWriter->instanceId == instanceId && entry.pWriter->writerId == writerId &&
                scriptedPath == path && EqualNoCase(entry.pComponent->name, name) &&
                (!found || it->second < *found))
                found = it->second;
        }
        return found;
    }
    size_t ComponentCount() const { return m_components.size(); }

    const VssScript script;

private:
    struct Entry {
        const ScriptedWriter* pWriter;
        const ScriptedComponent* pComponent;
    };
    // FNV-1a over what Find compares, the name in upper case.
    static size_t Hash(const VSS_ID& instanceId, const VSS_ID& writerId, std::u16string_view path,
                       std::u16string_view name) {
        // The name is mixed in upper case so that names differing only in case hash alike, as
        // EqualNoCase in Find requires. The path is mixed as it stands, because Find compares it
        // exactly.
        uint64_t uHash = 14695981039346656037ull;
        auto mix = [&uHash](uint64_t uValue) {
            uHash ^= uValue;
            uHash *= 1099511628211ull;
        };
        // Each VSS_ID is mixed as two 64-bit halves of its bytes.
        for (const VSS_ID* pId : {&instanceId, &writerId}) {
            uint64_t auHalves[2];
            std::memcpy(auHalves, pId, sizeof(VSS_ID));
            mix(auHalves[0]);
            mix(auHalves[1]);
        }
        for (char16_t ch : path) mix(ch);
        // Without this separator, path "AB" with name "C" would hash the same as path "A" with
        // name "BC".
        mix(0x10000);  // between the path and the name, where no character can stand
        for (char16_t ch : name) mix(Upper(ch));
        return static_cast<size_t>(uHash);
    }

    std::vector<Entry> m_components;  // in script order
    // Each component's Hash and number, sorted: compact, so that it stays in the caches.
    std::vector<std::pair<size_t, uint32_t>> m_index;
};

// Process-wide state shared by every backup components object and the COM functions. Every field
// is read or written under mutex.
struct VssState {
    std::mutex mutex;
    std::shared_ptr<const ScriptedVss> script = std::make_shared<ScriptedVss>(DefaultVss());
    VSS_ID lastSetId = GUID_NULL;
    VSS_ID lastSnapshotId = GUID_NULL;
    uint64_t securityEpoch = 0;  // the epoch in which CoInitializeSecurity succeeded
    long coUninitializeCalls = 0;
    uint32_t nextGuid = 1;  // never reset: identifiers stay unique across tests
};
// Allocated once and never destroyed, so calls made while static objects are being torn down still
// find it.
VssState& V() {
    static VssState* s_state = new VssState;
    return *s_state;
}

// Data1 is a running counter, and Data3 carries the caller's kind with 0x4000 set. For example,
// the third identifier made, with kind 2, has Data1 3 and Data3 0x4002.
VSS_ID NewGuid(uint16_t kind) {
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    return VSS_ID{state.nextGuid++,
                  0x5157,
                  static_cast<uint16_t>(0x4000 | kind),
                  {0x80, 0x5E, 'w', 'i', 'n', 's', 'i', 'm'}};
}

// Callers keep the script they received even after SetVss swaps in a new one.
std::shared_ptr<const ScriptedVss> Script() {
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.script;
}

// One COM object: counts its references, shows in LiveComObjects while alive, and records
// AddRef, Release and QueryInterface under its interface's name.
template <class TInterface>
class ComObject : public TInterface {
public:
    // The object starts with one reference, which belongs to its creator. It stays listed in
    // ComObjects until Release drops the count to zero.
    explicit ComObject(std::string strInterface) : m_strInterface(std::move(strInterface)) {
        ComObjects().Add(static_cast<IUnknown*>(this));
    }

    // The out pointer is cleared before anything else, so every failure returns it null. Only
    // IID_IUnknown is answered; every other interface, including the object's own, gets
    // E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject) *ppvObject = nullptr;
        return Run<HRESULT>(Enter(Name("QueryInterface").c_str(), riid, Ptr(ppvObject)), Api::Com,
                            [&] {
                                if (ppvObject == nullptr) return E_POINTER;
                                if (riid != IID_IUnknown) return E_NOINTERFACE;
                                ++m_refs;
                                *ppvObject = static_cast<IUnknown*>(this);
                                return S_OK;
                            });
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return Run<ULONG>(Enter(Name("AddRef").c_str()), Api::Com, [&] { return ++m_refs; });
    }
    // On reaching zero the object unlists itself and deletes itself. The local refs is returned
    // because the members are gone by then.
    ULONG STDMETHODCALLTYPE Release() override {
        return Run<ULONG>(Enter(Name("Release").c_str()), Api::Com, [&] {
            ULONG refs = --m_refs;
            if (refs == 0) {
                ComObjects().Remove(static_cast<IUnknown*>(this));
                delete this;
            }
            return refs;
        });
    }

protected:
    // Protected, so objects are deleted only through Release.
    virtual ~ComObject() = default;
    std::string Name(const char* pszMethod) const { return m_strInterface + "::" + pszMethod; }

private:
    std::atomic<ULONG> m_refs{1};
    std::string m_strInterface;
};

// ---- IVssAsync ------------------------------------------------------------------------------
// The operation is over when it is handed out, or once Wait has taken the time the script gave
// it; the status is what the script chose.
class Async final : public ComObject<IVssAsync> {
public:
    Async(HRESULT hrStatus, DWORD dwDelayMs)
        : ComObject("IVssAsync"), m_hrStatus(hrStatus), m_dwDelayMs(dwDelayMs) {}

    // There is never anything to cancel, because the operation is already over when it is handed
    // out.
    HRESULT STDMETHODCALLTYPE Cancel() override {
        return Run<HRESULT>(Enter("IVssAsync::Cancel"), Api::Com,
                            [] { return VSS_S_ASYNC_FINISHED; });
    }
    // Sleeps for the scripted delay whatever dwMilliseconds asks for, and always returns S_OK. The
    // scripted outcome is reported only by QueryStatus.
    HRESULT STDMETHODCALLTYPE Wait(DWORD dwMilliseconds) override {
        return Run<HRESULT>(Enter("IVssAsync::Wait", dwMilliseconds), Api::Com, [this] {
            if (m_dwDelayMs != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_dwDelayMs));
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* pHrResult, INT* pReserved) override {
        return Run<HRESULT>(Enter("IVssAsync::QueryStatus", Ptr(pHrResult), Ptr(pReserved)),
                            Api::Com, [&] {
                                if (pHrResult == nullptr) return E_INVALIDARG;
                                *pHrResult = m_hrStatus;
                                return S_OK;
                            });
    }

private:
    HRESULT m_hrStatus;
    DWORD m_dwDelayMs;
};

// ---- IVssWMComponent ------------------------------------------------------------------------
Tracked& ComponentInfos() {
    // Records every VSS_COMPONENTINFO that GetComponentInfo hands out, so FreeComponentInfo can
    // refuse pointers it did not make or has already freed. It is never destroyed.
    static Tracked* s_tracked = new Tracked;
    return *s_tracked;
}

class WMComponent final : public ComObject<IVssWMComponent> {
public:
    // The component lives in the script, which the pointer keeps alive.
    explicit WMComponent(std::shared_ptr<const ScriptedComponent> component)
        : ComObject("IVssWMComponent"), m_pComponent(std::move(component)) {}

    // The info and its strings are newly allocated and must go back through FreeComponentInfo. The
    // caption repeats the name, and the logical path is null when the script gives none.
    HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* ppInfo) override {
        if (ppInfo) *ppInfo = nullptr;
        return Run<HRESULT>(Enter("IVssWMComponent::GetComponentInfo", Ptr(ppInfo)), Api::Com, [&] {
            if (ppInfo == nullptr) return E_INVALIDARG;
            auto* info = new VSS_COMPONENTINFO{};
            const ScriptedComponent& component = *m_pComponent;
            info->type = component.type;
            info->bstrLogicalPath =
                component.logicalPath ? MakeBstr(*component.logicalPath) : nullptr;
            info->bstrComponentName = MakeBstr(component.name);
            info->bstrCaption = MakeBstr(component.name);
            info->bSelectable = true;
            ComponentInfos().Add(info);
            *ppInfo = info;
            return S_OK;
        });
    }
    // A null pointer is accepted and does nothing. A pointer not in ComponentInfos, such as one
    // already freed, is refused without being touched.
    HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO pInfo) override {
        return Run<HRESULT>(Enter("IVssWMComponent::FreeComponentInfo", Ptr(pInfo)), Api::Com, [&] {
            if (pInfo == nullptr) return S_OK;
            if (!ComponentInfos().Remove(pInfo)) return E_INVALIDARG;
            FreeBstr(pInfo->bstrLogicalPath);
            FreeBstr(pInfo->bstrComponentName);
            FreeBstr(pInfo->bstrCaption);
            delete pInfo;
            return S_OK;
        });
    }

private:
    std::shared_ptr<const ScriptedComponent> m_pComponent;
};

// ---- IVssExamineWriterMetadata --------------------------------------------------------------
class WriterMetadata final : public ComObject<IVssExamineWriterMetadata> {
public:
    // The writer lives in the script, which the pointer keeps alive.
    explicit WriterMetadata(std::shared_ptr<const ScriptedWriter> writer)
        : ComObject("IVssExamineWriterMetadata"), m_pWriter(std::move(writer)) {}

    // The writer name is a new BSTR that the caller owns. Usage and source are the same fixed
    // values for every writer.
    HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* pidInstance, VSS_ID* pidWriter,
                                          BSTR* pbstrWriterName, VSS_USAGE_TYPE* pUsage,
                                          VSS_SOURCE_TYPE* pSource) override {
        if (pbstrWriterName) *pbstrWriterName = nullptr;
        return Run<HRESULT>(
            Enter("IVssExamineWriterMetadata::GetIdentity", Ptr(pidInstance), Ptr(pidWriter),
                  Ptr(pbstrWriterName), Ptr(pUsage), Ptr(pSource)),
            Api::Com, [&] {
                if (!pidInstance || !pidWriter || !pbstrWriterName || !pUsage || !pSource)
                    return E_INVALIDARG;
                *pidInstance = m_pWriter->instanceId;
                *pidWriter = m_pWriter->writerId;
                *pbstrWriterName = MakeBstr(m_pWriter->name);
                *pUsage = VSS_UT_USERDATA;
                *pSource = VSS_ST_OTHER;
                return S_OK;
            });
    }
    // Every writer reports zero include and exclude files and only its component count.
    HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* pcIncludeFiles, UINT* pcExcludeFiles,
                                            UINT* pcComponents) override {
        return Run<HRESULT>(Enter("IVssExamineWriterMetadata::GetFileCounts", Ptr(pcIncludeFiles),
                                  Ptr(pcExcludeFiles), Ptr(pcComponents)),
                            Api::Com, [&] {
                                if (!pcIncludeFiles || !pcExcludeFiles || !pcComponents)
                                    return E_INVALIDARG;
                                *pcIncludeFiles = 0;
                                *pcExcludeFiles = 0;
                                *pcComponents = static_cast<UINT>(m_pWriter->components.size());
                                return S_OK;
                            });
    }
    // The component's pointer shares ownership with m_pWriter while pointing at one component. The
    // component therefore stays valid after this metadata object and its backup components are
    // released.
    HRESULT STDMETHODCALLTYPE GetComponent(UINT iComponent,
                                           IVssWMComponent** ppComponent) override {
        if (ppComponent) *ppComponent = nullptr;
        return Run<HRESULT>(
            Enter("IVssExamineWriterMetadata::GetComponent", iComponent, Ptr(ppComponent)),
            Api::Com, [&] {
                if (ppComponent == nullptr || iComponent >= m_pWriter->components.size())
                    return E_INVALIDARG;
                *ppComponent = new WMComponent(std::shared_ptr<const ScriptedComponent>(
                    m_pWriter, &m_pWriter->components[iComponent]));
                return S_OK;
            });
    }

private:
    std::shared_ptr<const ScriptedWriter> m_pWriter;
};

// ---- IVssBackupComponents -------------------------------------------------------------------

class BackupComponents final : public ComObject<IVssBackupComponents> {
public:
    // m_pScripted is declared before m_script, so it is set first and the reference binds to a
    // live script. m_added holds one false flag per scripted component.
    BackupComponents()
        : ComObject("IVssBackupComponents"),
          m_pScripted(Script()),
          m_script(m_pScripted->script),
          m_added(m_pScripted->ComponentCount(), false) {}

    // Allowed once per object; a second call gets VSS_E_BAD_STATE.
    HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR bstrXML) override {
        return Run<HRESULT>(Enter(N("InitializeForBackup"), static_cast<const WCHAR*>(bstrXML)),
                            Api::Com, [&] {
                                // Windows runs no 32-bit requester under WOW64 since Vista.
                                if (ProcessIsWow64()) return VSS_E_UNEXPECTED;
                                if (m_bInitialized) return VSS_E_BAD_STATE;
                                m_bInitialized = true;
                                return S_OK;
                            });
    }
    // backupType must lie above VSS_BT_UNDEFINED and at most VSS_BT_OTHER. The three flags are
    // accepted but not kept.
    HRESULT STDMETHODCALLTYPE SetBackupState(bool bSelectComponents,
                                             bool bBackupBootableSystemState,
                                             VSS_BACKUP_TYPE backupType,
                                             bool bPartialFileSupport) override {
        return Run<HRESULT>(Enter(N("SetBackupState"), bSelectComponents,
                                  bBackupBootableSystemState, backupType, bPartialFileSupport),
                            Api::Com, [&] {
                                if (!m_bInitialized) return VSS_E_BAD_STATE;
                                if (backupType <= VSS_BT_UNDEFINED || backupType > VSS_BT_OTHER)
                                    return E_INVALIDARG;
                                m_bBackupStateSet = true;
                                return S_OK;
                            });
    }
    // Needs only InitializeForBackup. A successful status also undoes an earlier
    // FreeWriterMetadata, so metadata can be read again.
    HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** pAsync) override {
        return StartAsync(
            "GatherWriterMetadata", pAsync, [&] { return m_bInitialized; },
            [&] {
                m_bGathered = true;
                m_bMetadataFreed = false;
            });
    }
    // The count can be read only between a successful gather and FreeWriterMetadata.
    HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* pcWriters) override {
        return Run<HRESULT>(Enter(N("GetWriterMetadataCount"), Ptr(pcWriters)), Api::Com, [&] {
            if (pcWriters == nullptr) return E_INVALIDARG;
            if (!m_bGathered || m_bMetadataFreed) return VSS_E_BAD_STATE;
            *pcWriters = static_cast<UINT>(m_script.writers.size());
            return S_OK;
        });
    }
    // The pointer checks come first, then the state, then the index. An out-of-range index on an
    // ungathered object therefore reports VSS_E_BAD_STATE. The metadata shares ownership of this
    // object's script.
    HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT iWriter, VSS_ID* pidInstance,
                                                IVssExamineWriterMetadata** ppMetadata) override {
        if (ppMetadata) *ppMetadata = nullptr;
        return Run<HRESULT>(
            Enter(N("GetWriterMetadata"), iWriter, Ptr(pidInstance), Ptr(ppMetadata)), Api::Com,
            [&] {
                if (pidInstance == nullptr || ppMetadata == nullptr) return E_INVALIDARG;
                if (!m_bGathered || m_bMetadataFreed) return VSS_E_BAD_STATE;
                if (iWriter >= m_script.writers.size()) return E_INVALIDARG;
                *pidInstance = m_script.writers[iWriter].instanceId;
                *ppMetadata = new WriterMetadata(
                    std::shared_ptr<const ScriptedWriter>(m_pScripted, &m_script.writers[iWriter]));
                return S_OK;
            });
    }
    HRESULT STDMETHODCALLTYPE FreeWriterMetadata() override {
        return Run<HRESULT>(Enter(N("FreeWriterMetadata")), Api::Com, [&] {
            if (!m_bGathered) return VSS_E_BAD_STATE;
            m_bMetadataFreed = true;
            return S_OK;
        });
    }
    // Allowed after a successful gather and until PrepareForBackup succeeds. The type ct is not
    // compared. Adding "registry" after "Registry" for the same writer gives
    // VSS_E_OBJECT_ALREADY_EXISTS, because names match in any case.
    HRESULT STDMETHODCALLTYPE AddComponent(VSS_ID instanceId, VSS_ID writerId,
                                           VSS_COMPONENT_TYPE ct, LPCWSTR wszLogicalPath,
                                           LPCWSTR wszComponentName) override {
        return Run<HRESULT>(
            Enter(N("AddComponent"), instanceId, writerId, ct, wszLogicalPath, wszComponentName),
            Api::Com, [&] {
                if (wszComponentName == nullptr) return E_INVALIDARG;
                if (!m_bGathered || m_bPrepared) return VSS_E_BAD_STATE;
                const std::optional<uint32_t> number =
                    m_pScripted->Find(instanceId, writerId, wszLogicalPath, wszComponentName);
                if (!number) return VSS_E_OBJECT_NOT_FOUND;
                if (m_added[*number]) return VSS_E_OBJECT_ALREADY_EXISTS;
                m_added[*number] = true;
                return S_OK;
            });
    }
    // Needs initialisation and SetBackupState. Neither a gather nor any added component is
    // required.
    HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** ppAsync) override {
        return StartAsync(
            "PrepareForBackup", ppAsync, [&] { return m_bInitialized && m_bBackupStateSet; },
            [&] { m_bPrepared = true; });
    }
    HRESULT STDMETHODCALLTYPE AbortBackup() override {
        return Run<HRESULT>(Enter(N("AbortBackup")), Api::Com, [&] {
            if (!m_bInitialized) return VSS_E_BAD_STATE;
            m_bAborted = true;
            return S_OK;
        });
    }
    // A new set is refused while an earlier one is open and not yet snapshotted. Starting a new
    // set drops the earlier snapshots, so their properties can no longer be found. The new
    // identifier is also published for LastSnapshotSetId.
    HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* pSnapshotSetId) override {
        return Run<HRESULT>(Enter(N("StartSnapshotSet"), Ptr(pSnapshotSetId)), Api::Com, [&] {
            if (pSnapshotSetId == nullptr) return E_INVALIDARG;
            if (!m_bInitialized) return VSS_E_BAD_STATE;
            if (m_setId && !m_bSnapshotDone) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
            m_setId = NewGuid(1);
            m_snapshots.clear();
            m_bSnapshotDone = false;
            *pSnapshotSetId = *m_setId;
            VssState& state = V();
            std::lock_guard<std::mutex> lock(state.mutex);
            state.lastSetId = *m_setId;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId,
                                               VSS_ID* pidSnapshot) override {
        return Run<HRESULT>(
            Enter(N("AddToSnapshotSet"), pwszVolumeName, ProviderId, Ptr(pidSnapshot)), Api::Com,
            [&] {
                if (pwszVolumeName == nullptr || pidSnapshot == nullptr) return E_INVALIDARG;
                if (!m_setId || m_bSnapshotDone) return VSS_E_BAD_STATE;
                // A volume is named with its trailing backslash ("C:\", a mount folder, a
                // volume GUID path); without it no volume answers.
                std::u16string volume = pwszVolumeName;
                if (volume.empty() || volume.back() != u'\\') return VSS_E_OBJECT_NOT_FOUND;
                // A volume already in the set is refused in any case, so "c:\" after "C:\" gives
                // VSS_E_OBJECT_ALREADY_EXISTS.
                for (const Snapshot& snapshot : m_snapshots)
                    if (EqualNoCase(snapshot.volume, volume)) return VSS_E_OBJECT_ALREADY_EXISTS;
                Snapshot snapshot{NewGuid(2), volume, {}};
                m_snapshots.push_back(snapshot);
                *pidSnapshot = snapshot.id;
                VssState& state = V();
                std::lock_guard<std::mutex> lock(state.mutex);
                state.lastSnapshotId = snapshot.id;
                return S_OK;
            });
    }
    // Needs an open set with at least one volume, a successful PrepareForBackup and no snapshot
    // yet. A failed scripted status leaves the set open for another try.
    HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** ppAsync) override {
        return StartAsync(
            "DoSnapshotSet", ppAsync,
            [&] { return m_setId && !m_snapshots.empty() && m_bPrepared && !m_bSnapshotDone; },
            [&] { m_bSnapshotDone = true; });
    }
    // Checks only that the snapshot was taken, so it may be called more than once.
    HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync** ppAsync) override {
        return StartAsync(
            "BackupComplete", ppAsync, [&] { return m_bSnapshotDone; }, [] {});
    }
    // The component must match the script and must have been added before. bSucceded is not kept.
    HRESULT STDMETHODCALLTYPE SetBackupSucceeded(VSS_ID instanceId, VSS_ID writerId,
                                                 VSS_COMPONENT_TYPE ct, LPCWSTR wszLogicalPath,
                                                 LPCWSTR wszComponentName,
                                                 bool bSucceded) override {
        return Run<HRESULT>(Enter(N("SetBackupSucceeded"), instanceId, writerId, ct, wszLogicalPath,
                                  wszComponentName, bSucceded),
                            Api::Com, [&] {
                                if (wszComponentName == nullptr) return E_INVALIDARG;
                                if (!m_bSnapshotDone) return VSS_E_BAD_STATE;
                                const std::optional<uint32_t> number = m_pScripted->Find(
                                    instanceId, writerId, wszLogicalPath, wszComponentName);
                                return number && m_added[*number] ? S_OK : VSS_E_OBJECT_NOT_FOUND;
                            });
    }
    // Snapshots are found only once DoSnapshotSet has succeeded. Every string is allocated with
    // CoTaskString and is released by VssFreeSnapshotPropertiesInternal. The exposed name is set
    // only after ExposeSnapshot.
    HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId,
                                                    VSS_SNAPSHOT_PROP* pProp) override {
        return Run<HRESULT>(
            Enter(N("GetSnapshotProperties"), SnapshotId, Ptr(pProp)), Api::Com, [&] {
                if (pProp == nullptr) return E_INVALIDARG;
                const Snapshot* snapshot = FindSnapshot(SnapshotId);
                if (snapshot == nullptr) return VSS_E_OBJECT_NOT_FOUND;
                VSS_SNAPSHOT_PROP prop{};
                prop.m_SnapshotId = snapshot->id;
                prop.m_SnapshotSetId = *m_setId;
                prop.m_lSnapshotsCount = static_cast<LONG>(m_snapshots.size());
                // The lookup uses the upper-cased volume, so a key in volumeDevices matches only
                // when written in upper case, such as "C:\". Any other volume gets deviceName.
                auto itDevice = m_script.volumeDevices.find(UpperVolume(snapshot->volume));
                prop.m_pwszSnapshotDeviceObject =
                    CoTaskString(itDevice != m_script.volumeDevices.end() ? itDevice->second
                                                                          : m_script.deviceName);
                prop.m_pwszOriginalVolumeName = CoTaskString(snapshot->volume);
                prop.m_pwszOriginatingMachine = CoTaskString(u"winsim");
                prop.m_pwszServiceMachine = CoTaskString(u"winsim");
                if (!snapshot->exposedName.empty())
                    prop.m_pwszExposedName = CoTaskString(snapshot->exposedName);
                prop.m_ProviderId = VSS_ID{
                    0xB5946137, 0x7B9F, 0x4925, {0xAF, 0x80, 0x51, 0xAB, 0xD6, 0x0B, 0x20, 0xD5}};
                prop.m_lSnapshotAttributes = 0;
                prop.m_tsCreationTimestamp = 0;
                prop.m_eStatus = VSS_SS_CREATED;
                *pProp = prop;
                return S_OK;
            });
    }
    // At least one exposure attribute must be set, and wszPathFromRoot is not used. A non-empty
    // wszExpose is kept as the name; otherwise the script's exposedName is used. The stored name
    // also appears in later GetSnapshotProperties calls.
    HRESULT STDMETHODCALLTYPE ExposeSnapshot(VSS_ID SnapshotId, VSS_PWSZ wszPathFromRoot,
                                             LONG lAttributes, VSS_PWSZ wszExpose,
                                             VSS_PWSZ* pwszExposed) override {
        if (pwszExposed) *pwszExposed = nullptr;
        return Run<HRESULT>(Enter(N("ExposeSnapshot"), SnapshotId, wszPathFromRoot, lAttributes,
                                  wszExpose, Ptr(pwszExposed)),
                            Api::Com, [&] {
                                if (pwszExposed == nullptr) return E_INVALIDARG;
                                if ((lAttributes & (VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY |
                                                    VSS_VOLSNAP_ATTR_EXPOSED_REMOTELY)) == 0)
                                    return E_INVALIDARG;
                                Snapshot* snapshot = FindSnapshot(SnapshotId);
                                if (snapshot == nullptr) return VSS_E_OBJECT_NOT_FOUND;
                                snapshot->exposedName = wszExpose && *wszExpose
                                                            ? std::u16string(wszExpose)
                                                            : m_script.exposedName;
                                *pwszExposed = CoTaskString(snapshot->exposedName);
                                return S_OK;
                            });
    }

private:
    struct Snapshot {
        VSS_ID id;
        std::u16string volume;
        std::u16string exposedName;
    };

    static std::u16string UpperVolume(std::u16string volume) {
        for (char16_t& ch : volume) ch = Upper(ch);
        return volume;
    }
    // Builds the full method name in m_strName and returns its buffer, which the next call to N on
    // this object overwrites.
    const char* N(const char* pszMethod) {
        m_strName = "IVssBackupComponents::";
        m_strName += pszMethod;
        return m_strName.c_str();
    }
    // A method missing from asyncStatus finishes with VSS_S_ASYNC_FINISHED.
    HRESULT Status(const std::string& method) const {
        auto it = m_script.asyncStatus.find(method);
        return it == m_script.asyncStatus.end() ? VSS_S_ASYNC_FINISHED : it->second;
    }
    // An asynchronous operation: the call fails by itself only for a missing IVssAsync pointer
    // or a state that is not ready(); otherwise the operation is handed out already over, with
    // the status the script chose, and succeeded() moves the state on when that is a success.
    template <class TReady, class TSucceeded>
    HRESULT StartAsync(const char* pszMethod, IVssAsync** ppAsync, TReady&& ready,
                       TSucceeded&& succeeded) {
        if (ppAsync) *ppAsync = nullptr;
        return Run<HRESULT>(Enter(N(pszMethod), Ptr(ppAsync)), Api::Com, [&] {
            if (ppAsync == nullptr) return E_INVALIDARG;
            // State is checked before the status, so a bad state fails the call itself and hands
            // out no IVssAsync.
            if (!ready()) return VSS_E_BAD_STATE;
            HRESULT hrStatus = Status(pszMethod);
            // A failing scripted status leaves the state unchanged, yet the call still returns
            // S_OK; the failure shows only through the Async's QueryStatus.
            if (SUCCEEDED(hrStatus)) succeeded();
            auto itDelay = m_script.asyncDelayMs.find(pszMethod);
            *ppAsync =
                new Async(hrStatus, itDelay != m_script.asyncDelayMs.end() ? itDelay->second : 0);
            return S_OK;
        });
    }
    // Returns nullptr until the set has been snapshotted, whatever the identifier.
    Snapshot* FindSnapshot(const VSS_ID& id) {
        if (!m_bSnapshotDone) return nullptr;
        for (Snapshot& snapshot : m_snapshots)
            if (snapshot.id == id) return &snapshot;
        return nullptr;
    }

    // The script as it was when the object was made (SetVss later makes a new one).
    std::shared_ptr<const ScriptedVss> m_pScripted;
    const VssScript& m_script;
    std::string m_strName;
    bool m_bInitialized = false;
    bool m_bBackupStateSet = false;
    bool m_bGathered = false;
    bool m_bMetadataFreed = false;
    bool m_bPrepared = false;
    bool m_bAborted = false;
    bool m_bSnapshotDone = false;
    std::optional<VSS_ID> m_setId;
    std::vector<Snapshot> m_snapshots;
    std::vector<bool> m_added;  // by the scripted components' numbers
};

// Builds the default script's identifiers; only data1 and data3 differ between them.
VSS_ID Id(uint32_t data1, uint16_t data3) {
    return VSS_ID{data1, 0x7A11, data3, {0x9C, 0x3E, 0x51, 0x0D, 0x00, 0x00, 0x00, 0x01}};
}

}  // namespace

// Restores the default script and clears the published identifiers and the CoUninitialize count.
// nextGuid is kept. securityEpoch is also kept, but it is compared with Epoch(), so it blocks only
// within its own epoch.
void ResetCom() {
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.script = std::make_shared<ScriptedVss>(DefaultVss());
    state.lastSetId = GUID_NULL;
    state.lastSnapshotId = GUID_NULL;
    state.coUninitializeCalls = 0;
}

}  // namespace detail

using namespace detail;

// The fourth writer's two components share one logical path, so Find has to tell them apart by
// name.
VssScript DefaultVss() {
    VssScript script;
    script.writers = {
        ScriptedWriter{
            Id(0x11000001, 0x4001),
            Id(0x22000001, 0x4001),
            u"System Writer",
            {ScriptedComponent{u"System Files", std::nullopt, VSS_CT_FILEGROUP},
             ScriptedComponent{u"Win32 Services Files", std::nullopt, VSS_CT_FILEGROUP}}},
        ScriptedWriter{Id(0x11000002, 0x4002),
                       Id(0x22000002, 0x4002),
                       u"Registry Writer",
                       {ScriptedComponent{u"Registry", std::nullopt, VSS_CT_FILEGROUP}}},
        ScriptedWriter{Id(0x11000003, 0x4003),
                       Id(0x22000003, 0x4003),
                       u"COM+ REGDB Writer",
                       {ScriptedComponent{u"COM+ REGDB", std::nullopt, VSS_CT_FILEGROUP}}},
        ScriptedWriter{Id(0x11000004, 0x4004),
                       Id(0x22000004, 0x4004),
                       u"Event Log Writer",
                       {ScriptedComponent{u"Current", u"Logs\\Daily", VSS_CT_FILEGROUP},
                        ScriptedComponent{u"Archive", u"Logs\\Daily", VSS_CT_DATABASE}}},
    };
    return script;
}

void SetVss(const VssScript& script) {
    // Made, and its index with it, before the lock is taken.
    std::shared_ptr<const ScriptedVss> scripted = std::make_shared<ScriptedVss>(script);
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The old script moves into scripted. That local was declared before the lock guard, so it is
    // destroyed after the mutex is released, and freeing the old script never happens under the
    // lock.
    state.script.swap(scripted);
}

VSS_ID LastSnapshotSetId() {
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.lastSetId;
}

VSS_ID LastSnapshotId() {
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.lastSnapshotId;
}

int ComInitDepth() { return ThreadApartment().depth; }

long CoUninitializeCalls() {
    VssState& state = V();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.coUninitializeCalls;
}

}  // namespace winsim

using namespace winsim;
using namespace winsim::detail;

extern "C" {

// The apartment-threaded bit chooses the apartment; without it the mode is multithreaded. The
// first call gives S_OK and nested calls give S_FALSE. A different mode while initialised gives
// RPC_E_CHANGED_MODE and leaves depth unchanged. For example, multithreaded twice then apartment
// gives S_OK, S_FALSE, RPC_E_CHANGED_MODE at depth 2.
HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    return Run<HRESULT>(Enter("CoInitializeEx", Ptr(pvReserved), dwCoInit), Api::Com, [&] {
        if (pvReserved != nullptr) return E_INVALIDARG;
        Apartment& apartment = ThreadApartment();
        int mode =
            (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
        if (apartment.depth > 0 && apartment.mode != mode) return RPC_E_CHANGED_MODE;
        HRESULT hr = apartment.depth == 0 ? S_OK : S_FALSE;
        apartment.mode = mode;
        ++apartment.depth;
        return hr;
    });
}

HRESULT STDAPICALLTYPE CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                            SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                                            void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                            void* pAuthList, DWORD dwCapabilities,
                                            void* pReserved3) {
    return Run<HRESULT>(
        Enter("CoInitializeSecurity", Ptr(pSecDesc), cAuthSvc, Ptr(asAuthSvc), Ptr(pReserved1),
              dwAuthnLevel, dwImpLevel, Ptr(pAuthList), dwCapabilities, Ptr(pReserved3)),
        Api::Com, [&] {
            // The calling thread must have initialised COM.
            if (ThreadApartment().depth == 0) return CO_E_NOTINITIALIZED;
            VssState& state = V();
            std::lock_guard<std::mutex> lock(state.mutex);
            // Once per process: the first caller's settings stay.
            if (state.securityEpoch == Epoch()) return RPC_E_TOO_LATE;
            state.securityEpoch = Epoch();
            return S_OK;
        });
}

// Every call is counted, even one with no matching CoInitializeEx. depth never goes below zero,
// and the mode is cleared when it reaches zero.
void STDAPICALLTYPE CoUninitialize(void) {
    Run<void>(Enter("CoUninitialize"), Api::Com, [] {
        {
            VssState& state = V();
            std::lock_guard<std::mutex> lock(state.mutex);
            ++state.coUninitializeCalls;
        }
        Apartment& apartment = ThreadApartment();
        if (apartment.depth > 0 && --apartment.depth == 0) apartment.mode = -1;
    });
}

// Needs COM on this thread. The new object holds one reference for the caller and keeps the script
// that is current at this moment.
HRESULT STDAPICALLTYPE CreateVssBackupComponentsInternal(IVssBackupComponents** ppBackup) {
    if (ppBackup) *ppBackup = nullptr;
    return Run<HRESULT>(Enter("CreateVssBackupComponentsInternal", Ptr(ppBackup)), Api::Com, [&] {
        if (ppBackup == nullptr) return E_INVALIDARG;
        if (ThreadApartment().depth == 0) return CO_E_NOTINITIALIZED;
        *ppBackup = new BackupComponents;
        return S_OK;
    });
}

void STDAPICALLTYPE VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* pProp) {
    Run<void>(Enter("VssFreeSnapshotPropertiesInternal", Ptr(pProp)), Api::Com, [&] {
        if (pProp == nullptr) return;
        for (VSS_PWSZ* ppsz : {&pProp->m_pwszSnapshotDeviceObject, &pProp->m_pwszOriginalVolumeName,
                               &pProp->m_pwszOriginatingMachine, &pProp->m_pwszServiceMachine,
                               &pProp->m_pwszExposedName, &pProp->m_pwszExposedPath}) {
            // A string is freed only while Allocations still lists it, so a second free or a
            // foreign pointer is skipped. Every field is nulled either way.
            if (*ppsz && Allocations().Remove(*ppsz)) std::free(*ppsz);
            *ppsz = nullptr;
        }
    });
}

}  // extern "C"
