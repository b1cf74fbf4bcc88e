// One trace record against its floor. The record goes through the trace facade, as every trace
// point of the library does: the process-wide lock, the logger's look-up, the widening and
// formatting of the format, the record line, then the log file's lock, one write to a file
// opened for appending, and the lock given back. The floor is those last three calls alone,
// writing the same bytes to the same kind of file under the same kind of lock: what a log that
// appends whole lines, shared with other processes on both platforms, cannot do without (the
// system's appending alone keeps writes whole on Windows, not under Wine). The bare append
// write alone is measured beside them, to show what the lock weighs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "vss/VssTrace.h"

namespace {

// A component's display path of 80 characters, as the writer table traces it.
const WCHAR kPath[] =
    TEXT("\\Instances\\Production00001\\Databases\\Customer accounts database 000001 (primary)");
static_assert(sizeof(kPath) / sizeof(WCHAR) - 1 == 80, "an 80-character argument");
const char kFormat[] = "-> Add Component: %s";

struct CTraceFiles {
    std::string m_strLog;    // the library's log
    std::string m_strFloor;  // the floor's file
    HANDLE m_hFloor = INVALID_HANDLE_VALUE;
    HANDLE m_hFloorLock = NULL;
    std::string m_strRecord;  // one record's bytes, as the library wrote them
};
CTraceFiles g_files;

void WriteRecord() { qxtrace::Message(kFormat, kPath); }

void WriteAppend() {
    DWORD dwWritten = 0;
    BOOL bWritten = ::WriteFile(g_files.m_hFloor, g_files.m_strRecord.data(),
                                static_cast<DWORD>(g_files.m_strRecord.size()), &dwWritten, NULL);
    benchmark::DoNotOptimize(bWritten);
}

void WriteFloor() {
    DWORD dwWait = ::WaitForSingleObject(g_files.m_hFloorLock, 2000);
    benchmark::DoNotOptimize(dwWait);
    WriteAppend();
    ::ReleaseMutex(g_files.m_hFloorLock);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The sides in one loop, in turns of kTurn writes each (which side goes first rotates), each
// turn timed on its own: load from elsewhere on the machine falls on every side alike, and the
// medians of the turns leave out the turns it hit hardest. The files are cut back to their
// byte-order mark every kTrimEvery iterations, outside the timing, so they do not grow without
// end. Argument 0: winsim's record of calls off, as the figure is measured (a test's instrument
// that Windows does not have, and that would weigh each of the record's calls against the
// floor's); 1: on, to show its weight.
constexpr int kTurn = 32;
constexpr int kTrimEvery = 128;

void RecordAgainstFloor(benchmark::State& state) {
    winsim::SetCallRecord(state.range(0) != 0);
    void (*const apfnSides[])() = {WriteRecord, WriteFloor, WriteAppend};
    constexpr int kSides = 3;
    std::vector<double> turns[kSides];
    int iFirst = 0;
    int nSinceTrim = 0;
    for (auto _ : state) {
        for (int iTurn = 0; iTurn < kSides; ++iTurn) {
            const int iSide = (iFirst + iTurn) % kSides;
            const auto tStart = std::chrono::steady_clock::now();
            for (int i = 0; i < kTurn; ++i) apfnSides[iSide]();
            const std::chrono::duration<double, std::nano> turn =
                std::chrono::steady_clock::now() - tStart;
            turns[iSide].push_back(turn.count() / kTurn);
        }
        iFirst = (iFirst + 1) % kSides;
        if (++nSinceTrim == kTrimEvery) {
            nSinceTrim = 0;
            state.PauseTiming();
            if (::truncate(g_files.m_strLog.c_str(), 2) != 0 ||
                ::truncate(g_files.m_strFloor.c_str(), 2) != 0)
                state.SkipWithError("cannot trim the files");
            winsim::ClearCalls();
            state.ResumeTiming();
        }
    }
    const double dRecord = Median(turns[0]);
    const double dFloor = Median(turns[1]);
    const double dAppend = Median(turns[2]);
    state.counters["record_ns"] = dRecord;
    state.counters["floor_ns"] = dFloor;
    state.counters["append_ns"] = dAppend;
    state.counters["record_to_floor"] = dFloor > 0 ? dRecord / dFloor : 0;
    state.counters["record_to_append"] = dAppend > 0 ? dRecord / dAppend : 0;
    state.counters["record_bytes"] = static_cast<double>(g_files.m_strRecord.size());
    winsim::SetCallRecord(true);
}

BENCHMARK(RecordAgainstFloor)->ArgName("call_record")->Arg(0)->Arg(1);

std::string ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    qxbench::CWorkFolder folder;
    g_files.m_strLog = folder.PathOf("QXFramework.LOG");
    g_files.m_strFloor = folder.PathOf("Floor.LOG");
    // The logger as a shadow-copy object leaves it, inside Start: log on (all kinds), the host
    // and module names and the function part in front of every record.
    folder.WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
    qxbench::SetHostName();
    GetLogger()->m_strModuleName = TEXT("Quorel");
    qxtrace::Enter("BOOL CQXVssVista::Start(LPCTSTR pstrVolume=%s, int iBackupMode=%d)",
                   TEXT("C:\\"), 1);

    // The bytes of one record, as the library writes them.
    const size_t cbBefore = ReadAll(g_files.m_strLog).size();
    qxtrace::Message(kFormat, kPath);
    g_files.m_strRecord = ReadAll(g_files.m_strLog).substr(cbBefore);
    if (g_files.m_strRecord.size() < 2 * 80 ||
        g_files.m_strRecord.compare(g_files.m_strRecord.size() - 4, 4, "\r\0\n\0", 4) != 0) {
        std::fprintf(stderr, "the library wrote no record (%zu bytes)\n",
                     g_files.m_strRecord.size());
        return 1;
    }

    // The floor's file, opened as the logger opens its own, beginning with the same mark, and
    // its lock, of the same kind as the log's.
    g_files.m_hFloor = ::CreateFileW(winsim::ToWindowsPath(g_files.m_strFloor).c_str(),
                                     GENERIC_READ | FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_NEW, 0, NULL);
    if (g_files.m_hFloor == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot create %s\n", g_files.m_strFloor.c_str());
        return 1;
    }
    g_files.m_hFloorLock = ::CreateMutexW(NULL, FALSE, TEXT("Global\\QX_LOG-floor"));
    if (g_files.m_hFloorLock == NULL ||
        ::WaitForSingleObject(g_files.m_hFloorLock, 0) != WAIT_OBJECT_0 ||
        !::ReleaseMutex(g_files.m_hFloorLock)) {
        std::fprintf(stderr, "the floor's lock cannot be taken\n");
        return 1;
    }
    DWORD dwWritten = 0;
    ::WriteFile(g_files.m_hFloor, "\xFF\xFE", 2, &dwWritten, NULL);
    if (::truncate(g_files.m_strLog.c_str(), 2) != 0) return 1;
    winsim::ClearCalls();

    benchmark::RunSpecifiedBenchmarks();

    ::CloseHandle(g_files.m_hFloorLock);
    ::CloseHandle(g_files.m_hFloor);
    qxtrace::Return(TRUE);
    DeleteLogger();
    benchmark::Shutdown();
    return 0;
}
