// Start + Stop on the native path against the number of components, against a bare requester,
// and the heap Start holds at its peak against the bytes of the texts the writer table keeps.
// Built once per build. The scripted VSS is part of what is timed: it is the platform's share.
// winsim's record of calls is off while timing, as for every figure (a test's instrument, not
// the platform's work); one untimed cycle with it on first checks that every component was added
// and reported backed up, and that the bare requester made the library's VSS calls.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BareRequester.h"
#include "BenchSupport.h"
#include "HeapCounter.h"
#include "QXConfig.h"
#include "QXVss.h"

namespace {

// Whether the traced build writes its log: on for figures 2 and 3, off for figure 5 (without
// "QX_LOG.INI" the logger runs every trace operation and writes nothing).
enum class Log { On, Off };

// The VSS and COM calls of winsim's record, in order, each as its name and arguments; an
// address is only "address" (the library's out-parameters and the bare requester's live in
// different places). The rest of the record (privileges, the WOW64 test, the display path, the
// log) is the library's own work, which the bare requester leaves out.
bool IsVssCall(const std::string& strName) {
    static const char* const s_apszFunctions[] = {"CoInitializeEx",
                                                  "CoInitializeSecurity",
                                                  "CoUninitialize",
                                                  "CoTaskMemFree",
                                                  "CreateVssBackupComponentsInternal",
                                                  "VssFreeSnapshotPropertiesInternal",
                                                  "SysFreeString"};
    if (strName.rfind("IVss", 0) == 0) return true;
    return std::find(std::begin(s_apszFunctions), std::end(s_apszFunctions), strName) !=
           std::end(s_apszFunctions);
}

std::vector<std::string> VssCalls() {
    std::vector<std::string> calls;
    for (const winsim::Call& call : winsim::Calls()) {
        if (!IsVssCall(call.name)) continue;
        std::string strCall = call.name + "(";
        for (size_t i = 0; i < call.args.size(); ++i) {
            if (i != 0) strCall += ", ";
            strCall += call.args[i].rfind("0x", 0) == 0 ? "address" : call.args[i];
        }
        calls.push_back(strCall + ")");
    }
    return calls;
}

// A fresh machine in a folder of its own, the traced build's log on or off there.
class CCycleMachine {
public:
    explicit CCycleMachine(Log log = Log::On) {
        if (kTraced && log == Log::On) m_folder.WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
        qxbench::SetHostName();
    }

    // A new log and an empty record of the platform's calls: before each checked cycle (its log
    // holds its records alone), and before each turn of figure 2 (see there).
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

    // One cycle of the library and one of the bare requester with the record of calls on: what
    // is wrong with the pair (the library's cycle did not add and report every component, or the
    // bare requester's VSS calls are not the library's), or empty when nothing is.
    std::string CheckAgainstBare(int nComponents) const {
        if (!CheckCycle(nComponents)) return "the library's cycle did not add every component";
        winsim::SetCallRecord(true);
        Tidy();
        CQXVss* pVss = GetVSSVista();
        const bool bCycle = pVss->Start(TEXT("C:\\"), 1) && pVss->Stop();
        pVss->Release();
        const std::vector<std::string> library = VssCalls();
        Tidy();
        bool bBare = false;
        {
            qxbench::CBareRequester bare;
            bBare = bare.Start(TEXT("C:\\"), VSS_BT_FULL) && bare.Stop();
        }
        const std::vector<std::string> floor = VssCalls();
        Tidy();
        winsim::SetCallRecord(false);
        if (!bCycle || !bBare) return "a cycle failed";
        const auto difference =
            std::mismatch(library.begin(), library.end(), floor.begin(), floor.end());
        if (difference.first == library.end() && difference.second == floor.end()) return "";
        return "the bare requester's VSS calls are not the library's: call " +
               std::to_string(difference.first - library.begin() + 1) + " is " +
               (difference.first != library.end() ? *difference.first : "none") +
               " in the library, " +
               (difference.second != floor.end() ? *difference.second : "none") + " in the floor";
    }

private:
    qxbench::CWorkFolder m_folder;
};

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// One timed Start + Stop of the library's object or of the bare requester, in milliseconds.
double TimedCycleMs(CQXVss* pVss) {
    const auto tStart = std::chrono::steady_clock::now();
    pVss->Start(TEXT("C:\\"), 1);
    pVss->Stop();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart)
        .count();
}

double TimedCycleMs(qxbench::CBareRequester& bare) {
    const auto tStart = std::chrono::steady_clock::now();
    bare.Start(TEXT("C:\\"), VSS_BT_FULL);
    bare.Stop();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart)
        .count();
}

