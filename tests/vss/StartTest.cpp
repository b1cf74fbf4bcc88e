// Start on the native path: each step failing, the backup-type table, the COM results that let
// Start go on, the volume name's cut, and repeated Starts in each build.
#include "VssObjectTest.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One way for Start to fail: what the machine does, the step that fails and the code it gives.
struct StartFailure {
    const char* pszName;
    std::function<void()> arrange;
    const char* pszStep;  // the step's trace text
    DWORD dwCode;
    bool bComJoined;   // Start got past CoInitializeEx
    bool bWriters;     // the writer table was filled
    bool bSetStarted;  // StartSnapshotSet succeeded: the backup is aborted
};

// Failures name the case, not its bytes.
void PrintTo(const StartFailure& c, std::ostream* pStream) { *pStream << c.pszName; }

void Force(const std::string& strCall, HRESULT hr, unsigned nth = 1, bool bDoWork = false) {
    winsim::Force(Forced(strCall, hr, nth, bDoWork));
}

void FailAsync(const std::string& strMethod, HRESULT hrStatus) {
    winsim::VssScript script = winsim::DefaultVss();
    script.asyncStatus[strMethod] = hrStatus;
    winsim::SetVss(script);
}

const StartFailure kStartFailures[] = {
    {"CoInitializeEx", [] { Force("CoInitializeEx", E_OUTOFMEMORY); }, "CoInitializeEx", 0x8007000E,
     false, false, false},
    {"CoInitializeSecurity", [] { Force("CoInitializeSecurity", E_ACCESSDENIED); },
     "CoInitializeSecurity", 0x80070005, true, false, false},
    // The object handed out with the failure code must be released all the same.
    {"CreateVssBackupComponents",
     [] { Force("CreateVssBackupComponentsInternal", E_ACCESSDENIED, 1, true); },
     "CreateVssBackupComponents", 0x80070005, true, false, false},
    {"InitializeForBackup",
     [] { Force("IVssBackupComponents::InitializeForBackup", VSS_E_UNEXPECTED); },
     "IVssBackupComponents::InitializeForBackup()", 0x80042302, true, false, false},
    {"SetBackupStateSFalse", [] { Force("IVssBackupComponents::SetBackupState", S_FALSE); },
     "IVssBackupComponents::SetBackupState()", 1, true, false, false},
    {"GatherWriterMetadataSFalse",
     [] { Force("IVssBackupComponents::GatherWriterMetadata", S_FALSE, 1, true); },
     "IVssBackupComponents::GatherWriterMetadata()", 1, true, false, false},
    {"GatherWriterMetadataWait", [] { Force("IVssAsync::Wait", E_FAIL); },
     "IVssBackupComponents::GatherWriterMetadata()", 0x80004005, true, false, false},
    {"GatherWriterMetadataQueryStatus", [] { Force("IVssAsync::QueryStatus", S_FALSE); },
     "IVssBackupComponents::GatherWriterMetadata()", 1, true, false, false},
    {"GatherWriterMetadataNegativeStatus",
     [] { FailAsync("GatherWriterMetadata", VSS_E_WRITER_INFRASTRUCTURE); },
     "IVssBackupComponents::GatherWriterMetadata()", 0x8000FFFF, true, false, false},
    {"StartSnapshotSetSFalse", [] { Force("IVssBackupComponents::StartSnapshotSet", S_FALSE); },
     "IVssBackupComponents::StartSnapshotSet()", 1, true, true, false},
    {"AddToSnapshotSet",
     [] { Force("IVssBackupComponents::AddToSnapshotSet", VSS_E_VOLUME_NOT_SUPPORTED); },
     "IVssBackupComponents::AddToSnapshotSet(C:\\)", 0x8004230C, true, true, true},
    {"FreeWriterMetadata", [] { Force("IVssBackupComponents::FreeWriterMetadata", E_FAIL); },
     "IVssBackupComponents::FreeWriterMetadata()", 0x80004005, true, true, true},
    {"PrepareForBackup", [] { Force("IVssBackupComponents::PrepareForBackup", VSS_E_BAD_STATE); },
     "IVssBackupComponents::PrepareForBackup()", 0x80042301, true, true, true},
    {"PrepareForBackupNegativeStatus",
     [] { FailAsync("PrepareForBackup", VSS_E_WRITER_NOT_RESPONDING); },
     "IVssBackupComponents::PrepareForBackup()", 0x8000FFFF, true, true, true},
    {"DoSnapshotSetSFalse", [] { Force("IVssBackupComponents::DoSnapshotSet", S_FALSE, 1, true); },
     "IVssBackupComponents::DoSnapshotSet()", 1, true, true, true},
    // Waits: GatherWriterMetadata's is the first, PrepareForBackup's the second.
    {"DoSnapshotSetWait", [] { Force("IVssAsync::Wait", E_FAIL, 3); },
     "IVssBackupComponents::DoSnapshotSet()", 0x80004005, true, true, true},
    {"DoSnapshotSetNegativeStatus", [] { FailAsync("DoSnapshotSet", VSS_E_INSUFFICIENT_STORAGE); },
     "IVssBackupComponents::DoSnapshotSet()", 0x8000FFFF, true, true, true},
};

