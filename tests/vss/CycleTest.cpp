// The shadow-copy object's life as a host sees it: the whole cycle on the default machine, the
// privileges, the factory, the reserved operations, the destructors of both builds, and the
// table of virtual functions by position.
#include "VssObjectTest.h"

#include <cstring>
#include <string>
#include <vector>

#include "trace/QXLogger.h"

namespace {

const char16_t kDefaultDevice[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

// The COM run-time calls in order (CoTaskMem* left out).
std::vector<std::string> ComCalls() {
    std::vector<std::string> names;
    for (const std::string& name : winsim::CallNames())
        if (name == "CoInitializeEx" || name == "CoInitializeSecurity" || name == "CoUninitialize")
            names.push_back(name);
    return names;
}

// What AddComponent and SetBackupSucceeded must receive for every component of a machine, in
// the order VSS lists writers and components.
std::vector<std::vector<std::string>> ComponentArgs(const winsim::VssScript& script,
                                                    bool bSucceeded) {
    std::vector<std::vector<std::string>> args;
    for (const winsim::ScriptedWriter& writer : script.writers) {
        for (const winsim::ScriptedComponent& component : writer.components) {
            std::vector<std::string> one = {GuidText(writer.instanceId), GuidText(writer.writerId),
                                            std::to_string(static_cast<int>(component.type)),
                                            winsim::Narrow(component.logicalPath.value_or(u"")),
                                            winsim::Narrow(component.name)};
            if (bSucceeded) one.push_back("true");
            args.push_back(one);
        }
    }
    return args;
}

std::vector<std::vector<std::string>> ArgsOf(const std::string& name) {
    std::vector<std::vector<std::string>> args;
    for (const winsim::Call& call : winsim::CallsTo(name)) args.push_back(call.args);
    return args;
}

using CycleTest = VssObjectTest;

TEST_F(CycleTest, FullCycleDrivesVssInOrderAndGivesEverythingBack) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(MAX_PATH, &bResult), kDefaultDevice);
    EXPECT_TRUE(bResult);
    EXPECT_TRUE(m_pVss->Expose(u"X:\\"));
    EXPECT_TRUE(m_pVss->Stop());
    EXPECT_TRACED_CODE(0);

    std::vector<std::string> expected = {"InitializeForBackup", "SetBackupState",
                                         "GatherWriterMetadata", "GetWriterMetadataCount"};
    for (int i = 0; i < 4; ++i) expected.push_back("GetWriterMetadata");
    for (int i = 0; i < 6; ++i) expected.push_back("AddComponent");
    for (const char* psz :
         {"StartSnapshotSet", "AddToSnapshotSet", "FreeWriterMetadata", "PrepareForBackup",
          "DoSnapshotSet", "GetSnapshotProperties", "ExposeSnapshot"})
        expected.push_back(psz);
    for (int i = 0; i < 6; ++i) expected.push_back("SetBackupSucceeded");
    expected.push_back("BackupComplete");
    EXPECT_EQ(BackupCalls(), expected);

    const std::string snapshot = GuidText(winsim::LastSnapshotId());
    EXPECT_EQ(CallsTo("IVssBackupComponents::InitializeForBackup")[0].args,
              std::vector<std::string>{"NULL"});
    EXPECT_EQ(CallsTo("IVssBackupComponents::SetBackupState")[0].args,
              (std::vector<std::string>{"true", "true", "1", "false"}));
    std::vector<std::string> addArgs = CallsTo("IVssBackupComponents::AddToSnapshotSet")[0].args;
    ASSERT_EQ(addArgs.size(), 3u);
    EXPECT_EQ(addArgs[0], "C:\\");
    EXPECT_EQ(addArgs[1], GuidText(GUID_NULL));
    EXPECT_EQ(CallsTo("IVssBackupComponents::GetSnapshotProperties")[0].args[0], snapshot);
    std::vector<std::string> exposeArgs = CallsTo("IVssBackupComponents::ExposeSnapshot")[0].args;
    ASSERT_EQ(exposeArgs.size(), 5u);
    EXPECT_EQ(exposeArgs[0], snapshot);
    EXPECT_EQ(exposeArgs[1], "NULL");
    EXPECT_EQ(exposeArgs[2], "1048576");
    EXPECT_EQ(exposeArgs[3], "X:\\");

    const winsim::VssScript machine = winsim::DefaultVss();
    EXPECT_EQ(ArgsOf("IVssBackupComponents::AddComponent"), ComponentArgs(machine, false));
    EXPECT_EQ(ArgsOf("IVssBackupComponents::SetBackupSucceeded"), ComponentArgs(machine, true));

