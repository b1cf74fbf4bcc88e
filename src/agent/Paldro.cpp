// PALDRO.exe, the 64-bit agent: a console program without a window of its own (the library
// starts it hidden).
#include "agent/AgentMain.h"

int wmain(int argc, wchar_t** argv) { return static_cast<int>(QX_LIB QXAgentMain(argc, argv)); }