class StartFailureTest : public VssObjectTest,
                         public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, FailsWithTheStepsCodeAndHoldsNothing) {
    const StartFailure& failure = GetParam();
    failure.arrange();

    EXPECT_FALSE(m_pVss->Start(u"C:\\", 1));

    EXPECT_TRACED_CODE(failure.dwCode);
    EXPECT_EQ(Access::BackupComponents(Object()), nullptr);
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    EXPECT_EQ(winsim::LiveComObjects(), 0) << "every VSS object and IVssAsync released";
    EXPECT_EQ(winsim::LiveBstrs(), 0);
    EXPECT_EQ(CountOf("IVssBackupComponents::AbortBackup"), failure.bSetStarted ? 1u : 0u);
    if (failure.bSetStarted) {
        // Aborted before it is released.
        std::vector<std::string> calls = BackupCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "AbortBackup");
    }
    EXPECT_EQ(Access::Writers(Object()).size(), failure.bWriters ? 4u : 0u);
    // A failed Start gives back the COM initialisation it made, once its VSS objects are
    // released: the thread is as it was before.
    EXPECT_EQ(winsim::ComInitDepth(), 0);
    EXPECT_EQ(CountOf("CoUninitialize"), failure.bComJoined ? 1u : 0u);
    const std::vector<std::string> names = winsim::CallNames();
    const auto lastRelease =
        std::find(names.rbegin(), names.rend(), "IVssBackupComponents::Release");
    if (lastRelease != names.rend()) {
        EXPECT_LT(static_cast<size_t>(names.rend() - lastRelease - 1),
                  FirstCallIndex(names, "CoUninitialize"));
    }
    if constexpr (kStandalone) {
        EXPECT_TRUE(Access::Started(Object()));
    }

    if constexpr (kTraced) {
        // The step's text, its failure with the code twice, the return; nothing after it.
        const std::vector<std::string> texts = LogTexts();
        ASSERT_GE(texts.size(), 3u);
        std::vector<std::string> tail(texts.end() - 3, texts.end());
        const std::string step = failure.pszStep;
        EXPECT_EQ(tail, (std::vector<std::string>{
                            step, "ERROR : " + step + " failed - " + CodeText(failure.dwCode),
                            "RETURNED 0"}));
    }

    // Nothing to complete: Stop refuses and makes no VSS call.
    winsim::ClearCalls();
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_TRUE(BackupCalls().empty());
    EXPECT_EQ(CountOf("CoUninitialize"), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StartFailureTest, ::testing::ValuesIn(kStartFailures),
                         [](const ::testing::TestParamInfo<StartFailure>& info) {
                             return std::string(info.param.pszName);
                         });

