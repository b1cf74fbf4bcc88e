// The exit codes of PALDRO.exe, and the codes it reports in dwReturnCode besides the code of
// the snapshot step that failed (the code the traced library would record for it).
#pragma once

#include "QXPlatform.h"

// The shadow copy was taken, held and completed on "PALDRO event".
constexpr DWORD QX_AGENT_DONE = 0;
// No argument, an unknown one or "/?": the usage was printed.
constexpr DWORD QX_AGENT_USAGE = 2;
// The process that started the agent cannot be found or watched (it may have ended already):
// no shadow copy is taken, because nobody could be relied on to end it.
constexpr DWORD QX_AGENT_NO_STARTER = 0x10000201;
// The process that started the agent ended before "PALDRO event": the backup was aborted.
constexpr DWORD QX_AGENT_STARTER_ENDED = 0x10000202;
