// winsim's COM and VSS, and the control API that reaches them: forced results with their
// last-error codes, the call record, reference counting and the counters of what is held.
#include <functional>
#include <string>

#include "TestSupport.h"

namespace {

// An empty fixture: each test here gets only what WinsimTest sets up and tears down.
class ComTest : public WinsimTest {};

TEST_F(ComTest, AForcedFailureReachesTheCallerWithItsLastError) {
    // nth counts the matching calls made from this Force on, so the event named "first" is call 1
    // and succeeds, "second" is call 2 and fails, and "third" succeeds because the force has
    // already answered once.
    winsim::Force(
        {.call = "CreateEventW", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY, .nth = 2});
    HANDLE hFirst = CreateEventW(nullptr, TRUE, FALSE, u"first");
    EXPECT_NE(hFirst, nullptr);
    // Clearing the last error first means the check below can only pass if the forced call set
    // ERROR_NOT_ENOUGH_MEMORY itself.
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"second"), nullptr);  // the 2nd call from now
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // No open handle named "second" shows that the forced failure skipped the real CreateEventW
    // work instead of doing it and then reporting failure.
    EXPECT_EQ(winsim::OpenHandlesNamed(u"second"), 0);  // the work was not done
    HANDLE hThird = CreateEventW(nullptr, TRUE, FALSE, u"third");
    EXPECT_NE(hThird, nullptr);  // only once

    // With always set, the force answers every CreateFileW, which the loop checks three times;
    // result -1 is compared below as INVALID_HANDLE_VALUE.
    winsim::Force({.call = "CreateFileW",
                   .result = -1,
                   .lastError = ERROR_SHARING_VIOLATION,
                   .always = true});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CreateFileW(u"any.txt", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(hFirst);
    CloseHandle(hThird);
}

TEST_F(ComTest, EveryCallIsRecordedWithItsArguments) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IVssBackupComponents* pBackup = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&pBackup), S_OK);
    pBackup->InitializeForBackup();
    pBackup->SetBackupState(true, false, VSS_BT_FULL);
    VSS_ID setId{};
    pBackup->StartSnapshotSet(&setId);
    VSS_ID snapshotId{};
    WCHAR szVolume[] = u"C:\\";
    pBackup->AddToSnapshotSet(szVolume, GUID_NULL, &snapshotId);
    EXPECT_EQ(snapshotId, winsim::LastSnapshotId());
    EXPECT_EQ(setId, winsim::LastSnapshotSetId());
    pBackup->Release();
    CoUninitialize();

    // Arguments are recorded as text. VSS_BT_FULL appears as its number 1, and a fourth argument,
    // "false", is recorded even though the call passes three, so the record holds the defaulted
    // parameter too.
    std::vector<winsim::Call> calls = winsim::CallsTo("IVssBackupComponents::SetBackupState");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"true", "false", "1", "false"}));
    calls = winsim::CallsTo("IVssBackupComponents::AddToSnapshotSet");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args.at(0), "C:\\");
    // GUID_NULL is recorded in its braced text form; the three arguments are the volume, the
    // provider id and the snapshot id out-pointer.
    EXPECT_EQ(calls[0].args.at(1), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(calls[0].args.size(), 3u);
    // The test expects CoInitializeEx to be the first name recorded and CoUninitialize the last,
    // so nothing from before this test may sit in the record.
    EXPECT_EQ(winsim::CallNames().front(), "CoInitializeEx");
    EXPECT_EQ(winsim::CallNames().back(), "CoUninitialize");
}

