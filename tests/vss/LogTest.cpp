// The traced build's log of the shadow-copy object, line by line, as a support engineer reads
// it: a whole successful cycle, a failing Start, and a Stop with nothing to complete.
#include "VssObjectTest.h"

#include <string>
#include <vector>

namespace {

// Each record starts with the calling function's name as the traced build writes it, then " : ";
// the three prefixes differ in whether they include the return type.
const std::string kStart = "Quorel::BOOL CQXVssVista::Start : ";
const std::string kGet = "Quorel::BOOL CQXVssVista::GetShadowVolume : ";
const std::string kStop = "Quorel::CQXVssVista::Stop : ";

// Start's lines on the default machine up to (and with) the step named last.
std::vector<std::string> StartLines(const std::string& strLastStep) {
    // These are the records of a fully successful Start, in order, with four writers and six
    // components.
    std::vector<std::string> lines = {
        kStart + "ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=C:\\, int iBackupMode=1)",
        kStart + "CoInitializeEx",
        kStart + "CoInitializeSecurity",
        kStart + "CreateVssBackupComponents",
        kStart + "IVssBackupComponents::InitializeForBackup()",
        kStart + "IVssBackupComponents::SetBackupState()",
        kStart + "IVssBackupComponents::GatherWriterMetadata()",
        kStart + "IncludeAllComponents()",
        kStart + "Number of Writers: 4",
        kStart + "SelectComponentsForBackup()",
        kStart + "Writer: System Writer",
        kStart + "-> Add Component: \\System Files",
        kStart + "-> Add Component: \\Win32 Services Files",
        kStart + "Writer: Registry Writer",
        kStart + "-> Add Component: \\Registry",
        kStart + "Writer: COM+ REGDB Writer",
        kStart + "-> Add Component: \\COM+ REGDB",
        kStart + "Writer: Event Log Writer",
        kStart + "-> Add Component: \\Logs\\Daily\\Current",
        kStart + "-> Add Component: \\Logs\\Daily\\Archive",
        kStart + "IVssBackupComponents::StartSnapshotSet()",
        kStart + "IVssBackupComponents::AddToSnapshotSet(C:\\)",
        kStart + "IVssBackupComponents::FreeWriterMetadata()",
        kStart + "IVssBackupComponents::PrepareForBackup()",
        kStart + "IVssBackupComponents::DoSnapshotSet()",
    };
    while (!lines.empty() && lines.back() != kStart + strLastStep) lines.pop_back();
    // The loop pops lines from the back until the named step is last. A step not in the list pops
    // every line, so a misspelt step yields an empty expectation instead of failing here.
    return lines;
}

using LogTest = VssObjectTest;

TEST_F(LogTest, WholeCycle) {
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    // The buffer is filled with '#' so any write is visible, though this test checks only that the
    // call succeeds.
    std::vector<WCHAR> buffer(MAX_PATH, u'#');
    ASSERT_TRUE(m_pVss->GetShadowVolume(buffer.data(), MAX_PATH));
    ASSERT_TRUE(m_pVss->Expose(u"X:\\"));
    ASSERT_TRUE(m_pVss->Stop());

    std::vector<std::string> expected = StartLines("IVssBackupComponents::DoSnapshotSet()");
    // After each call's records comes an empty line, so every call's block ends with one.
    for (const std::string& line : {
             kStart + "RETURNED 1",
             std::string(),
             kGet + "ENTER BOOL CQXVssVista::GetShadowVolume(LPTSTR pstrShadowVolume,DWORD dwLen)",
             kGet + "IVssBackupComponents::GetSnapshotProperties()",
             kGet + "Shadow Copy Volume: \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1",
             kGet + "RETURNED 1",
             std::string(),
             kStop + "ENTER CQXVssVista::Stop()",
             kStop + "BackupComplete returns 0 (00000000)",
             kStop + "RETURNED 1",
             std::string(),
         })
        expected.push_back(line);
    // The comparison covers the whole log, so any extra or reordered record fails the test.
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(LogTest, FailingStart) {
    // DoSnapshotSet's asynchronous result is scripted to fail, so Start stops right after that
    // step.
    FailAsync("DoSnapshotSet", VSS_E_INSUFFICIENT_STORAGE);
    ASSERT_FALSE(m_pVss->Start(u"C:\\", 1));

    std::vector<std::string> expected = StartLines("IVssBackupComponents::DoSnapshotSet()");
    // The error record gives the code twice: 2147549183 in decimal, then the same value as
    // 8000FFFF in hex.
    expected.push_back(kStart +
                       "ERROR : IVssBackupComponents::DoSnapshotSet() failed - 2147549183 "
                       "(8000FFFF)");
    expected.push_back(kStart + "RETURNED 0");
    expected.push_back("");
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(LogTest, StopWithNothingToComplete) {
    // Stop without a Start has nothing to complete: it returns FALSE and logs only its entry and
    // return.
    ASSERT_FALSE(m_pVss->Stop());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{kStop + "ENTER CQXVssVista::Stop()",
                                                    kStop + "RETURNED 0", ""}));
}

// Releasing a second object also ends the logger that m_pVss writes to.
TEST_F(LogTest, ReleasingOneObjectEndsTheSharedLoggerForBoth) {
    CQXVss* pOther = GetVSSVista();
    ASSERT_NE(pOther, nullptr);
    pOther->Release();
    // The next record makes a new logger, which no constructor has named.
    ASSERT_FALSE(m_pVss->Stop());
    std::vector<std::string> lines = LogLines();
    // Only the last three lines are checked, because earlier lines come from the logger that was
    // ended.
    ASSERT_GE(lines.size(), 3u);
    // These lines lack the "Quorel::" that kStop carries, which is how the new logger shows.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"CQXVssVista::Stop : ENTER CQXVssVista::Stop()",
                                        "CQXVssVista::Stop : RETURNED 0", ""}));
}

}  // namespace
