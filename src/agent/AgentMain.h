// PALDRO.exe's work, whatever starts it: the Windows entry point, or the simulated machine's
// process on Linux.
#pragma once

#include "QXExport.h"
#include "QXPlatform.h"

QX_LIB_BEGIN

// Runs the agent with the program's arguments (argv[0] is the program's name) and answers its
// exit code (AgentCodes.h). Nothing leaves it as an exception.
DWORD QXAgentMain(int argc, const WCHAR* const* argv);

QX_LIB_END