// The record of calls can be switched off (the benchmarks do, to time the platform's work
// alone): nothing is recorded then, forced results still answer, and Reset switches it on.
TEST_F(ComTest, WithTheRecordOffNothingIsRecordedAndForcedResultsStillAnswer) {
    // While the record is off, neither the plain create, the forced one nor the CloseHandle is
    // recorded, yet the force made without nth or always still answers the next CreateEventW.
    winsim::SetCallRecord(false);
    HANDLE hFirst = CreateEventW(nullptr, TRUE, FALSE, u"unrecorded");
    EXPECT_NE(hFirst, nullptr);
    winsim::Force({.call = "CreateEventW", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY});
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"forced"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    CloseHandle(hFirst);
    EXPECT_TRUE(winsim::Calls().empty());

    // Switching the record on keeps only what comes after: exactly the create and close of
    // "recorded".
    winsim::SetCallRecord(true);
    CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"recorded"));
    EXPECT_EQ(winsim::CallNames(), (std::vector<std::string>{"CreateEventW", "CloseHandle"}));

    // Reset turns recording back on even though it was switched off just before, so both calls
    // after it are recorded.
    winsim::SetCallRecord(false);
    winsim::Reset();
    CloseHandle(CreateEventW(nullptr, TRUE, FALSE, u"after reset"));
    EXPECT_EQ(winsim::CallNames().size(), 2u);
}

// Windows runs no 32-bit requester under WOW64 since Vista: its backup components refuse to
// be initialised, so a library that takes the native path there fails at once.
TEST_F(ComTest, BackupComponentsRefuseAProcessUnderWow64) {
    // Creating the backup components succeeds in both runs; only InitializeForBackup tells them
    // apart, answering VSS_E_UNEXPECTED under WOW64 and S_OK natively.
    for (bool bWow64 : {false, true}) {
        SCOPED_TRACE(bWow64 ? "WOW64" : "native");
        winsim::SetWow64(bWow64);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IVssBackupComponents* pBackup = nullptr;
        ASSERT_EQ(CreateVssBackupComponents(&pBackup), S_OK);
        EXPECT_EQ(pBackup->InitializeForBackup(), bWow64 ? VSS_E_UNEXPECTED : S_OK);
        pBackup->Release();
        CoUninitialize();
    }
}

TEST_F(ComTest, ApartmentsAndSecurityAnswerAsCom) {
    // depth is the initialisation count expected after each step: S_FALSE still counts, as 1 to 2
    // shows, while RPC_E_CHANGED_MODE leaves it at 2.
    struct Step {
        const char* name;
        DWORD mode;
        HRESULT expected;
        int depth;
    } const steps[] = {
        {"first", COINIT_APARTMENTTHREADED, S_OK, 1},
        {"same mode again", COINIT_APARTMENTTHREADED, S_FALSE, 2},
        {"other mode", COINIT_MULTITHREADED, RPC_E_CHANGED_MODE, 2},
    };
    // Before any CoInitializeEx, CoInitializeSecurity answers CO_E_NOTINITIALIZED.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(CoInitializeEx(nullptr, step.mode), step.expected);
        EXPECT_EQ(winsim::ComInitDepth(), step.depth);
    }
    // The first CoInitializeSecurity after initialisation succeeds; a second one is refused with
    // RPC_E_TOO_LATE.
    for (HRESULT expected : {S_OK, RPC_E_TOO_LATE})
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  expected);
    // Two CoUninitialize calls balance the two counted initialisations; the third is still counted
    // in CoUninitializeCalls, which reaches 3, while the depth stays at 0 instead of going
    // negative.
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: counted, harmless
    EXPECT_EQ(winsim::ComInitDepth(), 0);
    EXPECT_EQ(winsim::CoUninitializeCalls(), 3);
    // S_OK rather than S_FALSE shows the earlier apartment was fully torn down.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);  // the apartment is gone
    CoUninitialize();
}

// Waits for an operation and gives its status.
HRESULT Finish(IVssAsync* pAsync) {
    // E_FAIL is returned when no IVssAsync was handed out, so a missing operation reads as a
    // failed one. The reference is released here, so callers must not use pAsync afterwards.
    HRESULT hrStatus = E_FAIL;
    if (pAsync == nullptr) return hrStatus;
    EXPECT_EQ(pAsync->Wait(), S_OK);
    EXPECT_EQ(pAsync->QueryStatus(&hrStatus, nullptr), S_OK);
    pAsync->Release();
    return hrStatus;
}

