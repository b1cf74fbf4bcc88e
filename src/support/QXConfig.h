// Build constants for the library's own sources: the traced and the standalone build share
// every source file and differ where `if constexpr (kTraced)` says so.
#pragma once

#include "QXExport.h"

// The traced build's behaviour: outcome codes in m_Error, its order of steps, no started state.
// The agent shares it, so the code of a failing step is the one the traced build records.
inline constexpr bool kTraced = !QX_BUILD_STANDALONE;
inline constexpr bool kStandalone = QX_BUILD_STANDALONE;
// The trace log: written by the traced library only, never by the agent.
inline constexpr bool kWritesTrace = kTraced && !QX_BUILD_AGENT;
