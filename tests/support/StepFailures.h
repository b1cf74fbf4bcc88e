// The steps of a snapshot failing one at a time. The native Start and the 64-bit agent run the
// same steps and stop with the same code, and the agent's answer to the library is that code:
// the tests of both paths run this one table.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "TestSupport.h"

struct StepFailure {
    const char* pszName = "";
    winsim::ForcedResult forced = {};    // the call that fails (none when its name is empty)
    const char* pszAsyncStep = nullptr;  // or the asynchronous step whose status is negative
    HRESULT hrAsyncStatus = S_OK;        // ... and that status
    int iMode = 1;                       // the backup mode Start is given
    const char* pszStep = "";            // the failing step's trace text (native path)
    DWORD dwCode = 0;          // what Start records; what the agent answers and exits with
    bool bComJoined = true;    // Start got past CoInitializeEx
    bool bWriters = false;     // the writer table was filled (native path)
    bool bSetStarted = false;  // a snapshot set was started: VSS is told it is abandoned
    // The native Start makes the failing call. The agent asks for the snapshot's properties
    // before it answers; the native path only in GetShadowVolume.
    bool bInNativeStart = true;
};

// Every row, and the rows whose failure the native Start meets.
const std::vector<StepFailure>& StepFailures();
std::vector<StepFailure> NativeStartFailures();

// Makes the machine fail as the row says.
void ArrangeFailure(const StepFailure& failure);

// Failures name the case, not its bytes.
void PrintTo(const StepFailure& failure, std::ostream* pStream);
std::string StepFailureName(const ::testing::TestParamInfo<StepFailure>& info);
