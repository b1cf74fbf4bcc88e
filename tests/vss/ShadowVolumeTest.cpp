// GetShadowVolume, Expose and Stop on the native path: unreadable and unwritable host buffers
// and paths, VSS refusing, and what Stop does in each state of the object (names of every
// length: NamesTest.cpp).
#include "VssObjectTest.h"

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ShadowVolumeTest = VssObjectTest;

// A single read-only character inside the host's buffer is enough for GetShadowVolume to refuse;
// the probe covers the whole buffer, so VSS is never asked for the snapshot's properties.
TEST_F(ShadowVolumeTest, UnwritableBufferIsRefusedBeforeVssIsAsked) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    buffer.back() = 0;
    // The buffer holds MAX_PATH (260) characters and character 200 lies inside it, so a write
    // probe over all 520 bytes meets the read-only range.
    winsim::AddReadOnlyRange(buffer.data() + 200, sizeof(WCHAR));
    winsim::ClearCalls();

    EXPECT_FALSE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    EXPECT_TRACED_CODE(8u);
    EXPECT_EQ(CountOf("IVssBackupComponents::GetSnapshotProperties"), 0u);
    EXPECT_EQ(buffer[0], u'#');
    std::vector<winsim::Call> probes = CallsTo("IsBadWritePtr");
    ASSERT_EQ(probes.size(), 1u);
    // dwLen counts characters while IsBadWritePtr takes bytes: with MAX_PATH = 260 the probe's
    // size must read "520".
    EXPECT_EQ(probes[0].args[1], std::to_string(2 * MAX_PATH)) << "two bytes per character";
    if constexpr (kTraced) {
        std::vector<std::string> texts = LogTexts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
                  (std::vector<std::string>{"ENTER BOOL CQXVssVista::GetShadowVolume(LPTSTR "
                                            "pstrShadowVolume,DWORD dwLen)",
                                            "RETURNED 0"}));
    }
    // Stop still completes the snapshot that the refused call left in place.
    EXPECT_TRUE(m_pVss->Stop());
}

// Both calls fail with kNoShadowCopy whether no snapshot was ever made or Stop has already given
// it back.
TEST_F(ShadowVolumeTest, NoShadowCopyBeforeStartOrAfterStop) {
    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    EXPECT_FALSE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    EXPECT_TRACED_CODE(kNoShadowCopy);
    EXPECT_FALSE(m_pVss->Expose(u"X:\\"));
    EXPECT_TRACED_CODE(kNoShadowCopy);
    if constexpr (kTraced) {
        // Entry and return only; Expose writes nothing.
        EXPECT_EQ(LogTexts(), (std::vector<std::string>{"ENTER BOOL CQXVssVista::GetShadowVolume("
                                                        "LPTSTR pstrShadowVolume,DWORD dwLen)",
                                                        "RETURNED 0"}));
    }

    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ASSERT_TRUE(m_pVss->Stop());
    winsim::ClearCalls();
    EXPECT_FALSE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    EXPECT_TRACED_CODE(kNoShadowCopy);
    EXPECT_FALSE(m_pVss->Expose(u"X:\\"));
    EXPECT_TRACED_CODE(kNoShadowCopy);
    // After Stop, neither call reaches the backup components, and the host's buffer keeps its '#'
    // fill.
    EXPECT_TRUE(BackupCalls().empty());
    EXPECT_EQ(buffer[0], u'#');
}

TEST_F(ShadowVolumeTest, RefusedSnapshotPropertiesAreReported) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    // Forced once (nth defaults to 1), so only this GetShadowVolume sees the refusal and the later
    // call succeeds.
    winsim::Force(
        {.call = "IVssBackupComponents::GetSnapshotProperties", .result = VSS_E_OBJECT_NOT_FOUND});
    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    EXPECT_FALSE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    // The recorded code is the forced HRESULT as a DWORD, and the buffer stays untouched.
    EXPECT_TRACED_CODE(0x80042308u);
    EXPECT_EQ(buffer[0], u'#');
    // Properties VSS refused to return are never freed.
    EXPECT_EQ(CountOf("VssFreeSnapshotPropertiesInternal"), 0u);
    if constexpr (kTraced) {
        std::vector<std::string> texts = LogTexts();
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
                  (std::vector<std::string>{
                      "IVssBackupComponents::GetSnapshotProperties()",
                      "ERROR : IVssBackupComponents::GetSnapshotProperties() failed - " +
                          CodeText(0x80042308),
                      "RETURNED 0"}));
    }
    // The snapshot is still there.
    EXPECT_TRUE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    EXPECT_TRUE(m_pVss->Stop());
}

