// CQXWin64OS: the WOW64 test and the per-thread switch of WOW64 file-system redirection.
#include "QXWin64OS.h"

#include "Wow64Test.h"

QX_LIB_BEGIN

CQXWin64OS::CQXWin64OS() : m_pOldValue(NULL), m_pfnEnableRedirection(NULL) {}

CQXWin64OS::~CQXWin64OS() {}

BOOL CQXWin64OS::IsWOW64Process() { return IsRunningUnderWow64(); }

BOOL CQXWin64OS::Activate64BitProcess() {
    if (!IsRunningUnderWow64()) return FALSE;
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
        if (!IsRunningUnderWow64()) return TRUE;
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
