// The agent on the simulated machine (Linux): the same PALDRO.exe code, run as a program that
// the simulated CreateProcessW starts, for the tests and the sample host.
#pragma once

#include <winsim/control.h>

#include "QXExport.h"

namespace qxagent {

// PALDRO.exe as a program for winsim::RegisterProgram: the command line split into arguments
// as the C run time splits it, and QXAgentMain's answer as the exit code.
QX_DLL_EXPORT winsim::ProcessFunction SimulatedProgram();

// Makes the simulated machine a 64-bit Windows with the agent installed: the host process runs
// under WOW64, and PALDRO.exe is in the native system directory.
QX_DLL_EXPORT void InstallOnSimulatedMachine();

}  // namespace qxagent
