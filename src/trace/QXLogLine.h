// CQXLogLine: the characters of one write to the trace log.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "QXPlatform.h"
#include "QXString.h"
#include "QXText.h"

// A record's line with its line end (a return's empty line too), or the summary. Put together on
// the stack when they fit, as nearly every record does, so that a record costs no allocation; on
// the heap otherwise. A piece that cannot be had (a string out of memory, no memory for a long
// line) fails the whole, which is then not written at all.
class CQXLogLine {
public:
    // The buffer a formatted text is given.
    static constexpr size_t kTextChars = 4096;
    // A prefix and a formatted text's whole buffer, with room to spare.
    static constexpr size_t kShortChars = kTextChars + 1024;

    CQXLogLine() noexcept : m_cch(0), m_bFailed(false) {}
    CQXLogLine(const CQXLogLine&) = delete;
    CQXLogLine& operator=(const CQXLogLine&) = delete;

    // A literal: its length is known where it is written.
    template <size_t N>
    CQXLogLine& operator<<(const WCHAR (&szText)[N]) noexcept {
        Append(szText, N - 1);
        return *this;
    }
    CQXLogLine& operator<<(const CQXString& str) noexcept {
        // A string's text does not carry its memory failure along.
        if (str.IsOutOfMemory()) m_bFailed = true;
        Append(str, str.GetLength());
        return *this;
    }

    // Appends what the system makes of pszFormat and args, formatted in place: the system stops
    // at 1,024 characters with the terminator (longer texts are cut there), and is given a whole
    // buffer all the same. The text ends at the count the system gives, or at a NUL before it
    // (a character directive can put one there). False, the line failed, when the text cannot be
    // had.
    bool Print(LPCWSTR pszFormat, va_list args) noexcept {
        WCHAR* pch = Room(kTextChars);
        const int cch = pch == NULL ? -1 : ::wvsprintfW(pch, pszFormat, args);
        if (cch < 0) {
            m_bFailed = true;
            return false;
        }
        const size_t cchText = std::min(static_cast<size_t>(cch), kTextChars - 1);
        pch[cchText] = 0;
        m_cch += QXTextLengthWithin(pch, cchText);
        if (!m_strLong.empty()) m_strLong.resize(m_cch);
        return true;
    }

    void Append(const WCHAR* pch, size_t cch) noexcept {
        WCHAR* pchRoom = cch != 0 ? Room(cch) : NULL;
        if (pchRoom == NULL) return;
        std::memcpy(pchRoom, pch, cch * sizeof(WCHAR));
        m_cch += cch;
    }

    bool Failed() const { return m_bFailed; }
    const WCHAR* Data() const { return m_strLong.empty() ? m_szShort : m_strLong.data(); }
    size_t Length() const { return m_cch; }

private:
    // Room for cch more characters, to be written in place and then counted in m_cch (the heap's
    // string is as long as that room meanwhile); null when the line failed or cannot grow.
    WCHAR* Room(size_t cch) noexcept {
        if (m_bFailed) return NULL;
        if (m_strLong.empty() && cch <= kShortChars - m_cch) return m_szShort + m_cch;
        return LongRoom(cch);
    }
    // The same once the line outgrows its stack buffer: the line fails when the heap has none.
    // Apart from what every record runs through (QXLogger.cpp).
    WCHAR* LongRoom(size_t cch) noexcept;

    WCHAR m_szShort[kShortChars];
    std::basic_string<WCHAR> m_strLong;  // the whole, once it outgrew m_szShort
    size_t m_cch;
    bool m_bFailed;
};
