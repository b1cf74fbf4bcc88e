// CQXString: the framework's wide-character string value.
#include "QXString.h"

#include <cstdarg>

namespace {

typedef std::basic_string<WCHAR> QXText;

// wvsprintfW never writes more than this many characters, terminator included.
constexpr size_t kFormatLimit = 1024;

// A null text reads as the empty text: a bad argument must not bring the host down.
size_t TextLength(LPCWSTR pszText) {
    return pszText == NULL ? 0 : std::char_traits<WCHAR>::length(pszText);
}

}  // namespace

CQXString::CQXString() : m_pBuffer(NULL) {}

CQXString::CQXString(LPCWSTR pszText) : m_strText(), m_pBuffer(NULL) {
    if (pszText != NULL) m_strText.assign(pszText);
}

// The raw block is not shared: two owners of one malloc'ed block would free it twice.
CQXString::CQXString(const CQXString& str) : m_strText(str.m_strText), m_pBuffer(NULL) {}

CQXString::~CQXString() { TakeOverBuffer(); }

CQXString& CQXString::operator=(const CQXString& str) {
    if (this != &str) m_strText = str.m_strText;
    return *this;
}

CQXString& CQXString::operator=(LPCWSTR pszText) {
    // Through a copy: pszText may point into this very string.
    QXText strNew(pszText == NULL ? QXText() : QXText(pszText));
    m_strText.swap(strNew);
    return *this;
}

CQXString& CQXString::operator=(WCHAR ch) {
    // The NUL character ends a text, so assigning it leaves the empty text.
    if (ch == 0)
        m_strText.clear();
    else
        m_strText.assign(1, ch);
    return *this;
}

CQXString& CQXString::operator+=(LPCWSTR pszText) {
    if (pszText == NULL) return *this;
    QXText strTail(pszText);  // may point into this very string
    m_strText += strTail;
    return *this;
}

CQXString CQXString::operator+(LPCWSTR pszText) const {
    CQXString strResult(*this);
    strResult += pszText;
    return strResult;
}

bool CQXString::operator==(LPCWSTR pszText) const {
    return m_strText.compare(0, QXText::npos, pszText == NULL ? TEXT("") : pszText) == 0;
}

bool CQXString::operator!=(LPCWSTR pszText) const { return !(*this == pszText); }

int CQXString::Find(WCHAR ch, DWORD* pdwPos, DWORD dwStart) const {
    if (dwStart >= m_strText.size()) return 0;
    size_t nPos = m_strText.find(ch, dwStart);
    if (nPos == QXText::npos) return 0;
    if (pdwPos != NULL) *pdwPos = static_cast<DWORD>(nPos);
    return 1;
}

int CQXString::Find(LPCWSTR pszText, DWORD* pdwPos, DWORD dwStart) const {
    if (pszText == NULL || dwStart > m_strText.size()) return 0;
    size_t nPos = m_strText.find(pszText, dwStart, TextLength(pszText));
    if (nPos == QXText::npos) return 0;
    if (pdwPos != NULL) *pdwPos = static_cast<DWORD>(nPos);
    return 1;
}

CQXString CQXString::Left(DWORD dwCount) const {
    CQXString strResult;
    strResult.m_strText = m_strText.substr(0, dwCount);
    return strResult;
}

CQXString CQXString::Right(DWORD dwCount) const {
    CQXString strResult;
    size_t nCount = dwCount < m_strText.size() ? dwCount : m_strText.size();
    strResult.m_strText = m_strText.substr(m_strText.size() - nCount);
    return strResult;
}

int CQXString::Format(LPCWSTR pszFormat, ...) {
    if (pszFormat == NULL) {
        m_strText.clear();
        return 0;
    }
    // One spare character past the platform's limit, so the text always ends in a NUL here.
    WCHAR szBuffer[kFormatLimit + 1];
    szBuffer[0] = 0;
    szBuffer[kFormatLimit] = 0;
    va_list args;
    va_start(args, pszFormat);
    int iResult = wvsprintfW(szBuffer, pszFormat, args);
    va_end(args);
    m_strText.assign(szBuffer);
    return iResult;
}

DWORD CQXString::GetLength() const { return static_cast<DWORD>(m_strText.size()); }

int CQXString::IsEmpty() const { return m_strText.empty() ? 1 : 0; }

CQXString::operator LPCWSTR() const { return m_strText.c_str(); }
