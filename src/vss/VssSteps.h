// Small pieces that Start, the writer table, GetShadowVolume and Stop share: the wait for an
// asynchronous VSS step and the WOW64 test of each build (bounded text copies: QXText.h).
#pragma once

#include <new>
#include <stdexcept>

#include "QXConfig.h"
#include "QXOwners.h"
#include "QXText.h"
#include "../bridge/QXWin64OS.h"
#include "../bridge/Wow64Test.h"

QX_LIB_BEGIN

// Makes an asynchronous VSS call and waits for it without a time limit. The result is the
// call's own result when that is not S_OK exactly, else the first result of Wait and QueryStatus
// that is not S_OK, else E_UNEXPECTED when the operation reports a negative status. The
// IVssAsync is released on every path.
template <class TInterface, class TMethod>
HRESULT QXCallAndWait(TInterface* pInterface, TMethod pfnMethod) {
    CQXComPtr<IVssAsync> pAsync;
    HRESULT hr = (pInterface->*pfnMethod)(pAsync.put());
    if (hr != S_OK) return hr;
    if (!pAsync) return S_OK;
    hr = pAsync->Wait(INFINITE);
    if (hr != S_OK) return hr;
    HRESULT hrStatus = 0;
    hr = pAsync->QueryStatus(&hrStatus, NULL);
    if (hr != S_OK) return hr;
    return hrStatus < 0 ? E_UNEXPECTED : S_OK;
}

// The outcome code of the exception an operation caught at its boundary (call it inside the
// handler): a failed allocation, or a container grown past its maximum, is E_OUTOFMEMORY;
// anything else E_UNEXPECTED.
inline DWORD QXCodeOfCaughtException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return static_cast<DWORD>(E_OUTOFMEMORY);
    } catch (const std::length_error&) {
        return static_cast<DWORD>(E_OUTOFMEMORY);
    } catch (...) {
        return static_cast<DWORD>(E_UNEXPECTED);
    }
}

// Undoes an object's own COM initialisation, if it holds one (its m_bComInitialized), and only
// that: an apartment the host made stays the host's.
inline void QXLeaveCom(bool& rbComInitialized) {
    if (!rbComInitialized) return;
    rbComInitialized = false;
    ::CoUninitialize();
}

// The WOW64 test of an operation: the traced build asks its CQXWin64OS; the standalone build
// asks kernel32 directly.
inline BOOL QXRunsUnderWow64(CQXWin64OS& os) {
    if constexpr (kTraced) return os.IsWOW64Process();
    return IsRunningUnderWow64();
}

QX_LIB_END