TEST_F(ShadowVolumeTest, ExposeRefusesAnUnreadablePath) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::u16string path = u"X:\\exposed";
    // Index 4 is the 'x' of "X:\\exposed", before the terminator, so a string probe of up to
    // MAX_PATH characters reaches it.
    winsim::AddUnreadableRange(path.data() + 4, sizeof(WCHAR));
    winsim::ClearCalls();
    EXPECT_FALSE(m_pVss->Expose(path.c_str()));
    EXPECT_TRACED_CODE(87u);
    // A null path gets the same code as an unreadable one, and neither reaches ExposeSnapshot.
    EXPECT_FALSE(m_pVss->Expose(nullptr));
    EXPECT_TRACED_CODE(87u);
    EXPECT_EQ(CountOf("IVssBackupComponents::ExposeSnapshot"), 0u);
    std::vector<winsim::Call> probes = CallsTo("IsBadStringPtrW");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0].args[1], std::to_string(MAX_PATH));
    EXPECT_TRUE(m_pVss->Stop());
}

TEST_F(ShadowVolumeTest, ExposeReportsVssRefusing) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    winsim::Force({.call = "IVssBackupComponents::ExposeSnapshot", .result = E_ACCESSDENIED});
    const std::vector<std::string> logBefore = LogLines();
    EXPECT_FALSE(m_pVss->Expose(u"X:\\"));
    EXPECT_TRACED_CODE(0x80070005u);
    // The whole log is compared line by line, so the refused exposure adds no line at all, not
    // even its entry.
    EXPECT_EQ(LogLines(), logBefore) << "a refused exposure writes no trace either";
    // A success code other than S_OK is a failure too, and its name is freed all the same.
    winsim::Force(
        {.call = "IVssBackupComponents::ExposeSnapshot", .result = S_FALSE, .doWork = true});
    // doWork lets the simulated call allocate the exposed name before answering S_FALSE; the
    // recorded code is S_FALSE's value, 1.
    EXPECT_FALSE(m_pVss->Expose(u"X:\\"));
    EXPECT_TRACED_CODE(1u);
    // No allocation left alive means Expose freed the name although it treats S_FALSE as a
    // failure.
    EXPECT_EQ(winsim::LiveAllocations(), 0);
    EXPECT_TRUE(m_pVss->Stop());
}

// ---- Stop in every state --------------------------------------------------------------------
struct StopState {
    // Also the name gtest prints for the parameter and the instance's suffix.
    const char* pszName = "";
    // Brings the fresh object into the state; it runs before the calls are cleared, so its own
    // calls are not counted.
    std::function<void(CQXVss*)> arrange = {};
    // What Stop must return in this state.
    BOOL bResult = FALSE;
    // The outcome code the traced build must hold after Stop.
    DWORD dwTracedCode = 0;
    bool bCompletes = false;          // components reported, BackupComplete, CoUninitialize
    bool bStandaloneNoCalls = false;  // the standalone Stop calls nothing at all
};

void PrintTo(const StopState& s, std::ostream* pStream) { *pStream << s.pszName; }

// Only SnapshotReady completes a backup; the other three states make Stop fail with kNoShadowCopy.
const StopState kStopStates[] = {
    {.pszName = "NeverStarted",
     .arrange = [](CQXVss*) {},
     .bResult = FALSE,
     .dwTracedCode = 0x10000101,
     .bStandaloneNoCalls = true},
    {.pszName = "SnapshotReady",
     .arrange = [](CQXVss* p) { ASSERT_TRUE(p->Start(u"C:\\", 1)); },
     .bResult = TRUE,
     .dwTracedCode = 0,
     .bCompletes = true},
    {.pszName = "StartFailed",
     .arrange =
         [](CQXVss* p) {
             // Start fails after the backup components exist, so Stop finds a failed start rather
             // than an untouched object.
             winsim::Force({.call = "IVssBackupComponents::DoSnapshotSet", .result = E_FAIL});
             ASSERT_FALSE(p->Start(u"C:\\", 1));
         },
     .bResult = FALSE,
     .dwTracedCode = 0x10000101},
    {.pszName = "AlreadyStopped",
     .arrange =
         [](CQXVss* p) {
             ASSERT_TRUE(p->Start(u"C:\\", 1));
             ASSERT_TRUE(p->Stop());
         },
     .bResult = FALSE,
     .dwTracedCode = 0x10000101,
     .bStandaloneNoCalls = true},
};

// Each entry of kStopStates runs once on its own fresh fixture object.
class StopStateTest : public VssObjectTest, public ::testing::WithParamInterface<StopState> {};

