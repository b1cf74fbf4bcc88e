// Bounded copies of wide texts into fixed buffers: every copy stops where the buffer ends and is
// always terminated. Where a text names what is snapshotted, exposed or read, a text that does
// not fit is refused (QXCopyHostName), never used cut.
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

// The length of the text in the first cchMax characters of pch: up to its first NUL, or cchMax
// when none comes before. Looks at every character without stopping (a loop the compiler turns
// into vector compares) and looks for where the NUL is only when there is one.
inline size_t QXTextLengthWithin(const WCHAR* pch, size_t cchMax) {
    WCHAR wNul = 0;  // not bool: the compiler vectorises an integer's OR, not a bool's
    for (size_t i = 0; i < cchMax; ++i) wNul |= pch[i] == 0;
    if (wNul == 0) return cchMax;
    size_t cch = 0;
    while (pch[cch] != 0) ++cch;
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

// Reads a name the host passed into a buffer of cchCopy characters, no further than the buffer
// reaches: the copy the operation works on and traces. Answers 0 when the name fits whole with
// its terminator; ERROR_INVALID_PARAMETER for a null or empty name; ERROR_FILENAME_EXCED_RANGE
// for one that does not fit, whose copy then holds only its first cchCopy - 1 characters, for
// the trace and nothing else.
inline DWORD QXCopyHostName(WCHAR* pszCopy, size_t cchCopy, LPCWSTR pszName) {
    QXCopyText(pszCopy, cchCopy, pszName, cchCopy);
    if (pszName == NULL || pszName[0] == 0) return ERROR_INVALID_PARAMETER;
    const size_t cch = QXTextLength(pszCopy);
    // The copy stopped at the buffer's end: whether a terminator came next is not read.
    return cch + 1 < cchCopy || pszName[cch] == 0 ? 0 : ERROR_FILENAME_EXCED_RANGE;
}
