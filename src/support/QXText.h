// Bounded copies of wide texts into fixed buffers: every copy stops where the buffer ends and is
// always terminated, so a longer text is cut short and the operation goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QXPlatform.h"

// The length of pszText, or 0 for a null text.
inline size_t QXTextLength(LPCWSTR pszText) {
    size_t cch = 0;
    if (pszText != NULL)
        while (pszText[cch] != 0) ++cch;
    return cch;
}

// Copies pszSrc into a buffer of cchDst characters: at most cchDst - 1 characters, always
// terminated; a null source gives the empty text, a buffer of no characters is left alone.
// cchSrc bounds what is read of the source, for a field that may lack its terminator.
inline void QXCopyText(WCHAR* pszDst, size_t cchDst, LPCWSTR pszSrc, size_t cchSrc = SIZE_MAX) {
    if (cchDst == 0) return;
    size_t i = 0;
    if (pszSrc != NULL)
        for (; i + 1 < cchDst && i < cchSrc && pszSrc[i] != 0; ++i) pszDst[i] = pszSrc[i];
    pszDst[i] = 0;
}

// Appends pszSrc to the terminated text in a buffer of cchDst characters, stopping where the
// buffer ends.
inline void QXAppendText(WCHAR* pszDst, size_t cchDst, LPCWSTR pszSrc) {
    size_t cch = QXTextLength(pszDst);
    if (cch < cchDst) QXCopyText(pszDst + cch, cchDst - cch, pszSrc);
}