    EXPECT_EQ(CallsTo("CoInitializeEx")[0].args, (std::vector<std::string>{"NULL", "0"}));
    EXPECT_EQ(
        CallsTo("CoInitializeSecurity")[0].args,
        (std::vector<std::string>{"NULL", "-1", "NULL", "NULL", "2", "3", "NULL", "0", "NULL"}));
    // COM is left once, by Stop, for the one initialisation Start made.
    EXPECT_EQ(ComCalls(), (std::vector<std::string>{"CoInitializeEx", "CoInitializeSecurity",
                                                    "CoUninitialize"}));

    EXPECT_EQ(Access::BackupComponents(Object()), nullptr);
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    // COM left, every VSS object released, the snapshot's properties and the exposed name freed.
    ExpectNothingHeld();

    ReleaseObject();
    ExpectNothingLeft();
}

TEST_F(CycleTest, StartEnablesBackupAndRestorePrivilegesAndClosesTheToken) {
    const long nHandlesBefore = winsim::OpenHandles();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(winsim::OpenHandles(), nHandlesBefore);

    // One token, one look-up and one adjustment per privilege, in this order.
    const char* const kPrivileges[] = {"SeBackupPrivilege", "SeRestorePrivilege"};
    std::vector<winsim::Call> opens = CallsTo("OpenProcessToken");
    std::vector<winsim::Call> lookups = CallsTo("LookupPrivilegeValueW");
    std::vector<winsim::Call> adjusts = CallsTo("AdjustTokenPrivileges");
    ASSERT_EQ(opens.size(), 2u);
    ASSERT_EQ(lookups.size(), 2u);
    ASSERT_EQ(adjusts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(kPrivileges[i]);
        EXPECT_EQ(opens[i].args[1], std::to_string(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY));
        EXPECT_EQ(lookups[i].args[0], "NULL") << "the local system";
        EXPECT_EQ(lookups[i].args[1], kPrivileges[i]);
        EXPECT_EQ(adjusts[i].args[1], "false") << "the other privileges stay as they are";
        // Exactly this one privilege, enabled.
        EXPECT_EQ(adjusts[i].args[2],
                  std::string(kPrivileges[i]) + ":" + std::to_string(SE_PRIVILEGE_ENABLED));
        EXPECT_EQ(adjusts[i].args[3], "0");
        EXPECT_EQ(adjusts[i].args[4], "NULL") << "no previous state asked for";
        EXPECT_EQ(adjusts[i].args[5], "NULL");
    }
    EXPECT_TRUE(m_pVss->Stop());
}

TEST_F(CycleTest, PrivilegeFailuresDoNotStopStart) {
    struct Case {
        const char* pszCall = "";
        size_t nAdjusts = 0;  // AdjustTokenPrivileges is still asked this often
    } const cases[] = {
        {.pszCall = "OpenProcessToken", .nAdjusts = 0},
        {.pszCall = "LookupPrivilegeValueW", .nAdjusts = 0},
        {.pszCall = "AdjustTokenPrivileges", .nAdjusts = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszCall);
        RenewObject();
        winsim::Force(
            {.call = c.pszCall, .result = FALSE, .lastError = ERROR_ACCESS_DENIED, .always = true});

        EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
        EXPECT_EQ(CountOf("AdjustTokenPrivileges"), c.nAdjusts);
        EXPECT_EQ(winsim::OpenHandles(), m_nBaseHandles) << "no token left open";
        EXPECT_TRUE(m_pVss->Stop());
    }
}

TEST_F(CycleTest, EachGetVSSVistaMakesAnIndependentObject) {
    CQXVss* pOther = GetVSSVista();
    ASSERT_NE(pOther, nullptr);
    EXPECT_NE(pOther, m_pVss);
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    // The other object holds no snapshot of its own.
    BOOL bResult = TRUE;
    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    bResult = pOther->GetShadowVolume(buffer.data(), MAX_PATH);
    EXPECT_FALSE(bResult);
    if constexpr (kTraced) {
        EXPECT_EQ(CodeOf(pOther), kNoShadowCopy);
    }
    pOther->Release();
    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
}

TEST_F(CycleTest, ReleaseOfAFreshObjectCompletesNothing) {
    winsim::ClearCalls();
    ReleaseObject();
    EXPECT_EQ(CountOf("IVssBackupComponents::BackupComplete"), 0u);
    EXPECT_EQ(CountOf("CoUninitialize"), 0u);
    // Traced: the logger goes with the object and its file is closed.
    ExpectNothingLeft();
    if constexpr (kStandalone) {
        EXPECT_TRUE(winsim::Calls().empty()) << winsim::Calls()[0].name;
    }
}

