// CQXWin64OS: the WOW64 test and the per-thread switch of WOW64 file-system redirection. Every
// operation of the shadow-copy object asks its own instance, in both builds.
#include "QXWin64OS.h"

QX_LIB_BEGIN

namespace {

typedef BOOL(WINAPI* PFN_ISWOW64PROCESS)(HANDLE hProcess, PBOOL pbWow64Process);
typedef BOOL(WINAPI* PFN_WOW64DISABLEWOW64FSREDIRECTION)(PVOID* ppOldValue);
typedef BOOL(WINAPI* PFN_WOW64ENABLEWOW64FSREDIRECTION)(BOOLEAN bEnable);

// Looks a kernel32 function up by name; never linked, so the library loads on systems that
// lack it. Null when the function is missing.
template <class TFunction>
TFunction GetKernel32Function(LPCSTR pszName) {
    HMODULE hKernel32 = GetModuleHandleW(TEXT("kernel32"));
    if (hKernel32 == NULL) return NULL;
    // Through void*: FARPROC's declared type has nothing to do with the function's real one.
    return reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(hKernel32, pszName)));
}

// The WOW64 test. Looked up on every call: a system without "IsWow64Process" counts as not
// WOW64.
BOOL RunsUnderWow64() {
    PFN_ISWOW64PROCESS pfnIsWow64Process =
        GetKernel32Function<PFN_ISWOW64PROCESS>("IsWow64Process");
    if (pfnIsWow64Process == NULL) return FALSE;
    BOOL bWow64 = FALSE;
    if (!pfnIsWow64Process(GetCurrentProcess(), &bWow64)) return FALSE;
    return bWow64 ? TRUE : FALSE;
}

}  // namespace

CQXWin64OS::CQXWin64OS() : m_pOldValue(NULL), m_pfnEnableRedirection(NULL) {}

CQXWin64OS::~CQXWin64OS() {}

BOOL CQXWin64OS::IsWOW64Process() { return RunsUnderWow64(); }

BOOL CQXWin64OS::Activate64BitProcess() {
    if (!RunsUnderWow64()) return FALSE;
    // Looked up on every call: the library also runs on systems that lack them.
    PFN_WOW64DISABLEWOW64FSREDIRECTION pfnDisable =
        GetKernel32Function<PFN_WOW64DISABLEWOW64FSREDIRECTION>("Wow64DisableWow64FsRedirection");
    if (pfnDisable == NULL) return FALSE;
    // Redirection is the host thread's: it is switched off only when it can be switched on again.
    PFN_WOW64ENABLEWOW64FSREDIRECTION pfnEnable =
        GetKernel32Function<PFN_WOW64ENABLEWOW64FSREDIRECTION>("Wow64EnableWow64FsRedirection");
    if (pfnEnable == NULL) return FALSE;
    if (!pfnDisable(&m_pOldValue)) return FALSE;
    m_pfnEnableRedirection = pfnEnable;
    return TRUE;
}

BOOL CQXWin64OS::Deactivate64BitProcess() {
    PFN_WOW64ENABLEWOW64FSREDIRECTION pfnEnable = m_pfnEnableRedirection;
    if (pfnEnable == NULL) {
        // Not switched off here. Not WOW64: redirection was never off, nothing to undo.
        if (!RunsUnderWow64()) return TRUE;
        pfnEnable =
            GetKernel32Function<PFN_WOW64ENABLEWOW64FSREDIRECTION>("Wow64EnableWow64FsRedirection");
        if (pfnEnable == NULL) return FALSE;
    }
    // Redirection is restored by switching it on, not by handing the saved value back.
    if (!pfnEnable(TRUE)) return FALSE;
    m_pfnEnableRedirection = NULL;
    m_pOldValue = NULL;
    return TRUE;
}

QX_LIB_END
