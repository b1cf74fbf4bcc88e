// Build constant for the library's own sources: the traced and the standalone build share
// every source file and differ where `if constexpr (kTraced)` says so.
#pragma once

#include "QXExport.h"

inline constexpr bool kTraced = !QX_BUILD_STANDALONE;
inline constexpr bool kStandalone = QX_BUILD_STANDALONE;
