// CQXString: the framework's wide-character string value.
#include "QXString.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QXPlatform.h"
#include "QXText.h"

namespace {

// wvsprintfW never writes more than this many characters, terminator included.
constexpr size_t kFormatLimit = 1024;
// The longest text a string holds: its byte size, terminator included, fits a DWORD.
constexpr DWORD kMaxLength = 0x7FFFFFFE / sizeof(WCHAR);

// What an empty string shows: never null, never written.
const WCHAR kEmpty[1] = {0};

// A null text reads as the empty text (a bad argument must not bring the host down); one longer
// than a string holds reads as one character too long, which refuses it.
DWORD TextLength(LPCWSTR pszText) {
    const size_t cch = QXTextLength(pszText);
    return cch > kMaxLength ? kMaxLength + 1 : static_cast<DWORD>(cch);
}

// A block for cchCapacity characters and a terminator; null when it cannot be had. The failure
// is caught here, inside the module that raised it.
WCHAR* NewText(DWORD cchCapacity) noexcept {
    try {
        return static_cast<WCHAR*>(
            ::operator new((static_cast<size_t>(cchCapacity) + 1) * sizeof(WCHAR)));
    } catch (...) {
        return NULL;
    }
}

void FreeText(WCHAR* pszText) { ::operator delete(pszText); }

}  // namespace

CQXString::CQXString() noexcept
    : m_pszText(NULL), m_dwLength(0), m_dwCapacity(0), m_pBuffer(NULL), m_bOutOfMemory(FALSE) {}

CQXString::CQXString(LPCWSTR pszText) noexcept : CQXString() {
    Assign(pszText, TextLength(pszText));
}

// The raw block is not shared: two owners of one malloc'ed block would free it twice.
CQXString::CQXString(const CQXString& str) noexcept : CQXString() {
    if (str.m_bOutOfMemory)
        SetOutOfMemory();
    else
        Assign(str.m_pszText, str.m_dwLength);
}

CQXString::~CQXString() {
    TakeOverBuffer();
    FreeText(m_pszText);
}

void CQXString::Assign(const WCHAR* pch, DWORD cch) noexcept {
    if (cch > kMaxLength) {
        SetOutOfMemory();
        return;
    }
    if (cch > 0 && (m_pszText == NULL || cch > m_dwCapacity)) {
        WCHAR* pszNew = NewText(cch);
        if (pszNew == NULL) {
            SetOutOfMemory();
            return;
        }
        // Copied before the old block goes: pch may point into it.
        std::memcpy(pszNew, pch, cch * sizeof(WCHAR));
        Adopt(pszNew, cch);
    } else if (cch > 0) {
        std::memmove(m_pszText, pch, cch * sizeof(WCHAR));
    }
    if (m_pszText != NULL) m_pszText[cch] = 0;
    m_dwLength = cch;
    m_bOutOfMemory = FALSE;
}

void CQXString::Append(const WCHAR* pch, DWORD cch) noexcept {
    if (m_bOutOfMemory || cch == 0) return;
    if (cch > kMaxLength - m_dwLength) {
        SetOutOfMemory();
        return;
    }
    const DWORD cchNew = m_dwLength + cch;
    if (m_pszText == NULL || cchNew > m_dwCapacity) {
        // Grown by half again, so that a text appended to piece by piece is copied a few times.
        DWORD cchCapacity = m_dwCapacity + m_dwCapacity / 2;
        if (cchCapacity < cchNew) cchCapacity = cchNew;
        if (cchCapacity > kMaxLength) cchCapacity = kMaxLength;
        WCHAR* pszNew = NewText(cchCapacity);
        if (pszNew == NULL) {
            SetOutOfMemory();
            return;
        }
        if (m_dwLength > 0) std::memcpy(pszNew, m_pszText, m_dwLength * sizeof(WCHAR));
        // Before the old block goes: pch may point into it.
        std::memcpy(pszNew + m_dwLength, pch, cch * sizeof(WCHAR));
        Adopt(pszNew, cchCapacity);
    } else {
        // The tail may be this very text; it ends where the new characters begin.
        std::memmove(m_pszText + m_dwLength, pch, cch * sizeof(WCHAR));
    }
    m_pszText[cchNew] = 0;
    m_dwLength = cchNew;
}

void CQXString::Adopt(WCHAR* pszText, DWORD dwCapacity) noexcept {
    FreeText(m_pszText);
    m_pszText = pszText;
    m_dwCapacity = dwCapacity;
}

