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
// The block is not one the agent can trust: its owner is neither the starter's user, LocalSystem
// nor the Administrators, or its request names another process. Nothing was taken, and nothing
// was written into it.
constexpr DWORD QX_AGENT_UNTRUSTED_BLOCK = 0x10000203;
// The library gave the snapshot up (a word other than "complete" came with "PALDRO event"): the
// backup was aborted.
constexpr DWORD QX_AGENT_GIVEN_UP = 0x10000204;
