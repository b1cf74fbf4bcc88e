// The code a failed platform call leaves behind, for callers that answer with it.
#pragma once

#include "QXPlatform.h"

// dwError as the code of a failure, never 0: a call that failed without setting a code must not
// be taken for a success by whoever reads the answer.
inline DWORD QXFailureCode(DWORD dwError) {
    return dwError != 0 ? dwError : ERROR_INVALID_FUNCTION;
}

// The same for the thread's last-error code, read at once after the call that failed.
inline DWORD QXFailureCode() { return QXFailureCode(::GetLastError()); }