// Figure 2: Start and Stop of one object, timed together (the object is made and released
// outside), on machines of 100, 1,000 and 10,000 components over ten writers: the shape of a
// database or virtualisation server, where a few writers hold them all. Each iteration runs
// every size in turn, as many cycles as make 10,000 components (100 of 100, 10 of 1,000, one of
// 10,000), the sizes' order turning round from one iteration to the next; so load from elsewhere
// on the machine falls on all sizes alike, and the medians leave out the iterations it hit
// hardest. Linear work takes the same time for each size's turn. The turn's timed cycles append
// to one log, new at their start, as a host's backups one after the other append to the one
// log the library never truncates: every turn writes the same 2.8 MB, whatever its size. A new log
// for each cycle would time the system's append at 2.8 MB against 280 KB files, which costs more a
// record (the pages no longer stay in the caches) and is the platform's, not the library's.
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
            double dTurnMs = 0;
            // The first cycle of a turn, on a script just set, is not timed: every size is timed
            // as it runs again and again, the largest one included. The timed ones start a new
            // log.
            for (int iCycle = -1; iCycle < nCycles; ++iCycle) {
                state.PauseTiming();
                if (iCycle == 0) machine.Tidy();
                CQXVss* pVss = GetVSSVista();
                state.ResumeTiming();
                const double dMs = TimedCycleMs(pVss);
                if (iCycle >= 0) dTurnMs += dMs;
                state.PauseTiming();
                pVss->Release();
                state.ResumeTiming();
            }
            cycleMs[iSize].push_back(dTurnMs / nCycles);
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

// Figure 5: Start and Stop of one object against a bare requester (BareRequester.h) that makes
// the same VSS calls on the same scripted VSS and keeps only what SetBackupSucceeded needs, at
// 100, 1,000 and 10,000 components over ten writers, the traced build with its log off. Every
// size runs in turn as for figure 2; within a turn the two sides alternate cycle by cycle (which
// one goes first alternates with the iterations), the first pair untimed. The object and the
// requester are made and ended outside the timing, their kept components with them.
void StartStopAgainstBare(benchmark::State& state) {
    CCycleMachine machine(Log::Off);
    std::vector<winsim::VssScript> scripts;
    for (int nComponents : kSizes) {
        scripts.push_back(qxbench::ManyComponents(nComponents, kWriters));
        winsim::SetVss(scripts.back());
        const std::string strWrong = machine.CheckAgainstBare(nComponents);
        if (!strWrong.empty()) {
            state.SkipWithError(strWrong.c_str());
            return;
        }
    }

    std::vector<double> libraryMs[3], bareMs[3];
    int iFirst = 0;
    bool bLibraryFirst = true;
    for (auto _ : state) {
        for (int iTurn = 0; iTurn < 3; ++iTurn) {
            const int iSize = (iFirst + iTurn) % 3;
            state.PauseTiming();
            winsim::SetVss(scripts[iSize]);
            state.ResumeTiming();
            const int nCycles = kComponentsPerTurn / kSizes[iSize];
            double dLibrary = 0, dBare = 0;
            for (int iCycle = -1; iCycle < nCycles; ++iCycle) {
                for (int iSide = 0; iSide < 2; ++iSide) {
                    state.PauseTiming();
                    machine.Tidy();
                    const bool bLibrary = (iSide == 0) == bLibraryFirst;
                    if (bLibrary) {
                        CQXVss* pVss = GetVSSVista();
                        state.ResumeTiming();
                        const double dMs = TimedCycleMs(pVss);
                        state.PauseTiming();
                        pVss->Release();
                        if (iCycle >= 0) dLibrary += dMs;
                    } else {
                        auto pBare = std::make_unique<qxbench::CBareRequester>();
                        state.ResumeTiming();
                        const double dMs = TimedCycleMs(*pBare);
                        state.PauseTiming();
                        pBare.reset();
                        if (iCycle >= 0) dBare += dMs;
                    }
                    state.ResumeTiming();
                }
            }
            libraryMs[iSize].push_back(dLibrary / nCycles);
            bareMs[iSize].push_back(dBare / nCycles);
        }
        iFirst = (iFirst + 1) % 3;
        bLibraryFirst = !bLibraryFirst;
    }
    winsim::SetCallRecord(true);

    for (int i = 0; i < 3; ++i) {
        const std::string strSize = std::to_string(kSizes[i]);
        const double dLibrary = Median(libraryMs[i]);
        const double dBare = Median(bareMs[i]);
        state.counters["ms_library_" + strSize] = dLibrary;
        state.counters["ms_bare_" + strSize] = dBare;
        state.counters["ratio_" + strSize] = dBare > 0 ? dLibrary / dBare : 0;
    }
}