using StartTest = VssObjectTest;

TEST_F(StartTest, BackupModeChoosesTheBackupType) {
    struct Case {
        int iMode;
        const char* pszType;
    } const cases[] = {{0, "0"}, {1, "1"},   {2, "2"},  {3, "3"},
                       {4, "1"}, {100, "1"}, {-1, "1"}, {-2147483647 - 1, "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iMode);
        ReleaseObject();
        m_pVss = GetVSSVista();
        winsim::ClearCalls();
        // VSS itself refuses VSS_BT_UNDEFINED; what matters here is what it was asked.
        const BOOL bStarted = m_pVss->Start(u"C:\\", c.iMode);
        std::vector<winsim::Call> calls = CallsTo("IVssBackupComponents::SetBackupState");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"true", "true", c.pszType, "false"}));
        EXPECT_EQ(bStarted, c.iMode == 0 ? FALSE : TRUE);
        m_pVss->Stop();
    }
}

TEST_F(StartTest, ComResultsThatLetStartGoOn) {
    struct Case {
        const char* pszName;
        std::function<void()> arrange;
    } const cases[] = {
        // The thread is already in a single-threaded apartment: RPC_E_CHANGED_MODE.
        {"ChangedMode", [] { ASSERT_EQ(::CoInitializeEx(NULL, COINIT_APARTMENTTHREADED), S_OK); }},
        {"ChangedModeForced", [] { Force("CoInitializeEx", RPC_E_CHANGED_MODE, 1, true); }},
        {"TooLateForced", [] { Force("CoInitializeSecurity", RPC_E_TOO_LATE); }},
        {"InitializeForBackupSFalse",
         [] { Force("IVssBackupComponents::InitializeForBackup", S_FALSE, 1, true); }},
        {"CreateSFalse", [] { Force("CreateVssBackupComponentsInternal", S_FALSE, 1, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ReleaseObject();
        winsim::Reset();
        m_pVss = GetVSSVista();
        c.arrange();
        EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
        EXPECT_TRUE(Access::SnapshotDone(Object()));
        EXPECT_TRUE(m_pVss->Stop());
        EXPECT_EQ(winsim::LiveComObjects(), 0);
    }
}

TEST_F(StartTest, SecondObjectGoesOnWhenSecurityWasSetBefore) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ASSERT_TRUE(m_pVss->Stop());

    CQXVss* pSecond = GetVSSVista();
    ASSERT_NE(pSecond, nullptr);
    winsim::ClearCalls();
    // The process's security is set once; this call answers RPC_E_TOO_LATE.
    EXPECT_TRUE(pSecond->Start(u"D:\\", 1));
    EXPECT_EQ(CountOf("CoInitializeSecurity"), 1u);
    EXPECT_EQ(CountOf("IVssBackupComponents::DoSnapshotSet"), 1u);
    EXPECT_TRUE(pSecond->Stop());
    pSecond->Release();
}

#if !QX_BUILD_STANDALONE  // traced only: the standalone build records no code
TEST_F(StartTest, SuccessLeavesTheRecordedCodeAlone) {
    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    EXPECT_FALSE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    ASSERT_EQ(Code(), kNoShadowCopy);
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(Code(), kNoShadowCopy);
    EXPECT_TRUE(m_pVss->Stop());
}
#endif

#if QX_BUILD_STANDALONE  // standalone only: the traced build runs every Start in full
TEST_F(StartTest, StandaloneRepeatedStartKeepsTheReadySnapshot) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    winsim::ClearCalls();
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRUE(BackupCalls().empty()) << "no second snapshot";
    EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 0u);
    EXPECT_TRUE(Access::SnapshotDone(Object()));

    BOOL bResult = FALSE;
    EXPECT_FALSE(ShadowVolume(MAX_PATH, &bResult).empty());
    EXPECT_TRUE(bResult);
    EXPECT_TRUE(m_pVss->Stop());
    EXPECT_EQ(CountOf("IVssBackupComponents::BackupComplete"), 1u);
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    EXPECT_EQ(winsim::ComInitDepth(), 0);
}
#endif