TEST_P(StopStateTest, StopDoesWhatTheStateAllows) {
    const StopState& state = GetParam();
    // An ASSERT inside arrange only leaves the lambda; gtest marks the test failed but the body
    // goes on.
    state.arrange(m_pVss);
    // Taken after arrange, so a completing Stop must leave exactly one COM initialisation fewer.
    const int nComDepth = winsim::ComInitDepth();
    winsim::ClearCalls();

    EXPECT_EQ(m_pVss->Stop(), state.bResult);
    EXPECT_TRACED_CODE(state.dwTracedCode);
    EXPECT_EQ(CountOf("IVssBackupComponents::BackupComplete"), state.bCompletes ? 1u : 0u);
    EXPECT_EQ(CountOf("CoUninitialize"), state.bCompletes ? 1u : 0u);
    // In every state Stop ends with no backup components and no snapshot.
    EXPECT_EQ(Access::BackupComponents(Object()), nullptr);
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    ExpectNothingLeft({.nHandles = m_nBaseHandles,
                       .nComDepth = state.bCompletes ? nComDepth - 1 : nComDepth,
                       .bLogger = true});
    if constexpr (kStandalone) {
        EXPECT_FALSE(Access::Started(Object()));
        if (state.bStandaloneNoCalls) {
            // With no started flag to clear, the standalone Stop makes no call at all.
            EXPECT_TRUE(winsim::Calls().empty());
        }
    } else {
        std::vector<std::string> texts = LogTexts();
        ASSERT_GE(texts.size(), 2u);
        // The traced Stop's last record is its return value.
        EXPECT_EQ(texts[texts.size() - 1], state.bResult ? "RETURNED 1" : "RETURNED 0");
    }
    // A second Stop finds nothing to do.
    winsim::ClearCalls();
    // Whatever the first Stop did, a second one fails with kNoShadowCopy and makes no
    // backup-components call.
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_TRACED_CODE(kNoShadowCopy);
    EXPECT_TRUE(BackupCalls().empty());
}

// The fourth argument names each instance after pszName, e.g.
// States/StopStateTest.StopDoesWhatTheStateAllows/SnapshotReady.
INSTANTIATE_TEST_SUITE_P(States, StopStateTest, ::testing::ValuesIn(kStopStates),
                         [](const ::testing::TestParamInfo<StopState>& info) {
                             return std::string(info.param.pszName);
                         });

TEST_F(ShadowVolumeTest, StopCompletesWhateverBackupCompleteAnswers) {
    // Start waits three times (gathering, preparing, the snapshot); Stop's wait is the fourth.
    struct Case {
        // Shown by SCOPED_TRACE when a case fails.
        const char* pszName = "";
        // Forces one answer before Start, so an nth count includes Start's own calls.
        std::function<void()> arrange = {};
        DWORD dwOutcome = 0;  // what BackupComplete's record shows
    } const cases[] = {
        {.pszName = "Completed", .arrange = [] {}, .dwOutcome = 0},
        {.pszName = "BackupCompleteFails",
         .arrange =
             [] {
                 winsim::Force(
                     {.call = "IVssBackupComponents::BackupComplete", .result = VSS_E_BAD_STATE});
             },
         .dwOutcome = 0x80042301},
        {.pszName = "BackupCompleteSFalse",
         .arrange =
             [] {
                 winsim::Force({.call = "IVssBackupComponents::BackupComplete",
                                .result = S_FALSE,
                                .doWork = true});
             },
         .dwOutcome = 1},
        {.pszName = "WaitFails",
         .arrange = [] { winsim::Force({.call = "IVssAsync::Wait", .result = E_FAIL, .nth = 4}); },
         .dwOutcome = 0x80004005},
        {.pszName = "QueryStatusFails",
         .arrange =
             [] {
                 // The fourth QueryStatus is the one after Stop's wait.
                 winsim::Force(
                     {.call = "IVssAsync::QueryStatus", .result = E_ACCESSDENIED, .nth = 4});
             },
         .dwOutcome = 0x80070005},
        {.pszName = "NegativeStatus",
         .arrange = [] { FailAsync("BackupComplete", VSS_E_UNEXPECTED_WRITER_ERROR); },
         .dwOutcome = 0x8000FFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case starts on a new object, so one case's state does not leak into the next.
        RenewObject();
        c.arrange();
        ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

        // Stop succeeds in every case: BackupComplete's answer only reaches the trace record.
        EXPECT_TRUE(m_pVss->Stop());
        EXPECT_TRACED_CODE(0);
        // The count is the same six in every case, whatever BackupComplete answers.
        EXPECT_EQ(CountOf("IVssBackupComponents::SetBackupSucceeded"), 6u);
        EXPECT_EQ(Access::BackupComponents(Object()), nullptr);
        ExpectNothingHeld();  // the IVssAsync too
        if constexpr (kTraced) {
            std::vector<std::string> texts = LogTexts();
            ASSERT_GE(texts.size(), 2u);
            // The second-to-last record gives BackupComplete's outcome as CodeText prints it.
            EXPECT_EQ(texts[texts.size() - 2], "BackupComplete returns " + CodeText(c.dwOutcome));
            EXPECT_EQ(texts.back(), "RETURNED 1");
        }
    }
}

}  // namespace