// The steps up to a snapshot of C:\, as a requester takes them: the first nSteps of them.
constexpr int kAllSteps = 6;
// The steps are kept in requester order, and only the first nSteps run. The snapshot id goes to
// pSnapshotId when one is given, otherwise to a local. The finished lambda reads pAsync by
// reference after the start call has filled it, and checks both the call's result and that the
// operation ended with VSS_S_ASYNC_FINISHED.
void TakeSteps(IVssBackupComponents* pBackup, int nSteps, VSS_ID* pSnapshotId = nullptr) {
    IVssAsync* pAsync = nullptr;
    VSS_ID setId{};
    VSS_ID snapshotId{};
    WCHAR szVolume[] = u"C:\\";
    auto finished = [&](HRESULT hr) {
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(Finish(pAsync), VSS_S_ASYNC_FINISHED);
    };
    const std::function<void()> steps[kAllSteps] = {
        [&] { EXPECT_EQ(pBackup->InitializeForBackup(), S_OK); },
        [&] { EXPECT_EQ(pBackup->SetBackupState(true, false, VSS_BT_FULL), S_OK); },
        [&] { finished(pBackup->GatherWriterMetadata(&pAsync)); },
        [&] {
            EXPECT_EQ(pBackup->StartSnapshotSet(&setId), S_OK);
            EXPECT_EQ(pBackup->AddToSnapshotSet(szVolume, GUID_NULL,
                                                pSnapshotId ? pSnapshotId : &snapshotId),
                      S_OK);
        },
        [&] { finished(pBackup->PrepareForBackup(&pAsync)); },
        [&] { finished(pBackup->DoSnapshotSet(&pAsync)); },
    };
    // More than six steps would index past the array; ASSERT_LE stops this helper early in that
    // case.
    ASSERT_LE(nSteps, kAllSteps);
    for (int i = 0; i < nSteps; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        steps[i]();
    }
}

// The caller must already have initialised COM and owns the one reference returned. Null comes
// back only when CreateVssBackupComponents gave no object.
IVssBackupComponents* Snapshot(VSS_ID* pSnapshotId) {
    IVssBackupComponents* pBackup = nullptr;
    EXPECT_EQ(CreateVssBackupComponents(&pBackup), S_OK);
    if (pBackup == nullptr) return nullptr;
    TakeSteps(pBackup, kAllSteps, pSnapshotId);
    return pBackup;
}

TEST_F(ComTest, ALeakedReferenceShowsInLiveComObjects) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VSS_ID snapshotId{};
    IVssBackupComponents* pBackup = Snapshot(&snapshotId);
    ASSERT_NE(pBackup, nullptr);
    EXPECT_EQ(winsim::LiveComObjects(), 1);
    // After AddRef, Release returns 1 and the object is still counted live; only the second
    // Release, returning 0, removes it.
    pBackup->AddRef();
    EXPECT_EQ(pBackup->Release(), 1u);
    EXPECT_EQ(winsim::LiveComObjects(), 1);  // one reference is still held
    EXPECT_EQ(pBackup->Release(), 0u);
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    CoUninitialize();
}

TEST_F(ComTest, SnapshotPropertiesAndExposedNamesAreTaskMemory) {
    winsim::VssScript script = winsim::DefaultVss();
    script.deviceName = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9";
    winsim::SetVss(script);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VSS_ID snapshotId{};
    IVssBackupComponents* pBackup = Snapshot(&snapshotId);
    ASSERT_NE(pBackup, nullptr);

    VSS_SNAPSHOT_PROP prop{};
    // Properties are found by snapshot id only: asking with the snapshot set's id answers
    // VSS_E_OBJECT_NOT_FOUND.
    EXPECT_EQ(pBackup->GetSnapshotProperties(winsim::LastSnapshotSetId(), &prop),
              VSS_E_OBJECT_NOT_FOUND);
    ASSERT_EQ(pBackup->GetSnapshotProperties(snapshotId, &prop), S_OK);
    EXPECT_EQ(std::u16string(prop.m_pwszSnapshotDeviceObject), script.deviceName);
    EXPECT_EQ(std::u16string(prop.m_pwszOriginalVolumeName), u"C:\\");
    // The property strings count as live allocations until VssFreeSnapshotProperties frees them
    // all, which brings the count back to 0.
    EXPECT_GT(winsim::LiveAllocations(), 0);
    VssFreeSnapshotProperties(&prop);
    EXPECT_EQ(winsim::LiveAllocations(), 0);

    VSS_PWSZ pwszExposed = nullptr;
    EXPECT_EQ(pBackup->ExposeSnapshot(snapshotId, nullptr, VSS_VOLSNAP_ATTR_EXPOSED_LOCALLY,
                                      nullptr, &pwszExposed),
              S_OK);
    ASSERT_NE(pwszExposed, nullptr);
    EXPECT_EQ(std::u16string(pwszExposed), script.exposedName);
    // ExposeSnapshot hands out exactly one allocation, which CoTaskMemFree releases.
    EXPECT_EQ(winsim::LiveAllocations(), 1);
    CoTaskMemFree(pwszExposed);
    EXPECT_EQ(winsim::LiveAllocations(), 0);
    pBackup->Release();
    CoUninitialize();
}