#if QX_BUILD_STANDALONE  // standalone only: the traced build has no started state
TEST_F(StartTest, StandaloneStartAfterAFailureNeedsStopFirst) {
    Force("IVssBackupComponents::DoSnapshotSet", E_FAIL);
    ASSERT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1)) << "still started";
    EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 1u);

    EXPECT_FALSE(m_pVss->Stop()) << "no snapshot was made";
    EXPECT_FALSE(Access::Started(Object()));
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 2u);
    EXPECT_TRUE(m_pVss->Stop());
    EXPECT_EQ(winsim::LiveComObjects(), 0);
}
#endif

#if !QX_BUILD_STANDALONE  // traced only: the standalone build returns at once
TEST_F(StartTest, TracedRepeatedStartReplacesTheHeldObject) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 2u);
    EXPECT_NE(Access::BackupComponents(Object()), nullptr);
    EXPECT_EQ(winsim::LiveComObjects(), 1) << "the first backup components were released";
    // The second Start left the first one's COM initialisation before it made its own.
    EXPECT_EQ(winsim::ComInitDepth(), 1);
    EXPECT_EQ(CountOf("CoUninitialize"), 1u);
    EXPECT_TRUE(m_pVss->Stop());
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    EXPECT_EQ(winsim::ComInitDepth(), 0);
}
#endif

// A repeated traced Start gives the held backup components back before its CoUninitialize, in
// the apartment that made them, also when it fails before it would have replaced them.
#if !QX_BUILD_STANDALONE  // traced only: the standalone build returns at once
TEST_F(StartTest, TracedRepeatedStartGivesBackTheHeldObjectFirst) {
    struct Case {
        const char* pszName;
        std::function<void()> arrange;
        BOOL bResult;
    } const cases[] = {
        {"Succeeds", [] {}, TRUE},
        {"CoInitializeExFails", [] { Force("CoInitializeEx", E_OUTOFMEMORY); }, FALSE},
        {"CoInitializeSecurityFails", [] { Force("CoInitializeSecurity", E_ACCESSDENIED); }, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ReleaseObject();
        winsim::Reset();
        m_pVss = GetVSSVista();
        ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
        winsim::ClearCalls();
        c.arrange();

        EXPECT_EQ(m_pVss->Start(u"C:\\", 1), c.bResult);
        std::vector<std::string> names = winsim::CallNames();
        auto at = [&](const std::string& name) { return FirstCallIndex(names, name); };
        EXPECT_LT(at("IVssBackupComponents::Release"), at("CoUninitialize"));
        EXPECT_EQ(winsim::LiveComObjects(), c.bResult ? 1 : 0);
        EXPECT_EQ(Access::BackupComponents(Object()) != nullptr, c.bResult == TRUE);

        EXPECT_EQ(m_pVss->Stop(), c.bResult);
        EXPECT_EQ(winsim::LiveComObjects(), 0) << "nothing left behind either way";
    }
}
#endif

#if !QX_BUILD_STANDALONE  // traced only: the standalone build needs Stop first
TEST_F(StartTest, TracedStartAfterAFailureRunsAgain) {
    FailAsync("DoSnapshotSet", E_FAIL);
    ASSERT_FALSE(m_pVss->Start(u"C:\\", 1));
    winsim::SetVss(winsim::DefaultVss());
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(Code(), 0x8000FFFFu) << "a success records nothing";
    EXPECT_EQ(winsim::ComInitDepth(), 1);
    EXPECT_EQ(Access::Writers(Object()).size(), 8u) << "both runs' writers";
    EXPECT_TRUE(m_pVss->Stop());
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    EXPECT_EQ(winsim::ComInitDepth(), 0);
}
#endif

}  // namespace
