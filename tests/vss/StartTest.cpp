// Start on the native path: each step failing, the backup-type table, the COM results that let
// Start go on, the volume name's cut, and repeated Starts in each build.
#include "StepFailures.h"
#include "VssObjectTest.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Each step of the snapshot failing (the table the agent's tests share): Start fails with the
// step's code, gives back everything it took and leaves nothing for Stop.
class StartFailureTest : public VssObjectTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StartFailureTest, FailsWithTheStepsCodeAndHoldsNothing) {
    const StepFailure& failure = GetParam();
    ArrangeFailure(failure);

    EXPECT_FALSE(m_pVss->Start(u"C:\\", failure.iMode));

    EXPECT_TRACED_CODE(failure.dwCode);
    EXPECT_EQ(Access::BackupComponents(Object()), nullptr);
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    // Every VSS object and IVssAsync released, every BSTR freed; and a failed Start gives back
    // the COM initialisation it made, once its VSS objects are released: the thread is as it
    // was before.
    ExpectNothingHeld();
    EXPECT_EQ(CountOf("IVssBackupComponents::AbortBackup"), failure.bSetStarted ? 1u : 0u);
    if (failure.bSetStarted) {
        // Aborted before it is released.
        std::vector<std::string> calls = BackupCalls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "AbortBackup");
    }
    EXPECT_EQ(Access::Writers(Object()).size(), failure.bWriters ? 4u : 0u);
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

INSTANTIATE_TEST_SUITE_P(EveryStep, StartFailureTest, ::testing::ValuesIn(NativeStartFailures()),
                         StepFailureName);

using StartTest = VssObjectTest;

TEST_F(StartTest, BackupModeChoosesTheBackupType) {
    struct Case {
        int iMode = 0;
        const char* pszType = "";  // what SetBackupState receives
    } const cases[] = {
        {.iMode = 0, .pszType = "0"},  {.iMode = 1, .pszType = "1"},
        {.iMode = 2, .pszType = "2"},  {.iMode = 3, .pszType = "3"},
        {.iMode = 4, .pszType = "1"},  {.iMode = 100, .pszType = "1"},
        {.iMode = -1, .pszType = "1"}, {.iMode = -2147483647 - 1, .pszType = "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iMode);
        RenewObject();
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
        const char* pszName = "";
        std::function<void()> arrange = {};
        // The thread's COM initialisations once Stop is done: the host's own, or the one the
        // forced answer made, which RPC_E_CHANGED_MODE tells the library is not its own.
        int nComDepthAfter = 0;
    } const cases[] = {
        // The thread is already in a single-threaded apartment: RPC_E_CHANGED_MODE.
        {.pszName = "ChangedMode",
         .arrange = [] { ASSERT_EQ(::CoInitializeEx(NULL, COINIT_APARTMENTTHREADED), S_OK); },
         .nComDepthAfter = 1},
        {.pszName = "ChangedModeForced",
         .arrange =
             [] {
                 winsim::Force(
                     {.call = "CoInitializeEx", .result = RPC_E_CHANGED_MODE, .doWork = true});
             },
         .nComDepthAfter = 1},
        {.pszName = "TooLateForced",
         .arrange =
             [] { winsim::Force({.call = "CoInitializeSecurity", .result = RPC_E_TOO_LATE}); }},
        {.pszName = "InitializeForBackupSFalse",
         .arrange =
             [] {
                 winsim::Force({.call = "IVssBackupComponents::InitializeForBackup",
                                .result = S_FALSE,
                                .doWork = true});
             }},
        {.pszName = "CreateSFalse",
         .arrange =
             [] {
                 winsim::Force({.call = "CreateVssBackupComponentsInternal",
                                .result = S_FALSE,
                                .doWork = true});
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        RenewObject();
        c.arrange();
        EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
        EXPECT_TRUE(Access::SnapshotDone(Object()));
        EXPECT_TRUE(m_pVss->Stop());
        ExpectNothingLeft(
            {.nHandles = m_nBaseHandles, .nComDepth = c.nComDepthAfter, .bLogger = true});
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
    ExpectNothingHeld();
}
#endif

#if QX_BUILD_STANDALONE  // standalone only: the traced build has no started state
TEST_F(StartTest, StandaloneStartAfterAFailureNeedsStopFirst) {
    winsim::Force({.call = "IVssBackupComponents::DoSnapshotSet", .result = E_FAIL});
    ASSERT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1)) << "still started";
    EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 1u);

    EXPECT_FALSE(m_pVss->Stop()) << "no snapshot was made";
    EXPECT_FALSE(Access::Started(Object()));
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(CountOf("CreateVssBackupComponentsInternal"), 2u);
    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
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
    ExpectNothingHeld();
}
#endif

// A repeated traced Start gives the held backup components back before its CoUninitialize, in
// the apartment that made them, also when it fails before it would have replaced them.
#if !QX_BUILD_STANDALONE  // traced only: the standalone build returns at once
TEST_F(StartTest, TracedRepeatedStartGivesBackTheHeldObjectFirst) {
    struct Case {
        const char* pszName = "";
        std::function<void()> arrange = {};
        BOOL bResult = FALSE;
    } const cases[] = {
        {.pszName = "Succeeds", .arrange = [] {}, .bResult = TRUE},
        {.pszName = "CoInitializeExFails",
         .arrange = [] { winsim::Force({.call = "CoInitializeEx", .result = E_OUTOFMEMORY}); },
         .bResult = FALSE},
        {.pszName = "CoInitializeSecurityFails",
         .arrange =
             [] { winsim::Force({.call = "CoInitializeSecurity", .result = E_ACCESSDENIED}); },
         .bResult = FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        RenewObject();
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
        ExpectNothingHeld();  // nothing left behind either way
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
    ExpectNothingHeld();
}
#endif

}  // namespace