void CQXString::SetOutOfMemory() noexcept {
    m_dwLength = 0;
    if (m_pszText != NULL) m_pszText[0] = 0;
    m_bOutOfMemory = TRUE;
}

void CQXString::TakeOverBuffer() noexcept {
    if (m_pBuffer == NULL) return;
    // A copy that cannot be made leaves the text as it was; the block goes either way.
    CQXString strBlock(m_pBuffer);
    if (!strBlock.m_bOutOfMemory) Assign(strBlock.m_pszText, strBlock.m_dwLength);
    std::free(m_pBuffer);
    m_pBuffer = NULL;
}

CQXString& CQXString::operator=(const CQXString& str) noexcept {
    if (this == &str) return *this;
    if (str.m_bOutOfMemory)
        SetOutOfMemory();
    else
        Assign(str.m_pszText, str.m_dwLength);
    return *this;
}

CQXString& CQXString::operator=(LPCWSTR pszText) noexcept {
    Assign(pszText, TextLength(pszText));
    return *this;
}

CQXString& CQXString::operator=(WCHAR ch) noexcept {
    // The NUL character ends a text, so assigning it leaves the empty text.
    Assign(&ch, ch == 0 ? 0 : 1);
    return *this;
}

CQXString& CQXString::operator+=(LPCWSTR pszText) noexcept {
    Append(pszText, TextLength(pszText));
    return *this;
}

CQXString CQXString::operator+(LPCWSTR pszText) const noexcept {
    CQXString strResult(*this);
    strResult += pszText;
    return strResult;
}

bool CQXString::operator==(LPCWSTR pszText) const noexcept {
    const DWORD cch = TextLength(pszText);
    if (cch != m_dwLength) return false;
    return cch == 0 || std::memcmp(m_pszText, pszText, cch * sizeof(WCHAR)) == 0;
}

bool CQXString::operator!=(LPCWSTR pszText) const noexcept { return !(*this == pszText); }

int CQXString::Find(WCHAR ch, DWORD* pdwPos, DWORD dwStart) const noexcept {
    for (DWORD i = dwStart; i < m_dwLength; ++i) {
        if (m_pszText[i] != ch) continue;
        if (pdwPos != NULL) *pdwPos = i;
        return 1;
    }
    return 0;
}

int CQXString::Find(LPCWSTR pszText, DWORD* pdwPos, DWORD dwStart) const noexcept {
    if (pszText == NULL || dwStart > m_dwLength) return 0;
    const DWORD cch = TextLength(pszText);
    if (cch > m_dwLength - dwStart) return 0;
    for (DWORD i = dwStart; i + cch <= m_dwLength; ++i) {
        if (cch != 0 && std::memcmp(m_pszText + i, pszText, cch * sizeof(WCHAR)) != 0) continue;
        if (pdwPos != NULL) *pdwPos = i;
        return 1;
    }
    return 0;
}

CQXString CQXString::Left(DWORD dwCount) const noexcept {
    CQXString strResult;
    if (m_bOutOfMemory)
        strResult.SetOutOfMemory();
    else
        strResult.Assign(m_pszText, dwCount < m_dwLength ? dwCount : m_dwLength);
    return strResult;
}

CQXString CQXString::Right(DWORD dwCount) const noexcept {
    CQXString strResult;
    const DWORD cch = dwCount < m_dwLength ? dwCount : m_dwLength;
    if (m_bOutOfMemory)
        strResult.SetOutOfMemory();
    else
        strResult.Assign(m_pszText + (m_dwLength - cch), cch);
    return strResult;
}

int CQXString::Format(LPCWSTR pszFormat, ...) noexcept {
    if (pszFormat == NULL) {
        Assign(NULL, 0);
        return 0;
    }
    // One spare character past the platform's limit, so the text always ends in a NUL here.
    WCHAR szBuffer[kFormatLimit + 1];
    szBuffer[0] = 0;
    szBuffer[kFormatLimit] = 0;
    va_list args;
    va_start(args, pszFormat);
    int iResult = ::wvsprintfW(szBuffer, pszFormat, args);
    va_end(args);
    *this = szBuffer;
    return iResult;
}

DWORD CQXString::GetLength() const noexcept { return m_dwLength; }

int CQXString::IsEmpty() const noexcept { return m_dwLength == 0 ? 1 : 0; }

CQXString::operator LPCWSTR() const noexcept { return m_pszText != NULL ? m_pszText : kEmpty; }