// The standalone destructor completes a started backup; the traced one completes nothing and
// leaves COM joined and the backup components referenced.
TEST_F(CycleTest, DestructorCompletesAStartedBackupInTheStandaloneBuildOnly) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    winsim::ClearCalls();
    ReleaseObject();
    const bool bCompletes = kStandalone;
    EXPECT_EQ(CountOf("IVssBackupComponents::SetBackupSucceeded"), bCompletes ? 6u : 0u);
    EXPECT_EQ(CountOf("IVssBackupComponents::BackupComplete"), bCompletes ? 1u : 0u);
    EXPECT_EQ(CountOf("CoUninitialize"), bCompletes ? 1u : 0u);
    EXPECT_EQ(winsim::ComInitDepth(), bCompletes ? 0 : 1) << "COM is left only when completed";
    EXPECT_EQ(winsim::LiveComObjects(), bCompletes ? 0 : 1)
        << "the backup components are released only when completed";
    if constexpr (kTraced) {
        EXPECT_EQ(PeekLogger(), nullptr);
    }
}

// ---- The table of virtual functions by position ------------------------------------------------
// The platform's layout: one entry per slot, slot 0 the deleting destructor. Each operation is
// called through its entry, and what answers shows which operation sits there.
typedef void* const* VTable;
VTable TableOf(CQXVss* pVss) { return *reinterpret_cast<VTable*>(pVss); }

template <class TFunction>
TFunction Entry(CQXVss* pVss, int iSlot) {
    return reinterpret_cast<TFunction>(TableOf(pVss)[iSlot]);
}

typedef void* (*PFN_DELETINGDESTRUCTOR)(CQXVss*, unsigned int);
typedef BOOL (*PFN_START)(CQXVss*, LPCWSTR, int);
typedef BOOL (*PFN_GETSHADOWVOLUME)(CQXVss*, LPWSTR, DWORD);
typedef BOOL (*PFN_EXPOSE)(CQXVss*, LPCWSTR);
typedef BOOL (*PFN_STOP)(CQXVss*);
typedef void (*PFN_RELEASE)(CQXVss*);
typedef BOOL (*PFN_RESERVED1)(CQXVss*);
typedef BOOL (*PFN_RESERVED2)(CQXVss*, DWORD);

// Each operation's slot (-1: none).
struct SlotOrder {
    int iExpose = -1;
    int iRelease = -1;
    int iStop = -1;
    int iStart = -1;
    int iGetShadowVolume = -1;
    int iReserved1 = -1;
    int iReserved2 = -1;
};
// The binary interface with the host, one order per build.
constexpr SlotOrder kTracedSlots = {.iExpose = 2,
                                    .iRelease = 7,
                                    .iStop = 4,
                                    .iStart = 5,
                                    .iGetShadowVolume = 3,
                                    .iReserved1 = 1,
                                    .iReserved2 = 6};
constexpr SlotOrder kStandaloneSlots = {
    .iExpose = 1, .iRelease = 2, .iStop = 3, .iStart = 4, .iGetShadowVolume = 5};

TEST_F(CycleTest, EachOperationSitsInItsBuildsSlot) {
    const SlotOrder slots = kTraced ? kTracedSlots : kStandaloneSlots;
    CQXVss* pVss = m_pVss;

    if (slots.iReserved1 >= 0) {
        winsim::ClearCalls();
        EXPECT_EQ(Entry<PFN_RESERVED1>(pVss, slots.iReserved1)(pVss), TRUE);
        EXPECT_EQ(Entry<PFN_RESERVED2>(pVss, slots.iReserved2)(pVss, 7), TRUE);
        EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 0u);
    }

    ASSERT_EQ(Entry<PFN_START>(pVss, slots.iStart)(pVss, u"C:\\", 3), TRUE);
    ASSERT_EQ(CountOf("IVssBackupComponents::SetBackupState"), 1u);
    EXPECT_EQ(CallsTo("IVssBackupComponents::SetBackupState")[0].args[2], "3");

    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    EXPECT_EQ(
        Entry<PFN_GETSHADOWVOLUME>(pVss, slots.iGetShadowVolume)(pVss, buffer.data(), MAX_PATH),
        TRUE);
    EXPECT_EQ(std::u16string(buffer.data()), kDefaultDevice);

    EXPECT_EQ(Entry<PFN_EXPOSE>(pVss, slots.iExpose)(pVss, u"Y:\\"), TRUE);
    ASSERT_EQ(CountOf("IVssBackupComponents::ExposeSnapshot"), 1u);
    EXPECT_EQ(CallsTo("IVssBackupComponents::ExposeSnapshot")[0].args[3], "Y:\\");

    EXPECT_EQ(Entry<PFN_STOP>(pVss, slots.iStop)(pVss), TRUE);
    EXPECT_EQ(CountOf("IVssBackupComponents::BackupComplete"), 1u);

    // Release ends the object: the deleting destructor runs (traced: the logger goes too).
    if constexpr (kTraced) {
        ASSERT_NE(PeekLogger(), nullptr);
    }
    m_pVss = nullptr;
    Entry<PFN_RELEASE>(pVss, slots.iRelease)(pVss);
    ExpectNothingLeft();
}

