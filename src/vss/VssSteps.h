// Small pieces that Start, the writer table, GetShadowVolume and Stop share: bounded text copies,
// the wait for an asynchronous VSS step, and the WOW64 test of each build.
#pragma once

#include "QXConfig.h"
#include "QXOwners.h"
#include "../bridge/QXWin64OS.h"
#include "../bridge/Wow64Test.h"

QX_LIB_BEGIN

// The length of pszText, or 0 for a null text.
inline size_t QXTextLength(LPCWSTR pszText) {
    size_t cch = 0;
    if (pszText != NULL)
        while (pszText[cch] != 0) ++cch;
    return cch;
}

// Copies pszSrc into a buffer of cchDst characters: at most cchDst - 1 characters, always
// terminated; a null source gives the empty text, a buffer of no characters is left alone.
inline void QXCopyText(WCHAR* pszDst, size_t cchDst, LPCWSTR pszSrc) {
    if (cchDst == 0) return;
    size_t i = 0;
    if (pszSrc != NULL)
        for (; i + 1 < cchDst && pszSrc[i] != 0; ++i) pszDst[i] = pszSrc[i];
    pszDst[i] = 0;
}

// Appends pszSrc to the terminated text in a buffer of cchDst characters, stopping where the
// buffer ends.
inline void QXAppendText(WCHAR* pszDst, size_t cchDst, LPCWSTR pszSrc) {
    size_t cch = QXTextLength(pszDst);
    if (cch < cchDst) QXCopyText(pszDst + cch, cchDst - cch, pszSrc);
}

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

// The WOW64 test of an operation: the traced build asks its CQXWin64OS; the standalone build
// asks kernel32 directly.
inline BOOL QXRunsUnderWow64(CQXWin64OS& os) {
    if constexpr (kTraced) return os.IsWOW64Process();
    return IsRunningUnderWow64();
}

QX_LIB_END