TEST_F(ComTest, WritersHandOutCountedNamesAndComponentInfo) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VSS_ID snapshotId{};
    IVssBackupComponents* pBackup = Snapshot(&snapshotId);
    ASSERT_NE(pBackup, nullptr);
    UINT cWriters = 0;
    ASSERT_EQ(pBackup->GetWriterMetadataCount(&cWriters), S_OK);
    // Writers are compared with DefaultVss, so the test expects the script in force to be the
    // default one.
    const winsim::VssScript script = winsim::DefaultVss();
    ASSERT_EQ(cWriters, script.writers.size());
    for (UINT i = 0; i < cWriters; ++i) {
        const winsim::ScriptedWriter& writer = script.writers[i];
        SCOPED_TRACE(winsim::Narrow(writer.name));
        VSS_ID instanceId{};
        IVssExamineWriterMetadata* pMetadata = nullptr;
        ASSERT_EQ(pBackup->GetWriterMetadata(i, &instanceId, &pMetadata), S_OK);
        EXPECT_EQ(instanceId, writer.instanceId);
        VSS_ID writerId{};
        BSTR bstrName = nullptr;
        VSS_USAGE_TYPE usage;
        VSS_SOURCE_TYPE source;
        ASSERT_EQ(pMetadata->GetIdentity(&instanceId, &writerId, &bstrName, &usage, &source), S_OK);
        EXPECT_EQ(std::u16string(bstrName, SysStringLen(bstrName)), writer.name);
        // The writer name returned by GetIdentity is the one live BSTR until SysFreeString frees
        // it.
        EXPECT_EQ(winsim::LiveBstrs(), 1);
        SysFreeString(bstrName);
        UINT cInclude, cExclude, cComponents;
        ASSERT_EQ(pMetadata->GetFileCounts(&cInclude, &cExclude, &cComponents), S_OK);
        ASSERT_EQ(cComponents, writer.components.size());
        for (UINT k = 0; k < cComponents; ++k) {
            IVssWMComponent* pComponent = nullptr;
            ASSERT_EQ(pMetadata->GetComponent(k, &pComponent), S_OK);
            PVSSCOMPONENTINFO pInfo = nullptr;
            ASSERT_EQ(pComponent->GetComponentInfo(&pInfo), S_OK);
            EXPECT_EQ(std::u16string(pInfo->bstrComponentName), writer.components[k].name);
            // A component with no logical path in the script comes back with a null
            // bstrLogicalPath, not an empty string.
            EXPECT_EQ(pInfo->bstrLogicalPath == nullptr,
                      !writer.components[k].logicalPath.has_value());
            EXPECT_EQ(pComponent->FreeComponentInfo(pInfo), S_OK);
            pComponent->Release();
        }
        // FreeComponentInfo must have freed every string of each component's info, leaving no BSTR
        // live per writer.
        EXPECT_EQ(winsim::LiveBstrs(), 0);
        pMetadata->Release();
    }
    IVssExamineWriterMetadata* pPastTheEnd = nullptr;
    // An index one past the last writer answers E_INVALIDARG and sets the out-pointer to null.
    EXPECT_EQ(pBackup->GetWriterMetadata(cWriters, &snapshotId, &pPastTheEnd), E_INVALIDARG);
    EXPECT_EQ(pPastTheEnd, nullptr);
    pBackup->Release();
    // Zero live objects after the last Release shows that every metadata and component object was
    // released along the way.
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    CoUninitialize();
}

