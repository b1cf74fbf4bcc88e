// The WOW64 test, shared by CQXWin64OS and the standalone build's operations.
#pragma once

#include "QXPlatform.h"

typedef BOOL(WINAPI* PFN_ISWOW64PROCESS)(HANDLE hProcess, PBOOL pbWow64Process);

// Looked up at run time on every call: systems without the function count as not WOW64.
inline BOOL IsRunningUnderWow64() {
    HMODULE hKernel32 = GetModuleHandleW(L"kernel32");
    if (hKernel32 == NULL) return FALSE;
    PFN_ISWOW64PROCESS pfnIsWow64Process =
        reinterpret_cast<PFN_ISWOW64PROCESS>(GetProcAddress(hKernel32, "IsWow64Process"));
    if (pfnIsWow64Process == NULL) return FALSE;
    BOOL bWow64 = FALSE;
    if (!pfnIsWow64Process(GetCurrentProcess(), &bWow64)) return FALSE;
    return bWow64 ? TRUE : FALSE;
}