// The bytes of the texts that the writer table keeps for a machine, each with its terminator:
// every writer's name, and every component's name, logical path and display path (the logical
// path, a backslash unless it is empty or ends with one, the name, and a backslash in front
// unless the text begins with one). The benchmark's texts stay far below 511 characters.
double TextBytes(const winsim::VssScript& script) {
    size_t cch = 0;
    for (const winsim::ScriptedWriter& writer : script.writers) {
        cch += writer.name.size() + 1;
        for (const winsim::ScriptedComponent& component : writer.components) {
            const std::u16string strLogical = component.logicalPath.value_or(u"");
            std::u16string strDisplay = strLogical;
            if (!strDisplay.empty() && strDisplay.back() != u'\\') strDisplay += u'\\';
            strDisplay += component.name;
            if (strDisplay.empty() || strDisplay.front() != u'\\') strDisplay.insert(0, 1, u'\\');
            cch += component.name.size() + 1 + strLogical.size() + 1 + strDisplay.size() + 1;
        }
    }
    return static_cast<double>(cch * sizeof(WCHAR));
}

// Figure 3: the library's heap during Start at its peak, against the bytes of the texts it
// keeps: 10,000 components in one writer, in ten and in a hundred.
void StartHeap(benchmark::State& state) {
    const int nComponents = static_cast<int>(state.range(0));
    const int nWriters = static_cast<int>(state.range(1));
    CCycleMachine machine;
    const winsim::VssScript script = qxbench::ManyComponents(nComponents, nWriters);
    winsim::SetVss(script);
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

    const double dTexts = TextBytes(script);
    state.counters["peak_bytes"] = static_cast<double>(worst.cbPeak);
    state.counters["kept_bytes"] = static_cast<double>(worst.cbCurrent);
    state.counters["text_bytes"] = dTexts;
    state.counters["peak_to_texts"] = static_cast<double>(worst.cbPeak) / dTexts;
    state.counters["allocations"] = static_cast<double>(worst.nAllocations);
}

BENCHMARK(StartStopScaling)->Unit(benchmark::kMillisecond);
BENCHMARK(StartStopAgainstBare)->Unit(benchmark::kMillisecond);
BENCHMARK(StartHeap)
    ->ArgNames({"components", "writers"})
    ->Args({10000, 1})
    ->Args({10000, 10})
    ->Args({10000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One Start + Stop of the library, or of the bare requester, for an instruction counter to count
// (tools/bench.sh runs them under callgrind, collecting inside these functions only):
// instructions do not depend on caches or on the machine's load, so their ratios show plainly
// whether the work grows linearly, and how much of it is the library's own.
__attribute__((noinline)) bool CountedCycle(CQXVss* pVss) {
    return pVss->Start(TEXT("C:\\"), 1) && pVss->Stop();
}

__attribute__((noinline)) bool CountedBareCycle(qxbench::CBareRequester& bare) {
    return bare.Start(TEXT("C:\\"), VSS_BT_FULL) && bare.Stop();
}

// --count-cycle=<components> [--log-off] or --count-bare=<components>: one untimed cycle of the
// library first (and its check against the bare requester), then the counted cycle of one side,
// on a machine of that many components over ten writers. Exits 0 when every cycle worked.
int CountCycle(int nComponents, bool bBare, Log log) {
    CCycleMachine machine(log);
    winsim::SetVss(qxbench::ManyComponents(nComponents, kWriters));
    if (!machine.CheckAgainstBare(nComponents).empty()) return 1;
    machine.Tidy();
    bool bCycle = false;
    if (bBare) {
        qxbench::CBareRequester bare;
        bCycle = CountedBareCycle(bare);
    } else {
        CQXVss* pVss = GetVSSVista();
        bCycle = CountedCycle(pVss);
        pVss->Release();
    }
    winsim::SetCallRecord(true);
    return bCycle ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string strCycle = "--count-cycle=", strBare = "--count-bare=";
    const std::string strFirst = argc >= 2 ? argv[1] : "";
    const Log log = argc == 3 && std::string(argv[2]) == "--log-off" ? Log::Off : Log::On;
    if (strFirst.rfind(strCycle, 0) == 0)
        return CountCycle(std::atoi(argv[1] + strCycle.size()), false, log);
    if (strFirst.rfind(strBare, 0) == 0)
        return CountCycle(std::atoi(argv[1] + strBare.size()), true, log);
    // Left to itself, glibc may give the largest size's memory back to the system after a cycle
    // (a block above its mapping threshold, a heap top above its trim threshold), so the next
    // cycle pays the page faults afresh, while it keeps the smaller sizes' memory for reuse: a
    // policy of the allocator, not work of the library, that would count against the largest
    // size alone. Fixed thresholds keep every size's memory for reuse.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
