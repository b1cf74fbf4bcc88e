// The test kit's scripted vssapi.dll: under Wine, whose own VSS answers E_NOTIMPL, it stands in
// for the system's. It implements the requester interfaces by deriving from the platform
// headers' declarations, so the tables of virtual functions are the real ones, plays the
// scenario named by QX_VSS_SCENARIO and appends every call with its arguments to the record named
// by QX_VSS_RECORD. Both formats are described in docs/host-testing.md (version 1), and a host's
// tests rely on them: change them only as that guide promises.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Scenario.h"

using qxwine::Scenario;

namespace {

// ---- Record ----------------------------------------------------------------------------------

// A variable of the process's environment, as UTF-16 (file names may hold any character).
std::wstring EnvText(const wchar_t* name) {
    // GetEnvironmentVariableW returns 0 when the variable is absent, and a size larger than the
    // buffer when the value does not fit. Both cases give an empty string, which the callers take
    // as "not set".
    wchar_t value[1024];
    DWORD chars = GetEnvironmentVariableW(name, value, 1024);
    return chars > 0 && chars < 1024 ? std::wstring(value, chars) : std::wstring();
}

// Copies each wchar_t into a char16_t, which keeps the text as is because wchar_t is 16 bits on
// Windows, then encodes the result as UTF-8.
std::string Narrow(const std::wstring& text) {
    return qxwine::Utf16To8(std::u16string(text.begin(), text.end()));
}

// One lock for every process that writes the record (the host, the 64-bit agent): appends from
// several processes are not whole under Wine without one.
HANDLE RecordLock() {
    // Created on the first call in each process; in any later process, CreateMutexW with the same
    // name opens the existing mutex, so all of them wait on one lock. It is NULL when creation
    // fails, and lines are then written without the lock.
    static HANDLE lock = CreateMutexW(NULL, FALSE, L"Quorel test kit record");
    return lock;
}

// The newline is added here so that each line reaches the file in a single WriteFile call.
void WriteLine(HANDLE file, const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
}

// Adds one line to the file named by QX_VSS_RECORD, or nothing when that variable is unset. Every
// path out restores the caller's last-error code through keep's destructor.
void AppendRecord(const std::string& line) {
    // The caller's last-error code is its own: opening an existing file would set it to 183.
    struct KeepLastError {
        // Saved when keep is built, before any call below can change the last-error code.
        DWORD code = GetLastError();
        ~KeepLastError() { SetLastError(code); }
    } keep;
    const std::wstring path = EnvText(L"QX_VSS_RECORD");
    if (path.empty()) return;
    HANDLE lock = RecordLock();
    // The wait lasts at most 10 seconds, and the line is written whatever the wait returned, so a
    // stuck holder can delay a call but never stop it.
    if (lock != NULL) WaitForSingleObject(lock, 10000);  // abandoned by a killed process: ours
    // Opened per line: the record survives a caller that crashes or never unloads us.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    // When the file cannot be opened, the line is dropped and the recorded call carries on
    // unaffected.
    if (file != INVALID_HANDLE_VALUE) {
        // Each process begins with a note of the format's version and its own pointer size.
        static bool begun = false;
        // begun is per process and is set only once a file has opened, so this header comes before
        // that process's first written line. A 32-bit host and a 64-bit agent therefore each write
        // their own header, one with bits=32 and one with bits=64.
        if (!begun) {
            begun = true;
            WriteLine(file, "=record\tversion=" + std::to_string(qxwine::kRecordVersion) +
                                "\tbits=" + std::to_string(sizeof(void*) * 8));
        }
        WriteLine(file, line);
        // The file is closed after each line and before the lock is released, so the next process
        // to append finds every earlier byte in place.
        CloseHandle(file);
    }
    if (lock != NULL) ReleaseMutex(lock);
}

std::string Text(LPCWSTR text) {
    // A NULL string is written as the word NULL, so a test can tell it apart from an empty string.
    if (text == NULL) return "NULL";
    return qxwine::Utf16To8(reinterpret_cast<const char16_t*>(text));
}
std::string Text(const GUID& guid) {
    qxwine::Guid g{};
    // Stops the build if the two types differ in size, because the bytes are copied straight
    // across.
    static_assert(sizeof g == sizeof guid, "GUID layout");
    std::memcpy(&g, &guid, sizeof g);
    return qxwine::FormatGuid(g);
}
std::string Text(bool value) { return value ? "true" : "false"; }
std::string Text(long long value) { return std::to_string(value); }
// Addresses as winsim records them; a test compares them only as null or not.
std::string Ptr(const void* p) {
    // Only null is spelled out; any other address is written in hexadecimal, such as 0x1A2B.
    if (p == NULL) return "NULL";
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

// Each record line is the call's name followed by its arguments, separated by tabs; a Wait for
// 5000 ms, for example, is IVssAsync::Wait, a tab, then 5000.
void Record(const std::string& name, const std::vector<std::string>& args = {}) {
    AppendRecord(qxwine::RecordLine(name, args));
}

// ---- Scenario and forced results ---------------------------------------------------------------

bool ReadFileText(const std::wstring& path, std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    // Reads 4 KB at a time until ReadFile reports zero bytes at the end of the file. ok is false
    // only when a read fails, and whatever was read before that stays in text.
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, NULL) != FALSE) && got > 0)
        text.append(buffer, got);
    CloseHandle(file);
    return ok;
}

