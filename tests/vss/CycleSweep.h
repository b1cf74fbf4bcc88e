// What both sweeps share: the machines a host's full cycle runs on, and the cycle itself
// (GetVSSVista, Start, GetShadowVolume, Expose, Stop, Release) with what each operation answered
// and which platform calls it made. Every run must end with ExpectNothingLeft.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "OutcomeCode.h"
#include "TestSupport.h"
#include "VssObjectTest.h"
#include "QXConfig.h"
#include "QXVss.h"

#include <winsim/agent.h>

namespace sweep {

enum Op { kGet, kStart, kShadow, kExpose, kStop, kRelease, kOps };
const char* OpName(int iOp);

// A machine the cycle runs on. Each one makes some failure points happen that the others do
// not: a snapshot set to abort, a log file to append to, an agent that ends without signalling
// (its exit code read), a launch that fails (a system message read for the error record).
struct Machine {
    const char* pszName = "";
    bool bWow64 = false;
    enum class Agent { None, Signals, Silent } agent = Agent::None;
    bool bSnapshotRefused = false;  // DoSnapshotSet reports a failed status: Start aborts the set
    bool bLogExists = false;        // the log file is there before: opened, not created
};
extern const std::vector<Machine> kMachines;
std::string PrintMachine(const ::testing::TestParamInfo<Machine>& info);
void PrintTo(const Machine& machine, std::ostream* pStream);

// What one operation answered: its result (for GetVSSVista: an object or not) and, traced, the
// outcome code the host reads afterwards.
struct OpResult {
    bool bRan = false;
    BOOL bResult = FALSE;
    DWORD dwCode = 0;
    bool operator==(const OpResult& o) const {
        return bRan == o.bRan && bResult == o.bResult && dwCode == o.dwCode;
    }
};
std::string Describe(const OpResult& result);

// One platform call of an operation, made on the host's thread: its name and which of that
// operation's calls of this name it is (1 for the first).
struct CallPoint {
    int iOp;
    std::string name;
    unsigned nOccurrence;
};

struct CycleRun {
    std::array<OpResult, kOps> results;
    bool bThrew = false;
    std::vector<CallPoint> calls;       // in order
    std::vector<std::string> logLines;  // traced: the log after Release
};

// Hooks around each operation of a run, for what a sweep arms, disarms and looks at. after
// gets the object (null once released or never made) and what the operation answered.
struct CycleHooks {
    std::function<void(int iOp)> before;
    std::function<void(int iOp, CQXVss* pVss, const OpResult& result)> after;
};

// A fresh machine in the current directory (the test's folder): the trace log on, a version
// resource for the host name, the script of the machine's VSS or agent.
void PrepareMachine(const Machine& machine);

// Runs the whole cycle, as a host does, whatever each operation answers.
CycleRun RunCycle(const Machine& machine, const CycleHooks& hooks = {});

// The logger's function stack is empty (traced build): every entered operation returned.
bool LoggerStackEmpty();

// Every line of lines stands in of, in the same order: a log that only lost lines of another.
bool LinesWithin(const std::vector<std::string>& lines, const std::vector<std::string>& of);

}  // namespace sweep
