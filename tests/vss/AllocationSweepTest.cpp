// The allocation sweep: each operation of a host's full cycle is run with its n-th allocation
// failing, for every n up to the number it makes. Only the library's own allocations on the
// host's thread count: what the simulated platform allocates for itself is not the library's.
// An operation then answers as without the failure (the allocation only served the log, or was
// absorbed) or fails with E_OUTOFMEMORY having given back what it held; an allocation that only
// served the log never changes an answer; and every run ends as the failure sweep's do.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "CycleSweep.h"
#include "VssObjectTest.h"
#include "trace/QXLogger.h"

namespace {

// The allocator's state for the arming thread (the host's); other threads never count.
struct Allocations {
    bool bArmed = false;
    long nCount = 0;   // the library's allocations since armed
    long nFailAt = 0;  // the one to fail (0: none)
    bool bFailed = false;
    bool bFailedInTrace = false;  // the failed one was made inside the trace
};
thread_local Allocations t_allocations;

void Arm(long nFailAt) {
    t_allocations = Allocations();
    t_allocations.nFailAt = nFailAt;
    t_allocations.bArmed = true;
}

void Disarm() { t_allocations.bArmed = false; }

}  // namespace

void* operator new(std::size_t cb) {
    Allocations& a = t_allocations;
    if (a.bArmed && !winsim::InsidePlatform() && ++a.nCount == a.nFailAt) {
        a.bFailed = true;
        if constexpr (kTraced) a.bFailedInTrace = IsInsideTracing();
        throw std::bad_alloc();
    }
    void* p = std::malloc(cb != 0 ? cb : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace sweep;

// The allocations the platform makes for itself are not counted: a call of the platform
// allocates its record, its texts and its objects, and the count around it stays 0.
using AllocationCounting = WinsimTest;

TEST_F(AllocationCounting, ThePlatformsOwnAllocationsAreNotTheCallers) {
    Arm(0);
    HANDLE hEvent = CreateEventW(NULL, TRUE, FALSE, u"counted?");
    WCHAR szDirectory[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szDirectory);
    HANDLE ahWait[1] = {hEvent};
    SetEvent(hEvent);
    WaitForMultipleObjects(1, ahWait, FALSE, 0);
    SetFilePointer(INVALID_HANDLE_VALUE, 0, NULL, FILE_END);
    GetProcAddress(GetModuleHandleW(u"kernel32"), "IsWow64Process");
    CloseHandle(hEvent);
    const long nPlatform = t_allocations.nCount;
    void* pMine = ::operator new(100);  // one of the caller's own
    const long nWithMine = t_allocations.nCount;
    Disarm();
    ::operator delete(pMine);
    EXPECT_EQ(nPlatform, 0);
    EXPECT_EQ(nWithMine, 1);
}

class AllocationSweep : public WinsimTest, public ::testing::WithParamInterface<Machine> {};

TEST_P(AllocationSweep, EveryAllocationFailingEndsSoundlyAndLeavesNothing) {
    const Machine& machine = GetParam();

    // The run without failure, counting each operation's allocations.
    std::vector<long> counts(kOps, 0);
    size_t nWriters = 0;
    CycleHooks counting;
    counting.before = [](int) { Arm(0); };
    counting.after = [&](int iOp, CQXVss* pVss, const OpResult&) {
        Disarm();
        counts[iOp] = t_allocations.nCount;
        if (iOp == kStart) nWriters = Access::Writers(*static_cast<CQXVssVista*>(pVss)).size();
    };
    const CycleRun baseline = RunCycle(machine, counting);
    ASSERT_FALSE(baseline.bThrew);
    ExpectNothingLeft();

    long nSwept = 0;
    std::string strCounts;
    for (int iFailOp = kGet; iFailOp < kOps; ++iFailOp) {
        strCounts += std::string(strCounts.empty() ? "" : ", ") + OpName(iFailOp) + " " +
                     std::to_string(counts[iFailOp]);
        for (long n = 1; n <= counts[iFailOp]; ++n) {
            SCOPED_TRACE(std::string(OpName(iFailOp)) + ", allocation " + std::to_string(n));
            ++nSwept;
            Allocations failure;
            size_t nWritersAfterStart = 0;
            CycleHooks hooks;
            hooks.before = [&](int iOp) {
                if (iOp == iFailOp) Arm(n);
            };
            hooks.after = [&](int iOp, CQXVss* pVss, const OpResult&) {
                if (iOp != iFailOp) return;
                Disarm();
                failure = t_allocations;
                if (iOp == kStart && pVss != nullptr)
                    nWritersAfterStart = Access::Writers(*static_cast<CQXVssVista*>(pVss)).size();
            };
            const CycleRun run = RunCycle(machine, hooks);

            EXPECT_FALSE(run.bThrew) << "an exception left the library";
            ASSERT_TRUE(failure.bFailed) << "the allocation to fail was not made";
            for (int iOp = kGet; iOp < iFailOp; ++iOp)
                EXPECT_EQ(Describe(run.results[iOp]), Describe(baseline.results[iOp]))
                    << OpName(iOp);

            const OpResult& failed = run.results[iFailOp];
            const bool bAsBefore = failed == baseline.results[iFailOp];
            if (iFailOp == kGet) {
                // The object, or none: the logger that its construction makes could not be.
                EXPECT_TRUE(bAsBefore || !failed.bResult);
            } else if (failure.bFailedInTrace) {
                EXPECT_TRUE(bAsBefore)
                    << "an allocation for the log changed the answer: " << Describe(failed);
            } else if (!bAsBefore) {
                EXPECT_FALSE(failed.bResult);
                if constexpr (kTraced) {
                    EXPECT_EQ(failed.dwCode, static_cast<DWORD>(E_OUTOFMEMORY));
                }
            }
            // The writer table holds every writer of the run or none, never a part.
            if (iFailOp == kStart) {
                EXPECT_TRUE(nWritersAfterStart == 0 || nWritersAfterStart == nWriters)
                    << nWritersAfterStart << " of " << nWriters << " writers kept";
            }

            // An answer unchanged changes nothing after it, and the log lost records at most.
            if (bAsBefore && iFailOp != kGet) {
                for (int iOp = iFailOp + 1; iOp < kOps; ++iOp)
                    EXPECT_EQ(Describe(run.results[iOp]), Describe(baseline.results[iOp]))
                        << OpName(iOp);
                EXPECT_TRUE(LinesWithin(run.logLines, baseline.logLines))
                    << "a log line that the run without failure does not have";
            }
            ExpectNothingLeft();
        }
    }
    std::printf("[ sweep    ] %s %s: %ld allocation points swept (%s)\n",
                kTraced ? "traced" : "standalone", machine.pszName, nSwept, strCounts.c_str());
}

#if !QX_BUILD_STANDALONE  // the logger is the traced build's
// The logger alone, nested deeper than its function stack's first block holds, with each of
// its allocations failing in turn: a level whose name the stack cannot take is counted instead,
// so every return pops its own level; every record that cannot be built (or whose function is
// not known) is dropped whole; nothing is thrown. Once with lines short enough to be put
// together on the stack, once (less deep) with a module name that makes every line longer.
struct Nesting {
    int nDepth = 0;
    size_t cchModule = 0;  // the module name's length (0: none)
};
class LoggerAllocation : public WinsimTest, public ::testing::WithParamInterface<Nesting> {};

INSTANTIATE_TEST_SUITE_P(Nestings, LoggerAllocation,
                         ::testing::Values(Nesting{.nDepth = 20},
                                           Nesting{.nDepth = 3, .cchModule = 3000}));

TEST_P(LoggerAllocation, EachFailedAllocationDropsRecordsWholeAndKeepsTheStack) {
    const std::u16string strModule(GetParam().cchModule, u'q');
    WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
    winsim::SetClock(1205514309);
    const int kDepth = GetParam().nDepth;
    std::vector<std::string> formats;
    for (int i = 0; i < kDepth; ++i) formats.push_back("Level" + std::to_string(i) + "(int i=%d)");
    auto nest = [&](QX_LOGGER* pLogger) {
        for (int i = 0; i < kDepth; ++i) {
            pLogger->TraceEnter(formats[i].c_str(), i);
            pLogger->TraceMessage("in %d", i);
        }
        for (int i = kDepth - 1; i >= 0; --i) {
            SetLastError(ERROR_ACCESS_DENIED);
            pLogger->TraceError("out %d", i);
            EXPECT_EQ(pLogger->TraceReturn(i), i);
        }
    };
    auto run = [&](long nFailAt, long* pnCount, bool* pbThrew) {
        std::remove(PathOf("QXFramework.LOG").c_str());
        QX_LOGGER* pLogger = GetLogger();
        pLogger->m_strModuleName = strModule.c_str();
        Arm(nFailAt);
        try {
            nest(pLogger);
        } catch (...) {
            *pbThrew = true;
        }
        Disarm();
        *pnCount = t_allocations.nCount;
        EXPECT_TRUE(sweep::LoggerStackEmpty()) << "a return popped another level than its own";
        DeleteLogger();
        return ReadLogLines(PathOf("QXFramework.LOG"));
    };

    long nCount = 0;
    bool bThrew = false;
    const std::vector<std::string> baseline = run(0, &nCount, &bThrew);
    ASSERT_FALSE(bThrew);
    // Per level: entry, message, error (whose system text ends with a line of its own),
    // return and its empty line; then the four lines of the summary.
    ASSERT_EQ(baseline.size(), static_cast<size_t>(kDepth * 6 + 4)) << "every record written";
    if (!strModule.empty()) {
        ASSERT_GT(baseline[0].size(), 2048u) << "a line longer than the stack's";
    }
    for (long n = 1; n <= nCount; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        long nIgnored = 0;
        const std::vector<std::string> lines = run(n, &nIgnored, &bThrew);
        EXPECT_FALSE(bThrew);
        EXPECT_TRUE(LinesWithin(lines, baseline)) << "a line that the run without failure lacks";
    }
    EXPECT_EQ(winsim::OpenHandles(), 0);
}
#endif

// Both paths, and the snapshot set that Start has to abort.
const Machine kAllocationMachines[] = {kMachines[0], kMachines[1], kMachines[2]};

INSTANTIATE_TEST_SUITE_P(Machines, AllocationSweep, ::testing::ValuesIn(kAllocationMachines),
                         PrintMachine);

}  // namespace