// A component is added once, known by its writer's instance and class, its logical path (none
// and the empty one alike, otherwise exactly) and its name in any case; it is reported backed up
// only once added. The backup components keep the script they were made with.
TEST_F(ComTest, ComponentsAreAddedOnceAndKnownAsVssKnowsThem) {
    // The writers are picked by their index in DefaultVss; the trailing notes give the component
    // each case uses.
    const winsim::VssScript script = winsim::DefaultVss();
    const winsim::ScriptedWriter& system = script.writers[0];    // "System Files", no path
    const winsim::ScriptedWriter& registry = script.writers[1];  // "Registry", no path
    const winsim::ScriptedWriter& eventLog = script.writers[3];  // "Current" in Logs\Daily
    struct Case {
        const char* pszName;
        const winsim::ScriptedWriter* pInstance;
        const winsim::ScriptedWriter* pWriter;
        const WCHAR* pszPath;
        const WCHAR* pszComponent;
        HRESULT hrAdd;
        HRESULT hrSucceeded;  // after the snapshot
    };
    // The order matters: the second case is a duplicate only because the first has already added
    // "System Files".
    const Case cases[] = {
        {.pszName = "first add",
         .pInstance = &system,
         .pWriter = &system,
         .pszPath = nullptr,
         .pszComponent = u"System Files",
         .hrAdd = S_OK,
         .hrSucceeded = S_OK},
        {.pszName = "again, other case, empty path",
         .pInstance = &system,
         .pWriter = &system,
         .pszPath = u"",
         .pszComponent = u"SYSTEM FILES",
         .hrAdd = VSS_E_OBJECT_ALREADY_EXISTS,
         .hrSucceeded = S_OK},
        {.pszName = "name in other case",
         .pInstance = &eventLog,
         .pWriter = &eventLog,
         .pszPath = u"Logs\\Daily",
         .pszComponent = u"current",
         .hrAdd = S_OK,
         .hrSucceeded = S_OK},
        {.pszName = "path in other case",
         .pInstance = &eventLog,
         .pWriter = &eventLog,
         .pszPath = u"logs\\daily",
         .pszComponent = u"Current",
         .hrAdd = VSS_E_OBJECT_NOT_FOUND,
         .hrSucceeded = VSS_E_OBJECT_NOT_FOUND},
        {.pszName = "another writer's class",
         .pInstance = &registry,
         .pWriter = &system,
         .pszPath = nullptr,
         .pszComponent = u"Registry",
         .hrAdd = VSS_E_OBJECT_NOT_FOUND,
         .hrSucceeded = VSS_E_OBJECT_NOT_FOUND},
        {.pszName = "not in the script",
         .pInstance = &system,
         .pWriter = &system,
         .pszPath = nullptr,
         .pszComponent = u"Nowhere",
         .hrAdd = VSS_E_OBJECT_NOT_FOUND,
         .hrSucceeded = VSS_E_OBJECT_NOT_FOUND},
        {.pszName = "scripted, never added",
         .pInstance = &eventLog,
         .pWriter = &eventLog,
         .pszPath = u"Logs\\Daily",
         .pszComponent = u"Archive",
         .hrAdd = -1,
         .hrSucceeded = VSS_E_OBJECT_NOT_FOUND},
        {.pszName = "from the script it was made with",
         .pInstance = &registry,
         .pWriter = &registry,
         .pszPath = nullptr,
         .pszComponent = u"Registry",
         .hrAdd = S_OK,
         .hrSucceeded = S_OK},
    };

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IVssBackupComponents* pBackup = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&pBackup), S_OK);
    // Three steps reach GatherWriterMetadata. The empty script installed after them shows, through
    // the last case, that components are still checked against the script the object was made
    // with.
    TakeSteps(pBackup, 3);
    winsim::SetVss(winsim::VssScript());  // a machine without writers, from now on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // An hrAdd of -1 marks a case that is never added. Its SetBackupSucceeded below still
        // expects VSS_E_OBJECT_NOT_FOUND even though the script has the component.
        if (c.hrAdd == -1) continue;
        EXPECT_EQ(pBackup->AddComponent(c.pInstance->instanceId, c.pWriter->writerId,
                                        VSS_CT_FILEGROUP, c.pszPath, c.pszComponent),
                  c.hrAdd);
    }
    VSS_ID setId{}, snapshotId{};
    WCHAR szVolume[] = u"C:\\";
    ASSERT_EQ(pBackup->StartSnapshotSet(&setId), S_OK);
    ASSERT_EQ(pBackup->AddToSnapshotSet(szVolume, GUID_NULL, &snapshotId), S_OK);
    IVssAsync* pAsync = nullptr;
    ASSERT_EQ(pBackup->PrepareForBackup(&pAsync), S_OK);
    // The statuses of these operations are not checked here; only the state they reach matters.
    Finish(pAsync);
    ASSERT_EQ(pBackup->DoSnapshotSet(&pAsync), S_OK);
    Finish(pAsync);
    // After the snapshot, only added components succeed. The duplicate case answers S_OK because
    // the first case added the same component.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(pBackup->SetBackupSucceeded(c.pInstance->instanceId, c.pWriter->writerId,
                                              VSS_CT_FILEGROUP, c.pszPath, c.pszComponent, true),
                  c.hrSucceeded);
    }
    pBackup->Release();
    CoUninitialize();
}

