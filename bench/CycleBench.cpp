// Start + Stop on the native path against the number of components, and the heap Start holds at
// its peak against the size of the writer table's records. Built once per build (the traced one
// with its log on). The scripted VSS is part of what is timed: it is the platform's share.
// winsim's record of calls is off while timing, as for every figure (a test's instrument, not
// the platform's work); one untimed cycle with it on first checks that every component was added
// and reported backed up.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HeapCounter.h"
#include "QXConfig.h"
#include "QXVss.h"
#include "vss/VssVista.h"

namespace {

using QX_LIB COMPONENT_RECORD;
using QX_LIB WRITER_RECORD;

// A fresh machine in a folder of its own, the traced build's log on there.
class CCycleMachine {
public:
    CCycleMachine() {
        if constexpr (kTraced) m_folder.WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
        qxbench::SetHostName();
    }

    // Before each cycle: a new log (the last one's records are not this cycle's work) and an
    // empty record of the platform's calls.
    void Tidy() const {
        std::remove(m_folder.PathOf("QXFramework.LOG").c_str());
        winsim::ClearCalls();
    }

    // One whole cycle with the record of calls on: false when it did not add and report backed
    // up each of the nComponents components.
    bool CheckCycle(int nComponents) const {
        winsim::SetCallRecord(true);
        Tidy();
        CQXVss* pVss = GetVSSVista();
        const bool bCycle = pVss->Start(TEXT("C:\\"), 1) && pVss->Stop();
        pVss->Release();
        const size_t cExpected = static_cast<size_t>(nComponents);
        const bool bSeen =
            winsim::CallsTo("IVssBackupComponents::AddComponent").size() == cExpected &&
            winsim::CallsTo("IVssBackupComponents::SetBackupSucceeded").size() == cExpected;
        Tidy();
        winsim::SetCallRecord(false);
        return bCycle && bSeen;
    }

private:
    qxbench::CWorkFolder m_folder;
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Figure 2: Start and Stop of one object, timed together (the object is made and released
// outside), on machines of 100, 1,000 and 10,000 components over ten writers: the shape of a
// database or virtualisation server, where a few writers hold them all. Each iteration runs
// every size in turn, as many cycles as make 10,000 components (100 of 100, 10 of 1,000, one of
// 10,000), the sizes' order turning round from one iteration to the next; so load from elsewhere
// on the machine falls on all sizes alike, and the medians leave out the iterations it hit
// hardest. Linear work takes the same time for each size's turn.
constexpr int kSizes[] = {100, 1000, 10000};
constexpr int kWriters = 10;
constexpr int kComponentsPerTurn = 10000;

void StartStopScaling(benchmark::State& state) {
    CCycleMachine machine;
    std::vector<winsim::VssScript> scripts;
    for (int nComponents : kSizes) {
        scripts.push_back(qxbench::ManyComponents(nComponents, kWriters));
        winsim::SetVss(scripts.back());
        if (!machine.CheckCycle(nComponents)) {
            state.SkipWithError("a cycle did not add and complete every component");
            return;
        }
    }

    std::vector<double> cycleMs[3];
    int iFirst = 0;
    for (auto _ : state) {
        for (int iTurn = 0; iTurn < 3; ++iTurn) {
            const int iSize = (iFirst + iTurn) % 3;
            state.PauseTiming();
            winsim::SetVss(scripts[iSize]);
            state.ResumeTiming();
            const int nCycles = kComponentsPerTurn / kSizes[iSize];
            std::chrono::duration<double, std::milli> turn{0};
            // The first cycle of a turn, on a script just set, is not timed: every size is timed
            // as it runs again and again, the largest one included.
            for (int iCycle = -1; iCycle < nCycles; ++iCycle) {
                state.PauseTiming();
                machine.Tidy();
                CQXVss* pVss = GetVSSVista();
                state.ResumeTiming();
                const auto tStart = std::chrono::steady_clock::now();
                pVss->Start(TEXT("C:\\"), 1);
                pVss->Stop();
                if (iCycle >= 0) turn += std::chrono::steady_clock::now() - tStart;
                state.PauseTiming();
                pVss->Release();
                state.ResumeTiming();
            }
            cycleMs[iSize].push_back(turn.count() / nCycles);
        }
        iFirst = (iFirst + 1) % 3;
    }
    winsim::SetCallRecord(true);

    double adMedian[3];
    for (int i = 0; i < 3; ++i) adMedian[i] = Median(cycleMs[i]);
    state.counters["ms_100"] = adMedian[0];
    state.counters["ms_1000"] = adMedian[1];
    state.counters["ms_10000"] = adMedian[2];
    state.counters["ratio_1000_to_100"] = adMedian[0] > 0 ? adMedian[1] / adMedian[0] : 0;
    state.counters["ratio_10000_to_1000"] = adMedian[1] > 0 ? adMedian[2] / adMedian[1] : 0;
}

// Figure 3: the library's heap during Start at its peak, against the records it keeps:
// 10,000 components in one writer, in ten and in a hundred.
void StartHeap(benchmark::State& state) {
    const int nComponents = static_cast<int>(state.range(0));
    const int nWriters = static_cast<int>(state.range(1));
    CCycleMachine machine;
    winsim::SetVss(qxbench::ManyComponents(nComponents, nWriters));
    if (!machine.CheckCycle(nComponents)) {
        state.SkipWithError("the cycle did not add and complete every component");
        return;
    }
    qxbench::HeapCount worst;
    for (auto _ : state) {
        machine.Tidy();
        CQXVss* pVss = GetVSSVista();
        qxbench::ArmHeapCount();
        const BOOL bStarted = pVss->Start(TEXT("C:\\"), 1);
        const qxbench::HeapCount count = qxbench::DisarmHeapCount();
        if (!bStarted) state.SkipWithError("Start failed");
        pVss->Stop();
        pVss->Release();
        if (count.cbPeak > worst.cbPeak) worst = count;
    }
    winsim::SetCallRecord(true);

    const double dRecords = static_cast<double>(sizeof(COMPONENT_RECORD)) * nComponents +
                            static_cast<double>(sizeof(WRITER_RECORD)) * nWriters;
    state.counters["peak_bytes"] = static_cast<double>(worst.cbPeak);
    state.counters["kept_bytes"] = static_cast<double>(worst.cbCurrent);
    state.counters["record_bytes"] = dRecords;
    state.counters["peak_to_records"] = static_cast<double>(worst.cbPeak) / dRecords;
    state.counters["allocations"] = static_cast<double>(worst.nAllocations);
}

BENCHMARK(StartStopScaling)->Unit(benchmark::kMillisecond);
BENCHMARK(StartHeap)
    ->ArgNames({"components", "writers"})
    ->Args({10000, 1})
    ->Args({10000, 10})
    ->Args({10000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One Start + Stop, for an instruction counter to count (tools/bench.sh runs it under
// callgrind, collecting inside this function only): instructions do not depend on caches or on
// the machine's load, so their ratios show plainly whether the work grows linearly.
__attribute__((noinline)) bool CountedCycle(CQXVss* pVss) {
    return pVss->Start(TEXT("C:\\"), 1) && pVss->Stop();
}

// --count-cycle=<components>: one untimed cycle first, then CountedCycle, on a machine of that
// many components over ten writers. Exits 0 when both cycles worked.
int CountCycle(int nComponents) {
    CCycleMachine machine;
    winsim::SetVss(qxbench::ManyComponents(nComponents, kWriters));
    if (!machine.CheckCycle(nComponents)) return 1;
    machine.Tidy();
    CQXVss* pVss = GetVSSVista();
    const bool bCycle = CountedCycle(pVss);
    pVss->Release();
    winsim::SetCallRecord(true);
    return bCycle ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string strCount = "--count-cycle=";
    if (argc == 2 && std::string(argv[1]).rfind(strCount, 0) == 0)
        return CountCycle(std::atoi(argv[1] + strCount.size()));
    // glibc gives a freed block of 30 MB (the table of 10,000 components) back to the system, so
    // the next cycle pays 7,500 page faults for it afresh, while it keeps the smaller sizes'
    // blocks for reuse: a policy of the allocator, not work of the library, that would count
    // against the largest size alone. Fixed thresholds keep every size's memory for reuse.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