// The scenario is loaded once per process, on the first call that needs it. loaded is set first,
// so a missing or refused file is reported once and never read again.
Scenario& TheScenario() {
    static Scenario scenario;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        std::wstring path = EnvText(L"QX_VSS_SCENARIO");
        if (!path.empty()) {
            std::string text, error;
            if (!ReadFileText(path, text)) {
                error = "cannot read " + Narrow(path);
            } else if (!qxwine::ParseScenario(text, scenario, error)) {
                scenario = Scenario();  // none of a refused scenario is played
            }
            // The error is written with Record, which only appends and never asks for the
            // scenario, so reporting the error cannot loop back into this function.
            if (!error.empty()) Record("=scenario-error", {error});
        }
    }
    return scenario;
}

// Counts each call by name for the whole process and across all objects, so the second
// IVssAsync::Wait on any CAsync is count 2.
std::map<std::string, unsigned>& CallCounts() {
    static std::map<std::string, unsigned> counts;
    return counts;
}

// What a call answers: the scenario's forced result for this call, if any.
struct Outcome {
    bool forced = false;
    // True by default, so an unforced call does its work; Take changes it only when a force
    // matches.
    bool doWork = true;
    HRESULT hr = S_OK;
};

// The count is raised before the forces are checked, so the first call is count 1. With nth=2 and
// always, call 1 is left alone and calls 2, 3 and onward answer with the result; without always,
// only call 2 does. With no matching force, the outcome stays unforced with doWork true, so the
// call does its normal work and returns S_OK.
Outcome Take(const std::string& call) {
    unsigned count = ++CallCounts()[call];
    Outcome outcome;
    for (const qxwine::ScenarioForce& force : TheScenario().forces) {
        if (force.call != call) continue;
        if (count == force.nth || (force.always && count > force.nth)) {
            outcome.forced = true;
            // A forced call skips its normal work unless its force line said dowork. A later
            // matching force line overrides an earlier one.
            outcome.doWork = force.doWork;
            // The 64-bit number is narrowed to HRESULT's 32 bits, so a failure code can be written
            // as its eight hexadecimal digits instead of as a negative decimal.
            outcome.hr = static_cast<HRESULT>(force.result);
        }
    }
    return outcome;
}

// A byte copy; qxwine::Guid has the same layout as GUID.
GUID ToGuid(const qxwine::Guid& g) {
    GUID guid;
    std::memcpy(&guid, &g, sizeof guid);
    return guid;
}

// ---- What the caller holds ---------------------------------------------------------------------

long g_liveObjects = 0;       // COM objects with references
// These counters change only in this file. DllMain writes them at unload, so a test can see what
// the caller never gave back.
long g_liveInfos = 0;         // VSS_COMPONENTINFO not given back with FreeComponentInfo
long g_liveProperties = 0;    // snapshot properties not freed with VssFreeSnapshotProperties
long g_liveExposedNames = 0;  // exposed names handed out (the caller may keep them)

LPWSTR CoTaskCopy(const std::u16string& text) {
    // The byte count includes the terminator, so 3 characters take 8 bytes. memcpy copies the
    // terminating zero from c_str() along with the text.
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    LPWSTR copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy != NULL) std::memcpy(copy, text.c_str(), bytes);
    return copy;
}

// A length-counted copy, so the BSTR holds exactly the characters of text.
BSTR BstrCopy(const std::u16string& text) {
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.c_str()),
                             static_cast<UINT>(text.size()));
}