TEST_F(ComTest, AForcedComResultCanFollowTheWork) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IVssBackupComponents* pBackup = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&pBackup), S_OK);
    pBackup->InitializeForBackup();
    // doWork makes the forced S_FALSE follow the real work, so an IVssAsync is still handed out.
    // The nth=2 force counts calls from its own Force: the first GatherWriterMetadata below is its
    // call 1 and is answered by the doWork force, while the second is its call 2.
    winsim::Force(
        {.call = "IVssBackupComponents::GatherWriterMetadata", .result = S_FALSE, .doWork = true});
    winsim::Force(
        {.call = "IVssBackupComponents::GatherWriterMetadata", .result = E_OUTOFMEMORY, .nth = 2});
    IVssAsync* pAsync = nullptr;
    EXPECT_EQ(pBackup->GatherWriterMetadata(&pAsync), S_FALSE);
    ASSERT_NE(pAsync, nullptr);  // handed out all the same
    pAsync->Release();
    pAsync = nullptr;
    EXPECT_EQ(pBackup->GatherWriterMetadata(&pAsync), E_OUTOFMEMORY);
    // A force without doWork does none of the work, so no IVssAsync is handed out.
    EXPECT_EQ(pAsync, nullptr);

    // A negative status of the operation is what QueryStatus reports.
    winsim::VssScript script = winsim::DefaultVss();
    // asyncStatus is keyed by the bare method name. The start call still returns S_OK, and the
    // failure arrives only through QueryStatus. pSecond is created after SetVss, so it uses this
    // script.
    script.asyncStatus["GatherWriterMetadata"] = VSS_E_WRITER_INFRASTRUCTURE;
    winsim::SetVss(script);
    IVssBackupComponents* pSecond = nullptr;
    ASSERT_EQ(CreateVssBackupComponents(&pSecond), S_OK);
    pSecond->InitializeForBackup();
    ASSERT_EQ(pSecond->GatherWriterMetadata(&pAsync), S_OK);
    HRESULT hrStatus = S_OK;
    EXPECT_EQ(pAsync->QueryStatus(&hrStatus, nullptr), S_OK);
    EXPECT_EQ(hrStatus, VSS_E_WRITER_INFRASTRUCTURE);
    pAsync->Release();
    pSecond->Release();
    pBackup->Release();
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    CoUninitialize();
}

