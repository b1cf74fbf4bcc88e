// The WOW64 test, shared by CQXWin64OS and the standalone build's operations.
#pragma once

#include "QXPlatform.h"

typedef BOOL(WINAPI* PFN_ISWOW64PROCESS)(HANDLE hProcess, PBOOL pbWow64Process);
typedef BOOL(WINAPI* PFN_WOW64DISABLEWOW64FSREDIRECTION)(PVOID* ppOldValue);
typedef BOOL(WINAPI* PFN_WOW64ENABLEWOW64FSREDIRECTION)(BOOLEAN bEnable);

// Looks a kernel32 function up by name; never linked, so the library loads on systems that
// lack it. Null when the function is missing.
template <class TFunction>
inline TFunction GetKernel32Function(LPCSTR pszName) {
    HMODULE hKernel32 = GetModuleHandleW(TEXT("kernel32"));
    if (hKernel32 == NULL) return NULL;
    // Through void*: FARPROC's declared type has nothing to do with the function's real one.
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(hKernel32, pszName)));
}

// Looked up on every call: a system without "IsWow64Process" counts as not WOW64.
inline BOOL IsRunningUnderWow64() {
    PFN_ISWOW64PROCESS pfnIsWow64Process =
        GetKernel32Function<PFN_ISWOW64PROCESS>("IsWow64Process");
    if (pfnIsWow64Process == NULL) return FALSE;
    BOOL bWow64 = FALSE;
    if (!pfnIsWow64Process(GetCurrentProcess(), &bWow64)) return FALSE;
    return bWow64 ? TRUE : FALSE;
}
