// Two objects on two threads, as a host that backs two volumes up in parallel has them: each
// thread loops create, Start, GetShadowVolume, Stop, Release. The objects share the
// process-wide logger, which any Release deletes while the other thread may be writing; run
// under the sanitizers, a logger used without its lock shows as a use after free.
#include <atomic>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VssObjectTest.h"

namespace {

constexpr int kThreads = 2;
constexpr int kCycles = 40;

struct ThreadCase {
    const char* pszName = "";
    bool bLog = false;  // a QX_LOG.INI: the logger writes a file (traced build)
};

void PrintTo(const ThreadCase& c, std::ostream* pStream) { *pStream << c.pszName; }

class ThreadTest : public WinsimTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ThreadTest, TwoThreadsEachRunTheirOwnCycles) {
    if (GetParam().bLog) WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
    winsim::SetClock(1205514309);

    std::atomic<int> nFailures{0};
    auto cycles = [&](int nCycles) {
        std::vector<WCHAR> buffer(MAX_PATH);
        for (int i = 0; i < nCycles; ++i) {
            CQXVss* pVss = GetVSSVista();
            if (pVss == nullptr) {
                ++nFailures;
                continue;
            }
            if (!pVss->Start(u"C:\\", 1)) ++nFailures;
            if (!pVss->GetShadowVolume(buffer.data(), MAX_PATH) ||
                std::u16string(buffer.data()).empty())
                ++nFailures;
            if (!pVss->Stop()) ++nFailures;
            pVss->Release();
        }
    };
    // One cycle alone first: the texts a record may have.
    cycles(1);
    std::set<std::string> texts;
    for (const std::string& line : ReadLogLines(PathOf("QXFramework.LOG")))
        texts.insert(RecordText(line));
    std::remove(PathOf("QXFramework.LOG").c_str());
    winsim::ClearCalls();

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(cycles, kCycles);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(nFailures.load(), 0);
    ExpectNothingLeft();
    EXPECT_EQ(winsim::CallsTo("IVssBackupComponents::DoSnapshotSet").size(),
              static_cast<size_t>(kThreads * kCycles));
    if constexpr (kTraced) {
        // Records of the two threads interleave, each line whole: one whose text a cycle alone
        // writes. (The function stack is the process's: an interleaved record may carry the
        // other thread's function, or none; a logger that a trace call made after another
        // object's Release has no module name.)
        const LogContents log = ReadLog(PathOf("QXFramework.LOG"));
        EXPECT_EQ(log.bRead, GetParam().bLog);
        EXPECT_TRUE(log.bWholeLines);
        for (const std::string& line : log.lines)
            EXPECT_TRUE(texts.count(RecordText(line))) << "a line no cycle writes: " << line;
        if (GetParam().bLog) {
            EXPECT_GT(log.lines.size(), static_cast<size_t>(kThreads * kCycles * 10));
        }
    }
}

const ThreadCase kCases[] = {{.pszName = "LogOn", .bLog = true},
                             {.pszName = "LogOff", .bLog = false}};

INSTANTIATE_TEST_SUITE_P(Logs, ThreadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) {
                             return std::string(info.param.pszName);
                         });

}  // namespace