// The asynchronous operations check alike: the IVssAsync pointer first, then the state; a
// failing status comes through the IVssAsync and leaves the state where it was.
TEST_F(ComTest, AsyncOperationsCheckAlikeAndAFailedStatusDoesNotAdvance) {
    // nStepsBefore and nStepsShort index the steps of TakeSteps. For example, PrepareForBackup
    // needs four (through AddToSnapshotSet), while with one step only InitializeForBackup has run.
    struct Case {
        const char* name;
        HRESULT (*pfnStart)(IVssBackupComponents*, IVssAsync**);
        int nStepsBefore;  // the steps that make the operation's state right
        int nStepsShort;   // fewer steps: the state is wrong
        // A call that needs the operation to have succeeded, or null.
        HRESULT (*pfnNext)(IVssBackupComponents*);
    } const cases[] = {
        {.name = "GatherWriterMetadata",
         .pfnStart = [](IVssBackupComponents* p,
                        IVssAsync** pp) { return p->GatherWriterMetadata(pp); },
         .nStepsBefore = 2,
         .nStepsShort = 0,
         .pfnNext =
             [](IVssBackupComponents* p) {
                 UINT n = 0;
                 return p->GetWriterMetadataCount(&n);
             }},
        {.name = "PrepareForBackup",
         .pfnStart = [](IVssBackupComponents* p,
                        IVssAsync** pp) { return p->PrepareForBackup(pp); },
         .nStepsBefore = 4,
         .nStepsShort = 1,
         .pfnNext =
             [](IVssBackupComponents* p) {
                 IVssAsync* pAsync = nullptr;
                 return p->DoSnapshotSet(&pAsync);
             }},
        {.name = "DoSnapshotSet",
         .pfnStart = [](IVssBackupComponents* p, IVssAsync** pp) { return p->DoSnapshotSet(pp); },
         .nStepsBefore = 5,
         .nStepsShort = 4,
         .pfnNext =
             [](IVssBackupComponents* p) {
                 IVssAsync* pAsync = nullptr;
                 return p->BackupComplete(&pAsync);
             }},
        {.name = "BackupComplete",
         .pfnStart = [](IVssBackupComponents* p, IVssAsync** pp) { return p->BackupComplete(pp); },
         .nStepsBefore = kAllSteps,
         .nStepsShort = 5,
         .pfnNext = nullptr},
    };
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the default script, because the previous case left a failing
        // asyncStatus in force.
        winsim::SetVss(winsim::DefaultVss());
        IVssBackupComponents* pShort = nullptr;
        ASSERT_EQ(CreateVssBackupComponents(&pShort), S_OK);
        TakeSteps(pShort, c.nStepsShort);
        // A null out-pointer answers E_INVALIDARG even though the state is also wrong, which shows
        // the pointer is checked first.
        EXPECT_EQ(c.pfnStart(pShort, nullptr), E_INVALIDARG);
        // The marker value makes the next check prove that a refused call sets the out-pointer to
        // null rather than leaving it alone.
        IVssAsync* pAsync = reinterpret_cast<IVssAsync*>(static_cast<uintptr_t>(0x1234));
        EXPECT_EQ(c.pfnStart(pShort, &pAsync), VSS_E_BAD_STATE);
        EXPECT_EQ(pAsync, nullptr);
        pShort->Release();

        winsim::VssScript script = winsim::DefaultVss();
        script.asyncStatus[c.name] = VSS_E_UNEXPECTED_WRITER_ERROR;
        winsim::SetVss(script);
        IVssBackupComponents* pFailing = nullptr;
        ASSERT_EQ(CreateVssBackupComponents(&pFailing), S_OK);
        TakeSteps(pFailing, c.nStepsBefore);
        ASSERT_EQ(c.pfnStart(pFailing, &pAsync), S_OK);
        EXPECT_EQ(Finish(pAsync), VSS_E_UNEXPECTED_WRITER_ERROR);
        if (c.pfnNext) {
            // VSS_E_BAD_STATE from the next call shows that the failed status left the object in
            // the state it had before the operation.
            EXPECT_EQ(c.pfnNext(pFailing), VSS_E_BAD_STATE);
        }
        pFailing->Release();
        EXPECT_EQ(winsim::LiveComObjects(), 0);
    }
    CoUninitialize();
}

}  // namespace