// Reference counting shared by the four interfaces.
template <class Interface>
class CCounted : public Interface {
public:
    // Each object counts as live from construction until its last Release. m_refs starts at 1, so
    // the creator hands the new object out without calling AddRef.
    CCounted(const char* name) : m_name(name) { ++g_liveObjects; }
    virtual ~CCounted() {}

    // The call is recorded before ppv is checked, so even a NULL ppv leaves a line. Only IUnknown
    // and the interface this object derives from are answered, and the returned pointer carries a
    // new reference.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        Record(m_name + "::QueryInterface", {Text(riid), Ptr(ppv)});
        if (ppv == NULL) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        Record(m_name + "::AddRef");
        return static_cast<ULONG>(++m_refs);
    }
    // The object deletes itself when the count reaches 0. A Release that takes the count below 0
    // reports 0 rather than a wrapped-around ULONG.
    ULONG STDMETHODCALLTYPE Release() override {
        Record(m_name + "::Release");
        long refs = --m_refs;
        if (refs == 0) {
            --g_liveObjects;
            delete this;
        }
        return static_cast<ULONG>(refs < 0 ? 0 : refs);
    }

protected:
    // Records the method with the interface's prefix, so a test can see which unsupported call the
    // host made.
    HRESULT Unimplemented(const char* method) {
        Record(m_name + "::" + method);
        return E_NOTIMPL;
    }
    // The interface name used as the prefix of each recorded call, such as IVssAsync.
    std::string m_name;
    long m_refs = 1;
};

// ---- IVssAsync ---------------------------------------------------------------------------------

class CAsync : public CCounted<IVssAsync> {
public:
    // method is the IVssBackupComponents method that handed this object out, without its prefix.
    // It selects the scenario's async and delay entries.
    explicit CAsync(const std::string& method) : CCounted("IVssAsync"), m_method(method) {}

    HRESULT STDMETHODCALLTYPE Cancel() override { return Unimplemented("Cancel"); }
    HRESULT STDMETHODCALLTYPE Wait(DWORD dwMilliseconds) override {
        Record("IVssAsync::Wait", {Text(static_cast<long long>(dwMilliseconds))});
        // Take uses the plain IVssAsync::Wait name, so a force on Wait counts the Waits of every
        // CAsync together, whichever method handed them out.
        Outcome o = Take("IVssAsync::Wait");
        // The step takes its time (a writer completing a backup, say) before it is done.
        const auto& delays = TheScenario().asyncDelayMs;
        auto it = delays.find(m_method);
        // The scenario's delay is slept in full whatever timeout the caller passed. A Wait forced
        // without dowork returns at once.
        if (o.doWork && it != delays.end()) Sleep(it->second);
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* pHrResult, INT* pReserved) override {
        Record("IVssAsync::QueryStatus", {Ptr(pHrResult), Ptr(pReserved)});
        Outcome o = Take("IVssAsync::QueryStatus");
        // With no async item for the method, QueryStatus reports VSS_S_ASYNC_FINISHED, so by
        // default every step has finished.
        if (o.doWork && pHrResult != NULL) {
            const auto& statuses = TheScenario().asyncStatus;
            auto it = statuses.find(m_method);
            *pHrResult = it != statuses.end() ? it->second : VSS_S_ASYNC_FINISHED;
        }
        return o.forced ? o.hr : S_OK;
    }

private:
    std::string m_method;
};

// ---- IVssWMComponent ---------------------------------------------------------------------------

class CComponent : public CCounted<IVssWMComponent> {
public:
    explicit CComponent(const qxwine::ScenarioComponent& component)
        : CCounted("IVssWMComponent"), m_component(component) {}

