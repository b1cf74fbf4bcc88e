// CQXString: the framework's wide-character (UTF-16) string value.
#pragma once

#include "QXExport.h"
#include "QXPlatform.h"

#include <cstdlib>
#include <string>

class QX_FRAMEWORK_CLASS CQXString {
public:
    QXSTRING_API CQXString();
    QXSTRING_API CQXString(LPCWSTR pszText);
    QXSTRING_API CQXString(const CQXString& str);
    // The framework's string library has a plain destructor; the standalone copy a virtual one.
#if QX_BUILD_STANDALONE
    virtual ~CQXString();
#else
    QXSTRING_API ~CQXString();
#endif

    QXSTRING_API CQXString& operator=(const CQXString& str);
    QXSTRING_API CQXString& operator=(LPCWSTR pszText);
    QXSTRING_API CQXString& operator=(WCHAR ch);
    QXSTRING_API CQXString& operator+=(LPCWSTR pszText);
    QXSTRING_API CQXString operator+(LPCWSTR pszText) const;
    QXSTRING_API bool operator==(LPCWSTR pszText) const;
    QXSTRING_API bool operator!=(LPCWSTR pszText) const;

    // Nonzero when found at or after dwStart; *pdwPos then receives the index.
    QXSTRING_API int Find(WCHAR ch, DWORD* pdwPos, DWORD dwStart) const;
    QXSTRING_API int Find(LPCWSTR pszText, DWORD* pdwPos, DWORD dwStart) const;
    QXSTRING_API CQXString Left(DWORD dwCount) const;
    QXSTRING_API CQXString Right(DWORD dwCount) const;
    QXSTRING_API int Format(LPCWSTR pszFormat, ...);
    QXSTRING_API DWORD GetLength() const;
    QXSTRING_API int IsEmpty() const;
    QXSTRING_API operator LPCWSTR() const;

private:
    // The destructor's first step: a raw block still set hands its characters to m_strText and
    // is freed here, exactly once. A failed copy is swallowed: it runs inside a destructor.
    void TakeOverBuffer() noexcept;

    std::basic_string<WCHAR> m_strText;
    // A raw malloc'ed block; when set at destruction its text replaces m_strText first.
    WCHAR* m_pBuffer;

    friend struct CQXStringTestAccess;
};

// Inline, so that it stays out of the string library's exports and tests reach it directly.
inline void CQXString::TakeOverBuffer() noexcept {
    if (m_pBuffer == NULL) return;
    try {
        m_strText.assign(m_pBuffer);
    } catch (...) {
    }
    std::free(m_pBuffer);
    m_pBuffer = NULL;
}
