// CQXWin64OS: the WOW64 test and the per-thread switch of WOW64 file-system redirection.
#pragma once

#include "QXPlatform.h"
#include "QXError.h"

QX_LIB_BEGIN

class QX_FRAMEWORK_CLASS CQXWin64OS {
public:
    QXSYSTEMS_API CQXWin64OS();
    // Does not switch redirection back on: callers pair Activate with Deactivate themselves.
    QXSYSTEMS_API virtual ~CQXWin64OS();

    // TRUE when this 32-bit process runs under WOW64 on 64-bit Windows.
    QXSYSTEMS_API BOOL IsWOW64Process();
    // Switches file-system redirection off for the calling thread; only when the function that
    // switches it on again is there too.
    QXSYSTEMS_API BOOL Activate64BitProcess();
    // Switches file-system redirection on again for the calling thread. What this instance
    // switched off it switches on with the function it found then, asking nothing again.
    QXSYSTEMS_API BOOL Deactivate64BitProcess();

private:
    PVOID m_pOldValue;  // stored only; redirection is restored by switching it on
    // Never changed: no operation of the class reports through it. It stays because the
    // framework's class is laid out with it, and hosts of QXSystems.dll may know that layout.
    CQXError m_Error;
    // "Wow64EnableWow64FsRedirection", found by the Activate that switched redirection off and
    // kept until it is on again: switching back never depends on a look-up or a WOW64 test
    // that could fail in between. Null when this instance has nothing to switch back.
    BOOL(WINAPI* m_pfnEnableRedirection)(BOOLEAN bEnable);

    friend struct CQXWin64OSTestAccess;
};

QX_LIB_END