    HRESULT STDMETHODCALLTYPE GetComponentInfo(PVSSCOMPONENTINFO* ppInfo) override {
        Record("IVssWMComponent::GetComponentInfo", {Ptr(ppInfo)});
        Outcome o = Take("IVssWMComponent::GetComponentInfo");
        // Nothing is allocated when ppInfo is NULL or the call is forced without dowork. Each info
        // handed out is counted until FreeComponentInfo.
        if (o.doWork && ppInfo != NULL) {
            VSS_COMPONENTINFO* info = new VSS_COMPONENTINFO();
            info->type = static_cast<VSS_COMPONENT_TYPE>(m_component.type);
            info->bstrLogicalPath =
                m_component.hasLogicalPath ? BstrCopy(m_component.logicalPath) : NULL;
            info->bstrComponentName = BstrCopy(m_component.name);
            info->bSelectable = 1;
            *ppInfo = info;
            ++g_liveInfos;
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreeComponentInfo(PVSSCOMPONENTINFO pInfo) override {
        Record("IVssWMComponent::FreeComponentInfo", {Ptr(pInfo)});
        if (pInfo != NULL) {
            // SysFreeString accepts NULL, which is the logical path of a component given as
            // <null>.
            SysFreeString(pInfo->bstrLogicalPath);
            SysFreeString(pInfo->bstrComponentName);
            delete pInfo;
            // Only a non-NULL info lowers the count, matching GetComponentInfo, which counts only
            // what it allocates.
            --g_liveInfos;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFile(UINT, IVssWMFiledesc**) override {
        return Unimplemented("GetFile");
    }
    HRESULT STDMETHODCALLTYPE GetDatabaseFile(UINT, IVssWMFiledesc**) override {
        return Unimplemented("GetDatabaseFile");
    }
    HRESULT STDMETHODCALLTYPE GetDatabaseLogFile(UINT, IVssWMFiledesc**) override {
        return Unimplemented("GetDatabaseLogFile");
    }
    HRESULT STDMETHODCALLTYPE GetDependency(UINT, IVssWMDependency**) override {
        return Unimplemented("GetDependency");
    }

private:
    qxwine::ScenarioComponent m_component;
};

// ---- IVssExamineWriterMetadata -----------------------------------------------------------------

class CWriterMetadata : public CCounted<IVssExamineWriterMetadata> {
public:
    // Holds its own copy of the writer, independent of any later change to the scenario.
    explicit CWriterMetadata(const qxwine::ScenarioWriter& writer)
        : CCounted("IVssExamineWriterMetadata"), m_writer(writer) {}

    HRESULT STDMETHODCALLTYPE GetIdentity(VSS_ID* pidInstance, VSS_ID* pidWriter,
                                          BSTR* pbstrWriterName, VSS_USAGE_TYPE* pUsage,
                                          VSS_SOURCE_TYPE* pSource) override {
        Record("IVssExamineWriterMetadata::GetIdentity",
               {Ptr(pidInstance), Ptr(pidWriter), Ptr(pbstrWriterName), Ptr(pUsage), Ptr(pSource)});
        Outcome o = Take("IVssExamineWriterMetadata::GetIdentity");
        if (o.doWork) {
            if (pidInstance) *pidInstance = ToGuid(m_writer.instanceId);
            if (pidWriter) *pidWriter = ToGuid(m_writer.writerId);
            if (pbstrWriterName) *pbstrWriterName = BstrCopy(m_writer.name);
            // Usage and source are the same for every writer; the scenario sets only the ids and
            // the name.
            if (pUsage) *pUsage = VSS_UT_USERDATA;
            if (pSource) *pSource = VSS_ST_OTHER;
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetFileCounts(UINT* pcIncludeFiles, UINT* pcExcludeFiles,
                                            UINT* pcComponents) override {
        Record("IVssExamineWriterMetadata::GetFileCounts",
               {Ptr(pcIncludeFiles), Ptr(pcExcludeFiles), Ptr(pcComponents)});
        Outcome o = Take("IVssExamineWriterMetadata::GetFileCounts");
        if (o.doWork) {
            // Writers here have no include or exclude files; only the component count comes from
            // the scenario.
            if (pcIncludeFiles) *pcIncludeFiles = 0;
            if (pcExcludeFiles) *pcExcludeFiles = 0;
            if (pcComponents) *pcComponents = static_cast<UINT>(m_writer.components.size());
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetComponent(UINT iComponent,
                                           IVssWMComponent** ppComponent) override {
        Record("IVssExamineWriterMetadata::GetComponent",
               {Text((long long)iComponent), Ptr(ppComponent)});
        Outcome o = Take("IVssExamineWriterMetadata::GetComponent");
        if (o.doWork && ppComponent != NULL) {
            // An out-of-range index is refused before the forced result applies, so even a call
            // forced with dowork returns E_INVALIDARG. With a NULL ppComponent, the index is not
            // checked.
            if (iComponent >= m_writer.components.size()) return E_INVALIDARG;
            *ppComponent = new CComponent(m_writer.components[iComponent]);
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIncludeFile(UINT, IVssWMFiledesc**) override {
        return Unimplemented("GetIncludeFile");
    }
    HRESULT STDMETHODCALLTYPE GetExcludeFile(UINT, IVssWMFiledesc**) override {
        return Unimplemented("GetExcludeFile");
    }
    HRESULT STDMETHODCALLTYPE GetRestoreMethod(VSS_RESTOREMETHOD_ENUM*, BSTR*, BSTR*,
                                               VSS_WRITERRESTORE_ENUM*, boolean*, UINT*) override {
        return Unimplemented("GetRestoreMethod");
    }
    HRESULT STDMETHODCALLTYPE GetAlternateLocationMapping(UINT, IVssWMFiledesc**) override {
        return Unimplemented("GetAlternateLocationMapping");
    }
    HRESULT STDMETHODCALLTYPE GetBackupSchema(DWORD*) override {
        return Unimplemented("GetBackupSchema");
    }
    HRESULT STDMETHODCALLTYPE GetDocument(IXMLDOMDocument**) override {
        return Unimplemented("GetDocument");
    }
    HRESULT STDMETHODCALLTYPE SaveAsXML(BSTR*) override { return Unimplemented("SaveAsXML"); }
    HRESULT STDMETHODCALLTYPE LoadFromXML(BSTR) override { return Unimplemented("LoadFromXML"); }

private:
    qxwine::ScenarioWriter m_writer;
};

// ---- IVssBackupComponents ----------------------------------------------------------------------

#define QX_NOTIMPL(method, ...) \
    HRESULT STDMETHODCALLTYPE method(__VA_ARGS__) override { return Unimplemented(#method); }

// Records every method and answers from the scenario. It keeps the snapshot ids that
// AddToSnapshotSet handed out, so GetSnapshotProperties and ExposeSnapshot answer only for those.
class CBackupComponents : public CCounted<IVssBackupComponents> {
public:
    CBackupComponents() : CCounted("IVssBackupComponents") {}

    HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR bstrXML) override {
        return Simple("InitializeForBackup", {Text(bstrXML)});
    }
    HRESULT STDMETHODCALLTYPE SetBackupState(boolean bSelectComponents,
                                             boolean bBackupBootableSystemState,
                                             VSS_BACKUP_TYPE backupType,
                                             boolean bPartialFileSupport) override {
        // Booleans are recorded as true or false, and the backup type as its number.
        return Simple("SetBackupState",
                      {Text(bSelectComponents != 0), Text(bBackupBootableSystemState != 0),
                       Text((long long)backupType), Text(bPartialFileSupport != 0)});
    }
    HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync** pAsync) override {
        return Asynchronous("GatherWriterMetadata", pAsync);
    }
    HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT* pcWriters) override {
        Record("IVssBackupComponents::GetWriterMetadataCount", {Ptr(pcWriters)});
        Outcome o = Take("IVssBackupComponents::GetWriterMetadataCount");
        // The count is the size of the scenario's writer list, which is 0 when the scenario has no
        // writers.
        if (o.doWork && pcWriters != NULL)
            *pcWriters = static_cast<UINT>(TheScenario().writers.size());
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetWriterMetadata(UINT iWriter, VSS_ID* pidInstance,
                                                IVssExamineWriterMetadata** ppMetadata) override {
        Record("IVssBackupComponents::GetWriterMetadata",
               {Text((long long)iWriter), Ptr(pidInstance), Ptr(ppMetadata)});
        Outcome o = Take("IVssBackupComponents::GetWriterMetadata");
        if (o.doWork) {
            const auto& writers = TheScenario().writers;
            // Checked before any output is written, so an out-of-range index leaves both outputs
            // untouched. It answers E_INVALIDARG even when a dowork force applies.
            if (iWriter >= writers.size()) return E_INVALIDARG;
            if (pidInstance) *pidInstance = ToGuid(writers[iWriter].instanceId);
            // Each call makes a new metadata object holding the writer, and the caller owns its
            // one reference.
            if (ppMetadata) *ppMetadata = new CWriterMetadata(writers[iWriter]);
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreeWriterMetadata() override {
        // Metadata objects go away through their own Release, so this call only records itself and
        // frees nothing.
        return Simple("FreeWriterMetadata", {});
    }
    HRESULT STDMETHODCALLTYPE AddComponent(VSS_ID instanceId, VSS_ID writerId,
                                           VSS_COMPONENT_TYPE ct, LPCWSTR wszLogicalPath,
                                           LPCWSTR wszComponentName) override {
        return Simple("AddComponent", {Text(instanceId), Text(writerId), Text((long long)ct),
                                       Text(wszLogicalPath), Text(wszComponentName)});
    }
    HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync** ppAsync) override {
        return Asynchronous("PrepareForBackup", ppAsync);
    }
    HRESULT STDMETHODCALLTYPE SetBackupSucceeded(VSS_ID instanceId, VSS_ID writerId,
                                                 VSS_COMPONENT_TYPE ct, LPCWSTR wszLogicalPath,
                                                 LPCWSTR wszComponentName,
                                                 boolean bSucceded) override {
        return Simple("SetBackupSucceeded",
                      {Text(instanceId), Text(writerId), Text((long long)ct), Text(wszLogicalPath),
                       Text(wszComponentName), Text(bSucceded != 0)});
    }
    HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync** ppAsync) override {
        return Asynchronous("BackupComplete", ppAsync);
    }
    HRESULT STDMETHODCALLTYPE AbortBackup() override { return Simple("AbortBackup", {}); }
    HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID* pSnapshotSetId) override {
        Record("IVssBackupComponents::StartSnapshotSet", {Ptr(pSnapshotSetId)});
        Outcome o = Take("IVssBackupComponents::StartSnapshotSet");
        // Set ids and snapshot ids get different kind values in Data1, so they never collide.
        if (o.doWork && pSnapshotSetId != NULL) *pSnapshotSetId = NewId(0x5E7A0000);
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ pwszVolumeName, VSS_ID ProviderId,
                                               VSS_ID* pidSnapshot) override {
        Record("IVssBackupComponents::AddToSnapshotSet",
               {Text(pwszVolumeName), Text(ProviderId), Ptr(pidSnapshot)});
        Outcome o = Take("IVssBackupComponents::AddToSnapshotSet");
        if (o.doWork && pidSnapshot != NULL) {
            *pidSnapshot = NewId(0x5A900000);
            // The id and its volume are pushed together, so index i of m_snapshots and of
            // m_volumes always describes the same snapshot. A NULL volume is kept as an empty
            // string.
            m_snapshots.push_back(*pidSnapshot);
            m_volumes.push_back(pwszVolumeName != NULL ? pwszVolumeName : L"");
            // Noted apart from the calls, so a test can follow the id into later calls.
            Record("=handed-out", {"AddToSnapshotSet", Text(*pidSnapshot)});
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync** ppAsync) override {
        return Asynchronous("DoSnapshotSet", ppAsync);
    }
    HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID SnapshotId,
                                                    VSS_SNAPSHOT_PROP* pProp) override {
        Record("IVssBackupComponents::GetSnapshotProperties", {Text(SnapshotId), Ptr(pProp)});
        Outcome o = Take("IVssBackupComponents::GetSnapshotProperties");
        if (o.doWork) {
            // A snapshot id that AddToSnapshotSet never handed out is not found, as in VSS.
            if (!Known(SnapshotId)) return VSS_E_OBJECT_NOT_FOUND;
            if (pProp != NULL) {
                // Zeroing first leaves every other string NULL, so
                // VssFreeSnapshotPropertiesInternal has nothing but the device name to free.
                std::memset(pProp, 0, sizeof *pProp);
                pProp->m_SnapshotId = SnapshotId;
                pProp->m_lSnapshotsCount = 1;
                pProp->m_pwszSnapshotDeviceObject =
                    CoTaskCopy(qxwine::DeviceOf(TheScenario(), VolumeOf(SnapshotId)));
                pProp->m_eStatus = VSS_SS_CREATED;
                // Counted until VssFreeSnapshotPropertiesInternal frees a properties struct whose
                // device name is set.
                ++g_liveProperties;
            }
        }
        return o.forced ? o.hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE ExposeSnapshot(VSS_ID SnapshotId, VSS_PWSZ wszPathFromRoot,
                                             LONG lAttributes, VSS_PWSZ wszExpose,
                                             VSS_PWSZ* pwszExposed) override {
        Record("IVssBackupComponents::ExposeSnapshot",
               {Text(SnapshotId), Text(wszPathFromRoot), Text((long long)lAttributes),
                Text(wszExpose), Ptr(pwszExposed)});
        Outcome o = Take("IVssBackupComponents::ExposeSnapshot");
        if (o.doWork) {
            // The requested name in wszExpose is recorded but not used; every exposure returns the
            // scenario's exposed name.
            if (!Known(SnapshotId)) return VSS_E_OBJECT_NOT_FOUND;
            if (pwszExposed != NULL) {
                *pwszExposed = CoTaskCopy(TheScenario().exposedName);
                // This count is never lowered: the caller may keep or free the name, and nothing
                // here learns which.
                ++g_liveExposedNames;
            }
        }
        return o.forced ? o.hr : S_OK;
    }

    // Each QX_NOTIMPL line defines one override that only records its name and answers E_NOTIMPL.
    // The scenario's forces have no effect on these methods.
    QX_NOTIMPL(GetWriterComponentsCount, UINT*)
    QX_NOTIMPL(GetWriterComponents, UINT, IVssWriterComponentsExt**)
    QX_NOTIMPL(InitializeForRestore, BSTR)
    QX_NOTIMPL(SetRestoreState, VSS_RESTORE_TYPE)
    QX_NOTIMPL(GatherWriterStatus, IVssAsync**)
    QX_NOTIMPL(GetWriterStatusCount, UINT*)
    QX_NOTIMPL(FreeWriterStatus)
    QX_NOTIMPL(GetWriterStatus, UINT, VSS_ID*, VSS_ID*, BSTR*, VSS_WRITER_STATE*, HRESULT*)
    QX_NOTIMPL(SetBackupOptions, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR)
    QX_NOTIMPL(SetSelectedForRestore, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, boolean)
    QX_NOTIMPL(SetRestoreOptions, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR)
    QX_NOTIMPL(SetAdditionalRestores, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, boolean)
    QX_NOTIMPL(SetPreviousBackupStamp, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR)
    QX_NOTIMPL(SaveAsXML, BSTR*)
    QX_NOTIMPL(AddAlternativeLocationMapping, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR,
               LPCWSTR, boolean, LPCWSTR)
    QX_NOTIMPL(AddRestoreSubcomponent, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR,
               LPCWSTR, boolean)
    QX_NOTIMPL(SetFileRestoreStatus, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR,
               VSS_FILE_RESTORE_STATUS)
    QX_NOTIMPL(AddNewTarget, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR,
               boolean, LPCWSTR)
    QX_NOTIMPL(SetRangesFilePath, VSS_ID, VSS_COMPONENT_TYPE, LPCWSTR, LPCWSTR, UINT, LPCWSTR)
    QX_NOTIMPL(PreRestore, IVssAsync**)
    QX_NOTIMPL(PostRestore, IVssAsync**)
    QX_NOTIMPL(SetContext, LONG)
    QX_NOTIMPL(DeleteSnapshots, VSS_ID, VSS_OBJECT_TYPE, WINBOOL, LONG*, VSS_ID*)
    QX_NOTIMPL(ImportSnapshots, IVssAsync**)
    QX_NOTIMPL(BreakSnapshotSet, VSS_ID)
    QX_NOTIMPL(Query, VSS_ID, VSS_OBJECT_TYPE, VSS_OBJECT_TYPE, IVssEnumObject**)
    QX_NOTIMPL(IsVolumeSupported, VSS_ID, VSS_PWSZ, WINBOOL*)
    QX_NOTIMPL(DisableWriterClasses, const VSS_ID*, UINT)
    QX_NOTIMPL(EnableWriterClasses, const VSS_ID*, UINT)
    QX_NOTIMPL(DisableWriterInstances, const VSS_ID*, UINT)
    QX_NOTIMPL(RevertToSnapshot, VSS_ID, WINBOOL)
    QX_NOTIMPL(QueryRevertStatus, VSS_PWSZ, IVssAsync**)

private:
    // For methods with no outputs, the call is recorded and counted, then answered with S_OK
    // unless forced.
    HRESULT Simple(const char* method, const std::vector<std::string>& args) {
        std::string call = std::string("IVssBackupComponents::") + method;
        Record(call, args);
        Outcome o = Take(call);
        return o.forced ? o.hr : S_OK;
    }
    // Hands out an IVssAsync whose QueryStatus reports the scenario's status for the method.
    HRESULT Asynchronous(const char* method, IVssAsync** ppAsync) {
        std::string call = std::string("IVssBackupComponents::") + method;
        Record(call, {Ptr(ppAsync)});
        Outcome o = Take(call);
        // Each call hands out a new CAsync with its own reference. When forced without dowork,
        // *ppAsync is left as the caller had it.
        if (o.doWork && ppAsync != NULL) *ppAsync = new CAsync(method);
        return o.forced ? o.hr : S_OK;
    }
    // An identifier no other object of any process hands out, as VSS's are: the process's id
    // and a count of the process's identifiers are in it.
    static GUID NewId(uint32_t kind) {
        // One counter for the whole process, raised atomically so that concurrent calls never
        // share a number.
        static LONG s_nIds = 0;
        const LONG nId = InterlockedIncrement(&s_nIds);
        GUID id = {};
        id.Data1 = kind;
        // With process id 0x00012345, the third id gets Data2 0x2345, Data3 0x0001, Data4[6] 0x00
        // and Data4[7] 0x03. Only the low 16 bits of the count are kept.
        id.Data2 = static_cast<WORD>(GetCurrentProcessId());
        id.Data3 = static_cast<WORD>(GetCurrentProcessId() >> 16);
        id.Data4[6] = static_cast<BYTE>(nId >> 8);
        id.Data4[7] = static_cast<BYTE>(nId);
        return id;
    }
    // A linear search over the ids this object handed out, so an id from another CBackupComponents
    // is unknown here.
    bool Known(const GUID& id) const {
        for (const GUID& known : m_snapshots)
            if (IsEqualGUID(known, id)) return true;
        return false;
    }
    // The volume a snapshot was asked for (empty for an unknown id).
    std::u16string VolumeOf(const GUID& id) const {
        // Widens each wchar_t to char16_t, a plain copy where wchar_t is 16 bits.
        for (size_t i = 0; i < m_snapshots.size(); ++i)
            if (IsEqualGUID(m_snapshots[i], id))
                return std::u16string(m_volumes[i].begin(), m_volumes[i].end());
        return std::u16string();
    }

    std::vector<GUID> m_snapshots;
    std::vector<std::wstring> m_volumes;  // beside m_snapshots
};

}  // namespace

extern "C" {

// The call is recorded first, so the record shows it even when COM is not initialized or the
// result is forced.
HRESULT STDAPICALLTYPE CreateVssBackupComponentsInternal(IVssBackupComponents** ppBackup) {
    Record("CreateVssBackupComponentsInternal", {Ptr(ppBackup)});
    Outcome o = Take("CreateVssBackupComponentsInternal");
    if (o.doWork && ppBackup != NULL) {
        // VSS is a COM server: a thread outside COM cannot reach it, as on Windows.
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        // The apartment check runs only when the call does its work, so a result forced without
        // dowork is returned even on a thread outside COM.
        if (CoGetApartmentType(&type, &qualifier) == CO_E_NOTINITIALIZED)
            return CO_E_NOTINITIALIZED;
        *ppBackup = new CBackupComponents();
    }
    return o.forced ? o.hr : S_OK;
}

void APIENTRY VssFreeSnapshotPropertiesInternal(VSS_SNAPSHOT_PROP* pProp) {
    Record("VssFreeSnapshotPropertiesInternal", {Ptr(pProp)});
    if (pProp == NULL) return;
    // The counter falls only when the device name is set, which is the field GetSnapshotProperties
    // fills. Freeing the same struct twice lowers it once, because the strings are set to NULL
    // below.
    if (pProp->m_pwszSnapshotDeviceObject != NULL) --g_liveProperties;
    LPWSTR* texts[] = {&pProp->m_pwszSnapshotDeviceObject, &pProp->m_pwszOriginalVolumeName,
                       &pProp->m_pwszOriginatingMachine,   &pProp->m_pwszServiceMachine,
                       &pProp->m_pwszExposedName,          &pProp->m_pwszExposedPath};
    // CoTaskMemFree accepts NULL, so fields that were never set need no separate check.
    for (LPWSTR* text : texts) {
        CoTaskMemFree(*text);
        *text = NULL;
    }
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // At unload, the counters show what the caller still held. A caller that gave everything back
    // leaves com=0, infos=0 and properties=0, while exposed counts every name ever handed out.
    if (reason == DLL_PROCESS_DETACH) {
        AppendRecord("=live\tcom=" + std::to_string(g_liveObjects) +
                     "\tinfos=" + std::to_string(g_liveInfos) +
                     "\tproperties=" + std::to_string(g_liveProperties) +
                     "\texposed=" + std::to_string(g_liveExposedNames) +
                     "\tbits=" + std::to_string(sizeof(void*) * 8));
    }
    return TRUE;
}

}  // extern "C"