// Release and a host's `delete p` (slot 0 with flags 1) end a started object's life alike: the
// standalone build completes its backup first, the traced one completes nothing and takes the
// logger with it. Either way the object's memory goes back to the library's allocator (the
// sanitizer run sees a leak or a double free otherwise).
TEST_F(CycleTest, SlotZeroWithFlagsOneEndsTheObjectAsReleaseDoes) {
    const SlotOrder slots = kTraced ? kTracedSlots : kStandaloneSlots;
    for (bool bRelease : {true, false}) {
        SCOPED_TRACE(bRelease ? "Release" : "slot 0, flags 1");
        CQXVss* pVss = GetVSSVista();
        ASSERT_NE(pVss, nullptr);
        ASSERT_TRUE(pVss->Start(u"C:\\", 1));
        const long nComBefore = winsim::LiveComObjects();
        winsim::ClearCalls();
        if (bRelease) {
            Entry<PFN_RELEASE>(pVss, slots.iRelease)(pVss);
        } else {
            EXPECT_EQ(Entry<PFN_DELETINGDESTRUCTOR>(pVss, 0)(pVss, 1), static_cast<void*>(pVss))
                << "the result is the object's address";
        }
        EXPECT_EQ(CountOf("IVssBackupComponents::BackupComplete"), kStandalone ? 1u : 0u);
        EXPECT_EQ(winsim::LiveComObjects(), kStandalone ? nComBefore - 1 : nComBefore);
        if constexpr (kTraced) {
            EXPECT_EQ(PeekLogger(), nullptr);
        }
    }
}

// A host that knows only the header's comment reads the traced outcome code at its offset.
#if !QX_BUILD_STANDALONE  // traced only: the standalone build records no code
TEST_F(CycleTest, OutcomeCodeSitsWhereTheHeaderSays) {
    winsim::Force({.call = "IVssBackupComponents::SetBackupState", .result = VSS_E_BAD_STATE});
    ASSERT_FALSE(m_pVss->Start(u"C:\\", 1));
    DWORD dwAtOffset = 0;
    std::memcpy(&dwAtOffset, reinterpret_cast<const BYTE*>(m_pVss) + QX_OUTCOME_CODE_OFFSET,
                sizeof(dwAtOffset));
    EXPECT_EQ(dwAtOffset, 0x80042301u);
    EXPECT_EQ(m_pVss->m_Error.GetError(), 0x80042301u);
}
#endif

#if !QX_BUILD_STANDALONE  // traced only: the standalone interface has no reserved operations
TEST_F(CycleTest, ReservedOperationsAnswerTrueAndTouchNothing) {
    // Called through their slots: the standalone interface does not declare them.
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_FALSE(m_pVss->Expose(nullptr));
    const DWORD dwCode = Code();
    winsim::ClearCalls();
    const std::vector<std::string> logBefore = LogLines();

    EXPECT_EQ(Entry<PFN_RESERVED1>(m_pVss, kTracedSlots.iReserved1)(m_pVss), TRUE);
    for (DWORD dw : {0u, 1u, 0xFFFFFFFFu})
        EXPECT_EQ(Entry<PFN_RESERVED2>(m_pVss, kTracedSlots.iReserved2)(m_pVss, dw), TRUE);

    EXPECT_EQ(Code(), dwCode);
    EXPECT_TRUE(Access::SnapshotDone(Object()));
    EXPECT_NE(Access::BackupComponents(Object()), nullptr);
    EXPECT_EQ(LogLines(), logBefore);
    for (const std::string& name : winsim::CallNames())
        EXPECT_EQ(name.find("IVss"), std::string::npos) << name;
    EXPECT_TRUE(m_pVss->Stop());
}
#endif

}  // namespace
