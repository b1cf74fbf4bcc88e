// CQXString: the framework's wide-character (UTF-16) string value.
//
// Its layout is plain data (pointers and 32-bit values, no standard-library member), so every
// compiler that includes this header sees the same size. A host uses none of it: its code is in
// the framework's DLL (QX_NOT_FOR_HOSTS). No member throws: a string whose text
// could not be allocated becomes empty and reports IsOutOfMemory(), and everything made from it
// reports it too. (An exception could not cross from the framework's DLL into its caller
// anyway: each module carries its own C++ runtime.)
#pragma once

#include "QXExport.h"
#include "QXTypes.h"

class QX_FRAMEWORK_CLASS CQXString {
public:
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString() noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString(LPCWSTR pszText) noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString(const CQXString& str) noexcept;
    // The framework's string library has a plain destructor; the standalone copy a virtual one.
#if QX_BUILD_STANDALONE
    virtual QX_NOT_FOR_HOSTS ~CQXString();
#else
    QXSTRING_API QX_NOT_FOR_HOSTS ~CQXString();
#endif

    QXSTRING_API QX_NOT_FOR_HOSTS CQXString& operator=(const CQXString& str) noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString& operator=(LPCWSTR pszText) noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString& operator=(WCHAR ch) noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString& operator+=(LPCWSTR pszText) noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString operator+(LPCWSTR pszText) const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS bool operator==(LPCWSTR pszText) const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS bool operator!=(LPCWSTR pszText) const noexcept;

    // Nonzero when found at or after dwStart; *pdwPos then receives the index.
    QXSTRING_API QX_NOT_FOR_HOSTS int Find(WCHAR ch, DWORD* pdwPos, DWORD dwStart) const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS int Find(LPCWSTR pszText, DWORD* pdwPos,
                                           DWORD dwStart) const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString Left(DWORD dwCount) const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS CQXString Right(DWORD dwCount) const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS int Format(LPCWSTR pszFormat, ...) noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS DWORD GetLength() const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS int IsEmpty() const noexcept;
    QXSTRING_API QX_NOT_FOR_HOSTS operator LPCWSTR() const noexcept;

    // Nonzero when an allocation failed while this text was made: it is then empty, and so is
    // every string made from it, until a whole new text is assigned.
    int IsOutOfMemory() const { return m_bOutOfMemory; }

private:
    // Replace the text with, or append, the first cch characters of pch (which may point into
    // this very string); out of memory when the room cannot be had.
    void Assign(const WCHAR* pch, DWORD cch) noexcept;
    void Append(const WCHAR* pch, DWORD cch) noexcept;
    // Frees the text's block and takes pszText, with room for dwCapacity characters.
    void Adopt(WCHAR* pszText, DWORD dwCapacity) noexcept;
    void SetOutOfMemory() noexcept;
    // The destructor's first step: a raw block still set hands its characters to the text and
    // is freed here, exactly once.
    void TakeOverBuffer() noexcept;

    WCHAR* m_pszText;     // the characters and a NUL; null while nothing was ever allocated
    DWORD m_dwLength;     // characters, terminator excluded
    DWORD m_dwCapacity;   // characters m_pszText has room for, terminator excluded
    WCHAR* m_pBuffer;     // a raw malloc'ed block; when set at destruction its text comes first
    BOOL m_bOutOfMemory;  // see IsOutOfMemory

    friend struct CQXStringTestAccess;
};
