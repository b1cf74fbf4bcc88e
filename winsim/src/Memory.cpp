// Memory the platform hands out (global blocks, message buffers, COM task memory, BSTRs),
// system messages, text conversion and formatting, the shell's path helper, and the clock.
#include "Internal.h"

#include <cstdlib>
#include <map>

namespace winsim {
namespace detail {

namespace {

// Tag stored with each Allocations() entry. GlobalAlloc records kGlobal, NewLocalMemory and
// FormatMessageW's allocated buffer record kLocal, and CoTaskMemAlloc and CoTaskString record
// kTaskMemory. FreeMemory does not compare tags, so GlobalFree and LocalFree accept either family.
enum AllocationKind : long { kGlobal = 1, kLocal = 2, kTaskMemory = 3 };

// A movable global block: the handle is this record, the memory is elsewhere.
struct GlobalBlock {
    // The block's actual memory from RawAlloc. It is freed together with this record in
    // FreeMemory.
    void* p;
    // Lock count. GlobalLock raises it, and GlobalUnlock lowers it but refuses to go below zero.
    int locks;
};

// State shared by the whole file. Every field is read or written only while holding mutex.
struct MemoryState {
    std::mutex mutex;
    // Keyed by the GlobalBlock address, which is the HGLOBAL itself. Fixed blocks are never
    // entered here, and that absence is how GlobalLock, GlobalUnlock and FreeMemory tell a fixed
    // handle from a movable one.
    std::map<const void*, GlobalBlock*> movable;  // by handle
    // Message table read by FormatMessageW. It starts as DefaultMessages(), SetSystemMessage edits
    // it, and ResetMemory restores it.
    std::map<DWORD, std::u16string> messages;
    // Whether the exact US English language id is accepted by FormatMessageW. Neutral ids are
    // accepted either way.
    bool bUsEnglish = true;
    // When set, _time64 returns this fixed value instead of the real time. It does not advance
    // between calls.
    std::optional<int64_t> clock;
};

// Built once, on the first call. Each text ends in CRLF, and FormatMessageW returns that ending as
// part of the message.
const std::map<DWORD, std::u16string>& DefaultMessages() {
    static const std::map<DWORD, std::u16string> s_messages = {
        {0, u"The operation completed successfully.\r\n"},
        {2, u"The system cannot find the file specified.\r\n"},
        {3, u"The system cannot find the path specified.\r\n"},
        {5, u"Access is denied.\r\n"},
        {6, u"The handle is invalid.\r\n"},
        {8, u"Not enough memory resources are available to process this command.\r\n"},
        {14, u"Not enough memory resources are available to complete this operation.\r\n"},
        {18, u"There are no more files.\r\n"},
        {32,
         u"The process cannot access the file because it is being used by another "
         u"process.\r\n"},
        {80, u"The file exists.\r\n"},
        {87, u"The parameter is incorrect.\r\n"},
        {122, u"The data area passed to a system call is too small.\r\n"},
        {127, u"The specified procedure could not be found.\r\n"},
        {183, u"Cannot create a file when that file already exists.\r\n"},
        {1067, u"The process terminated unexpectedly.\r\n"},
    };
    return s_messages;
}

// The state is created on first use; the function-local static makes that creation thread-safe. It
// is never deleted, so calls made while other statics are being destroyed still find a valid
// object.
MemoryState& M() {
    static MemoryState* s_state = [] {
        auto* state = new MemoryState;
        state->messages = DefaultMessages();
        return state;
    }();
    return *s_state;
}

// Zero-filled memory from calloc. A request of 0 bytes is raised to 1 so that an empty allocation
// can still come back non-null and be recorded under its own address. A null result means the
// allocation failed.
void* RawAlloc(size_t bytes) { return std::calloc(1, bytes ? bytes : 1); }

// BSTR layout: 4 spare bytes, the byte length, the characters, a terminator.
constexpr size_t kBstrHeader = 8;

// One allocation holds the header, the characters and the terminator. For nChars 3 that is 8 + 4*2
// = 16 bytes, with 6 stored at base+4. The caller gets base+8, so SysStringLen reads the length 4
// bytes before the pointer and FreeBstr steps back 8 bytes to free.
BSTR NewBstr(const OLECHAR* psz, size_t nChars) {
    auto* base = static_cast<uint8_t*>(RawAlloc(kBstrHeader + (nChars + 1) * sizeof(OLECHAR)));
    if (base == nullptr) return nullptr;
    uint32_t bytes = static_cast<uint32_t>(nChars * sizeof(OLECHAR));
    std::memcpy(base + 4, &bytes, sizeof bytes);
    BSTR bstr = reinterpret_cast<BSTR>(base + kBstrHeader);
    // With a null psz the characters stay zero from calloc. So SysAllocStringLen(nullptr, n)
    // yields n zero characters plus the terminator.
    if (psz) std::memcpy(bstr, psz, nChars * sizeof(OLECHAR));
    bstr[nChars] = 0;
    // Registered so that FreeBstr frees only strings made here.
    Bstrs().Add(bstr);
    return bstr;
}

// ---- wvsprintfW -----------------------------------------------------------------------------
constexpr size_t kMaxPrintf = 1024;  // characters, terminator included

// Flags, width and precision parsed from one % directive. An absent precision differs from 0: for
// numbers, 0 permits an empty digit string and turns off zero padding.
struct Directive {
    bool bLeft = false;
    bool bAlternate = false;
    bool bZero = false;
    size_t width = 0;
    std::optional<size_t> precision;
};

// Where the formatted text goes: straight into the caller's buffer, cut where the platform
// cuts it (kMaxPrintf characters with the terminator).
class Output {
public:
    explicit Output(WCHAR* pOut) : m_pOut(pOut) {}

    // One slot is always kept for the terminator, so at most kMaxPrintf - 1 characters are written
    // and Terminate's index never passes the buffer's last slot.
    bool Full() const { return m_n >= kMaxPrintf - 1; }
    size_t Size() const { return m_n; }
    // A character arriving once the buffer is full is silently dropped.
    void Put(char16_t ch) {
        if (!Full()) m_pOut[m_n++] = ch;
    }
    void Put(std::u16string_view text) {
        // Only what fits is copied. For example, with m_n 1020 and a 10-character text, n = 3, m_n
        // becomes 1023 and Full() turns true.
        const size_t n = std::min(text.size(), kMaxPrintf - 1 - m_n);
        std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), m_pOut + m_n);
        m_n += n;
    }
    void Fill(size_t nChars, char16_t ch) {
        // Padding is clamped the same way, so a width near kMaxPrintf cannot overrun the buffer.
        const size_t n = std::min(nChars, kMaxPrintf - 1 - m_n);
        std::fill(m_pOut + m_n, m_pOut + m_n + n, ch);
        m_n += n;
    }
    void Terminate() { m_pOut[m_n] = 0; }

private:
    WCHAR* m_pOut;
    size_t m_n = 0;
};

// Spaces make up the difference to width. A body already longer than width is written whole, never
// cut here. Width 5 with body "42" gives "   42", or "42   " with the '-' flag.
void Pad(Output& out, const Directive& directive, std::u16string_view body) {
    size_t fill = directive.width > body.size() ? directive.width - body.size() : 0;
    if (directive.bLeft) {
        out.Put(body);
        out.Fill(fill, u' ');
    } else {
        out.Fill(fill, u' ');
        out.Put(body);
    }
}

// Digits are built least significant first by inserting at the front. A magnitude of 0 yields no
// digits, so the default minimum of 1 prints "0", while precision 0 prints nothing for 0.
void Number(Output& out, const Directive& directive, uint64_t magnitude, bool bNegative,
            unsigned base, bool bUpper) {
    std::u16string digits;
    const char* set = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude) {
        digits.insert(digits.begin(), static_cast<char16_t>(set[magnitude % base]));
        magnitude /= base;
    }
    size_t minDigits = directive.precision ? *directive.precision : 1;
    if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), u'0');
    std::u16string prefix = bNegative ? u"-" : u"";
    if (base == 16 && directive.bAlternate) prefix += bUpper ? u"0X" : u"0x";
    // Zero padding applies only without '-' and without a precision, and it goes between the sign
    // or prefix and the digits. For %#08x with 255: digits "ff", prefix "0x", 8-2-2 = 4 zeros,
    // giving "0x0000ff".
    if (directive.bZero && !directive.bLeft && !directive.precision &&
        directive.width > prefix.size() + digits.size())
        digits.insert(0, directive.width - prefix.size() - digits.size(), u'0');
    Pad(out, directive, prefix + digits);
}

void Format(Output& out, const WCHAR* fmt, va_list& ap) {
    // The loop stops as soon as the output is full, so later arguments are never read.
    for (const WCHAR* p = fmt; *p && !out.Full(); ++p) {
        if (*p != u'%') {
            // The text up to the next directive, in one piece.
            const WCHAR* pEnd = p;
            while (*pEnd && *pEnd != u'%') ++pEnd;
            out.Put(std::u16string_view(p, static_cast<size_t>(pEnd - p)));
            // Set to one before the next '%' because the loop's ++p then lands on it. At the end
            // of the text, the ++p lands on the terminator.
            p = pEnd - 1;
            continue;
        }
        ++p;
        // A lone '%' at the very end produces nothing.
        if (*p == 0) break;
        if (*p == u'%') {
            out.Put(u'%');
            continue;
        }
        Directive directive;
        // Flags may come in any order and repeat. The loop stops at the first character that is
        // not a flag.
        for (;; ++p) {
            if (*p == u'-') {
                directive.bLeft = true;
            } else if (*p == u'#') {
                directive.bAlternate = true;
            } else if (*p == u'0') {
                directive.bZero = true;
            } else {
                break;
            }
        }
        for (; *p >= u'0' && *p <= u'9'; ++p)
            directive.width = std::min<size_t>(directive.width * 10 + (*p - u'0'), kMaxPrintf);
        if (*p == u'.') {
            size_t precision = 0;
            for (++p; *p >= u'0' && *p <= u'9'; ++p)
                precision = std::min<size_t>(precision * 10 + (*p - u'0'), kMaxPrintf);
            directive.precision = precision;
        }
        // Size prefixes: 'l' is 32-bit (long is 32-bit on Windows), 'h' short or narrow,
        // "I64" 64-bit.
        bool bShort = false, bLong = false, b64 = false;
        // At most one size prefix is taken. Anything after it is read as the type character.
        if (*p == u'l') {
            bLong = true;
            ++p;
        } else if (*p == u'h') {
            bShort = true;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            b64 = true;
            p += 3;
        }
        WCHAR type = *p;
        // A directive cut off by the end of the format ends formatting without consuming an
        // argument.
        if (type == 0) break;
        switch (type) {
            case u'c':
            case u'C': {
                int value = va_arg(ap, int);
                // 'c' is wide unless 'h' is given, and 'C' is narrow unless 'l' is given. A narrow
                // character keeps only the low byte of the promoted int.
                bool bNarrow = bShort || (type == u'C' && !bLong);
                char16_t ch = bNarrow ? static_cast<char16_t>(static_cast<unsigned char>(value))
                                      : static_cast<char16_t>(value);
                Pad(out, directive, std::u16string(1, ch));
                break;
            }
            case u's':
            case u'S': {
                // Same wide/narrow rule as for characters. narrowText owns the converted text so
                // that the view in text stays valid until Pad has written it.
                bool bNarrow = bShort || (type == u'S' && !bLong);
                // A wide text is put in as it stands, without a copy of its own.
                std::u16string narrowText;
                // A null pointer prints as "(null)" and is still subject to precision and width.
                std::u16string_view text = u"(null)";
                if (bNarrow) {
                    const char* psz = va_arg(ap, const char*);
                    if (psz) text = narrowText = Wide(psz);
                } else {
                    const WCHAR* psz = va_arg(ap, const WCHAR*);
                    if (psz) text = std::u16string_view(psz, WLen(psz));
                }
                // For strings, precision is a maximum length. "%.3s" with "abcdef" writes "abc".
                if (directive.precision && text.size() > *directive.precision)
                    text = text.substr(0, *directive.precision);
                Pad(out, directive, text);
                break;
            }
            case u'd':
            case u'i': {
                // 'I64' reads a 64-bit argument; otherwise an int is read. With 'h' the value is
                // then narrowed to short, so 65535 prints as -1.
                int64_t value = b64 ? va_arg(ap, int64_t) : static_cast<int64_t>(va_arg(ap, int));
                if (bShort) value = static_cast<short>(value);
                uint64_t magnitude =
                    value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                Number(out, directive, magnitude, value < 0, 10, false);
                break;
            }
            case u'u':
            case u'x':
            case u'X': {
                // With 'h' only the low 16 bits are kept: 0x12345 under %hx prints "2345".
                uint64_t value = b64 ? va_arg(ap, uint64_t) : va_arg(ap, unsigned int);
                if (bShort) value = static_cast<unsigned short>(value);
                Number(out, directive, value, false, type == u'u' ? 10 : 16, type == u'X');
                break;
            }
            case u'p': {
                Directive pointer = directive;
                // The precision forces a fixed digit count, twice the pointer size. On a 64-bit
                // build every pointer prints as 16 uppercase hex digits.
                pointer.precision = sizeof(void*) * 2;
                Number(out, pointer, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16,
                       true);
                break;
            }
            default:
                // The type character is written in place of the directive, and no argument is
                // consumed.
                out.Put(type);
                break;  // an unknown type stands for itself
        }
    }
}

// Returns the number of characters written, not counting the terminator. A null format writes an
// empty string and returns 0.
int PrintTo(LPWSTR lpOut, LPCWSTR lpFmt, va_list& ap) {
    if (lpOut == nullptr) return 0;
    if (lpFmt == nullptr) {
        lpOut[0] = 0;
        return 0;
    }
    Output out(lpOut);
    Format(out, lpFmt, ap);
    out.Terminate();
    return static_cast<int>(out.Size());
}

// Only these four values are accepted. The conversions do not otherwise look at the code page;
// every accepted one goes through Wide or Narrow.
bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_UTF8 || cp == 1 || cp == 3; }

// The end of both conversions: a size of 0 asks for the length; a text that does not fit is
// refused whole, nothing written.
template <class TText, class TChar>
int HandConverted(const TText& text, TChar* pDest, int nSize) {
    // A size of 0 asks for the length. The length of the whole converted text is returned and
    // nothing is written.
    if (nSize == 0) return static_cast<int>(text.size());
    if (text.size() > static_cast<size_t>(nSize)) {
        // Nothing is written at all here, not even a partial prefix.
        SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), pDest);
    return static_cast<int>(text.size());
}

}  // namespace

BSTR MakeBstr(std::u16string_view text) { return NewBstr(text.data(), text.size()); }

// The string is freed only when Bstrs().Remove reports it was on record. A string freed twice, or
// never made by NewBstr, is left alone.
void FreeBstr(BSTR bstr) {
    if (bstr && Bstrs().Remove(bstr)) std::free(reinterpret_cast<uint8_t*>(bstr) - kBstrHeader);
}

// Recorded as task memory so that CoTaskMemFree will accept and free it.
WCHAR* CoTaskString(std::u16string_view text) {
    auto* p = static_cast<WCHAR*>(RawAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    Allocations().Add(p, kTaskMemory);
    return p;
}

// Recorded as local memory so that LocalFree will accept and free it.
void* NewLocalMemory(size_t cb) {
    void* p = RawAlloc(cb);
    Allocations().Add(p, kLocal);
    return p;
}

// Restores the message table, US English availability and the real clock. Global blocks and other
// live allocations are not touched.
void ResetMemory() {
    MemoryState& state = M();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.messages = DefaultMessages();
    state.bUsEnglish = true;
    state.clock.reset();
}

}  // namespace detail

// Passing nullopt removes the code, after which FormatMessageW reports ERROR_MR_MID_NOT_FOUND for
// it.
void SetSystemMessage(DWORD code, std::optional<std::u16string> text) {
    detail::MemoryState& state = detail::M();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (text) {
        state.messages[code] = std::move(*text);
    } else {
        state.messages.erase(code);
    }
}

void SetUsEnglishMessages(bool bAvailable) {
    detail::MemoryState& state = detail::M();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.bUsEnglish = bAvailable;
}

void SetClock(int64_t seconds) {
    detail::MemoryState& state = detail::M();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.clock = seconds;
}

}  // namespace winsim

using namespace winsim;
using namespace winsim::detail;

extern "C" {

// ---- Global and local memory ----------------------------------------------------------------
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    // A fixed block's handle is the memory pointer itself. A movable block's handle is a new
    // GlobalBlock record, whose memory is reached only through GlobalLock. Either way the handle
    // is what Allocations() records. The memory is zero-filled whatever the flags say.
    return Run<HGLOBAL>(Enter("GlobalAlloc", uFlags, dwBytes), Api::Win32, [&]() -> HGLOBAL {
        void* p = RawAlloc(dwBytes);
        if (p == nullptr) {
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        HGLOBAL h = p;
        if (uFlags & GMEM_MOVEABLE) {
            auto* block = new GlobalBlock{p, 0};
            h = block;
            MemoryState& state = M();
            std::lock_guard<std::mutex> lock(state.mutex);
            state.movable[h] = block;
        }
        Allocations().Add(h, kGlobal);
        return h;
    });
}

// For a movable block, each call raises the lock count and returns the memory. A fixed handle is
// returned as it stands and no count is kept.
LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    return Run<LPVOID>(Enter("GlobalLock", hMem), Api::Win32, [&]() -> LPVOID {
        MemoryState& state = M();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.movable.find(hMem);
        if (it != state.movable.end()) {
            ++it->second->locks;
            return it->second->p;
        }
        if (hMem && Allocations().Contains(hMem)) return hMem;  // fixed: the handle is the memory
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    });
}

// For a movable block, TRUE means it is still locked. FALSE with NO_ERROR means this call released
// the last lock, and FALSE with ERROR_NOT_LOCKED means it was not locked. After two GlobalLock
// calls, unlocks return TRUE, FALSE (NO_ERROR), then FALSE (ERROR_NOT_LOCKED).
BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    return Run<BOOL>(Enter("GlobalUnlock", hMem), Api::Win32, [&] {
        MemoryState& state = M();
        std::lock_guard<std::mutex> lock(state.mutex);
        auto it = state.movable.find(hMem);
        if (it == state.movable.end()) {
            if (hMem && Allocations().Contains(hMem)) return TRUE;
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (it->second->locks == 0) {
            SetError(ERROR_NOT_LOCKED);
            return FALSE;
        }
        if (--it->second->locks > 0) return TRUE;
        SetError(NO_ERROR);  // unlocked now: FALSE with no error
        return FALSE;
    });
}

// Shared by GlobalFree and LocalFree. It returns null on success, and returns the handle back with
// ERROR_INVALID_HANDLE when the handle is not on record. A null handle returns null without
// setting an error.
static HANDLE FreeMemory(HANDLE hMem) {
    if (hMem == nullptr) return nullptr;
    // Taken off the record first, so a second free of the same handle fails rather than freeing
    // twice.
    if (!Allocations().Remove(hMem)) {
        SetError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    MemoryState& state = M();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.movable.find(hMem);
    if (it != state.movable.end()) {
        // For a movable block, both the memory and its GlobalBlock record are released. For a
        // fixed block, the handle is itself the memory.
        std::free(it->second->p);
        delete it->second;
        state.movable.erase(it);
    } else {
        std::free(hMem);
    }
    return nullptr;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    return Run<HGLOBAL>(Enter("GlobalFree", hMem), Api::Win32, [&] { return FreeMemory(hMem); });
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    return Run<HLOCAL>(Enter("LocalFree", hMem), Api::Win32, [&] { return FreeMemory(hMem); });
}

// ---- COM task memory and BSTRs --------------------------------------------------------------
LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb) {
    // A request of 0 bytes still yields a distinct, recorded 1-byte block.
    return Run<LPVOID>(Enter("CoTaskMemAlloc", cb), Api::Com, [&] {
        void* p = RawAlloc(cb);
        if (p) Allocations().Add(p, kTaskMemory);
        return p;
    });
}

void STDAPICALLTYPE CoTaskMemFree(LPVOID pv) {
    Run<void>(Enter("CoTaskMemFree", Ptr(pv)), Api::Com, [&] {
        // Only what was handed out is freed; anything else is left alone (and on record).
        if (pv && Allocations().Remove(pv)) std::free(pv);
    });
}

// A null source gives a null BSTR without allocating. Otherwise the text is copied up to its
// terminator.
BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz) {
    return Run<BSTR>(Enter("SysAllocString", psz), Api::Com,
                     [&]() -> BSTR { return psz ? NewBstr(psz, WLen(psz)) : nullptr; });
}

// Exactly ui characters are taken, embedded zeros included. With a null strIn the characters are
// zeros.
BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return Run<BSTR>(Enter("SysAllocStringLen", Ptr(strIn), ui), Api::Com,
                     [&] { return NewBstr(strIn, ui); });
}

void STDAPICALLTYPE SysFreeString(BSTR bstrString) {
    Run<void>(Enter("SysFreeString", Ptr(bstrString)), Api::Com, [&] { FreeBstr(bstrString); });
}

UINT STDAPICALLTYPE SysStringLen(BSTR pbstr) {
    return Run<UINT>(Enter("SysStringLen", Ptr(pbstr)), Api::Com, [&]() -> UINT {
        if (pbstr == nullptr) return 0;
        uint32_t bytes;
        // The byte length sits in the 4 bytes just before the characters, as NewBstr wrote it.
        // Dividing by the character size turns 6 bytes into 3 characters.
        std::memcpy(&bytes, reinterpret_cast<uint8_t*>(pbstr) - 4, sizeof bytes);
        return bytes / sizeof(OLECHAR);
    });
}

// ---- Messages -------------------------------------------------------------------------------
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    return Run<DWORD>(
        Enter("FormatMessageW", dwFlags, Ptr(lpSource), dwMessageId, dwLanguageId, Ptr(lpBuffer),
              nSize, Ptr(Arguments)),
        Api::Win32, [&]() -> DWORD {
            // lpSource and Arguments are not read, so inserts in a message are never expanded.
            if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || lpBuffer == nullptr) {
                SetError(ERROR_INVALID_PARAMETER);  // only the system's table is simulated
                return 0;
            }
            std::u16string text;
            {
                MemoryState& state = M();
                std::lock_guard<std::mutex> lock(state.mutex);
                // Neutral languages take whatever the system has; any other language must
                // be there. Only US English is installed, when it is.
                bool bNeutral = PRIMARYLANGID(dwLanguageId) == LANG_NEUTRAL;
                // Any id whose primary language is neutral passes even when bUsEnglish is false. A
                // non-neutral id must be exactly US English, and US English must be enabled.
                if (!bNeutral && (dwLanguageId != MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) ||
                                  !state.bUsEnglish)) {
                    SetError(ERROR_RESOURCE_LANG_NOT_FOUND);
                    return 0;
                }
                auto it = state.messages.find(dwMessageId);
                if (it == state.messages.end()) {
                    SetError(ERROR_MR_MID_NOT_FOUND);
                    return 0;
                }
                // The text is copied out, so the lock is released before any allocation or caller
                // memory is touched.
                text = it->second;
            }
            // With this flag, lpBuffer really points to an LPWSTR that receives a new buffer, and
            // nSize is a minimum size. With nSize 0 and a 38-character message, 39 characters are
            // allocated. The buffer is recorded as local memory so that LocalFree accepts it.
            if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
                size_t chars = std::max<size_t>(nSize, text.size() + 1);
                auto* p = static_cast<WCHAR*>(RawAlloc(chars * sizeof(WCHAR)));
                CopyCut(p, chars, text);
                Allocations().Add(p, kLocal);
                *reinterpret_cast<LPWSTR*>(lpBuffer) = p;
            } else {
                // Room is needed for the terminator. The 19-character "Access is denied.\r\n"
                // needs nSize of at least 20.
                if (nSize <= text.size()) {
                    SetError(ERROR_INSUFFICIENT_BUFFER);
                    return 0;
                }
                CopyCut(lpBuffer, nSize, text);
            }
            // The count excludes the terminator but includes the trailing CRLF.
            return static_cast<DWORD>(text.size());
        });
}

// ---- Text -----------------------------------------------------------------------------------
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    return Run<int>(Enter("MultiByteToWideChar", CodePage, dwFlags, Ptr(lpMultiByteStr),
                          cbMultiByte, Ptr(lpWideCharStr), cchWideChar),
                    Api::Win32, [&] {
                        // An explicit length of 0, or a negative length other than -1, is refused.
                        // So is a non-zero destination size with no destination.
                        if (!KnownCodePage(CodePage) || lpMultiByteStr == nullptr ||
                            cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
                            (cchWideChar > 0 && !lpWideCharStr)) {
                            SetError(ERROR_INVALID_PARAMETER);
                            return 0;
                        }
                        // With -1 the terminator is counted as input, so it is converted and
                        // included in the result: "abc" gives 4.
                        size_t bytes = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1
                                                         : static_cast<size_t>(cbMultiByte);
                        std::string_view text(lpMultiByteStr, bytes);
                        // Plain ASCII is the same in every code page, each byte one character:
                        // converted in one pass where it fits (a byte beyond ASCII starts over).
                        if (cchWideChar > 0 && bytes <= static_cast<size_t>(cchWideChar)) {
                            size_t i = 0;
                            for (; i < bytes && (text[i] & 0x80) == 0; ++i)
                                lpWideCharStr[i] = static_cast<WCHAR>(text[i]);
                            if (i == bytes) return static_cast<int>(bytes);
                        }
                        return HandConverted(Wide(text), lpWideCharStr, cchWideChar);
                    });
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    return Run<int>(
        Enter("WideCharToMultiByte", CodePage, dwFlags, Ptr(lpWideCharStr), cchWideChar,
              Ptr(lpMultiByteStr), cbMultiByte, Ptr(lpDefaultChar), Ptr(lpUsedDefaultChar)),
        Api::Win32, [&] {
            // For UTF-8, a default character or a used-default flag is refused outright as an
            // invalid parameter.
            if (!KnownCodePage(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 ||
                cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && !lpMultiByteStr) ||
                (CodePage == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar))) {
                SetError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            size_t chars =
                cchWideChar == -1 ? WLen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
            std::string text = Narrow(std::u16string_view(lpWideCharStr, chars));
            // This flag is always reported FALSE, whatever the text.
            if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
            return HandConverted(text, lpMultiByteStr, cbMultiByte);
        });
}

int WINAPI lstrlenW(LPCWSTR lpString) {
    return Run<int>(Enter("lstrlenW", lpString), Api::Win32,
                    [&] { return static_cast<int>(WLen(lpString)); });
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    return Run<LPWSTR>(Enter("lstrcpynW", Ptr(lpString1), lpString2, iMaxLength), Api::Win32,
                       [&]() -> LPWSTR {
                           if (lpString1 == nullptr || lpString2 == nullptr) return nullptr;
                           // A non-positive maximum copies nothing and returns the destination
                           // unchanged. A null pointer on either side returns null.
                           if (iMaxLength <= 0) return lpString1;
                           CopyCut(lpString1, static_cast<size_t>(iMaxLength),
                                   std::u16string_view(lpString2, WLen(lpString2)));
                           return lpString1;
                       });
}

// Returns a pointer to the terminator. An empty path, or one already ending in a backslash, is
// left as it is and its end is returned.
LPWSTR STDAPICALLTYPE PathAddBackslashW(LPWSTR pszPath) {
    return Run<LPWSTR>(Enter("PathAddBackslashW", pszPath), Api::Win32, [&]() -> LPWSTR {
        if (pszPath == nullptr) return nullptr;
        size_t len = WLen(pszPath);
        if (len == 0 || pszPath[len - 1] == u'\\') return pszPath + len;
        // The backslash and the terminator must fit in MAX_PATH characters.
        if (len + 2 > MAX_PATH) return nullptr;
        pszPath[len] = u'\\';
        pszPath[len + 1] = 0;
        return pszPath + len + 1;
    });
}

int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist) {
    return Run<int>(Enter("wvsprintfW", Ptr(lpOut), lpFmt), Api::Win32, [&] {
        va_list ap;
        // Format takes the list by reference and advances it. Working on a copy leaves the
        // caller's va_list unconsumed and valid.
        va_copy(ap, arglist);
        int n = PrintTo(lpOut, lpFmt, ap);
        va_end(ap);
        return n;
    });
}

int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...) {
    va_list ap;
    va_start(ap, lpFmt);
    // ap is started before Run and ended after it, so it stays valid for the whole time the lambda
    // formats through it.
    int n = Run<int>(Enter("wsprintfW", Ptr(lpOut), lpFmt), Api::Win32,
                     [&] { return PrintTo(lpOut, lpFmt, ap); });
    va_end(ap);
    return n;
}

// ---- Clock ----------------------------------------------------------------------------------
__time64_t _time64(__time64_t* timer) {
    return Run<__time64_t>(Enter("_time64", Ptr(timer)), Api::Com, [&] {
        __time64_t now;
        {
            MemoryState& state = M();
            std::lock_guard<std::mutex> lock(state.mutex);
            // A clock set with SetClock wins over the real time.
            now = state.clock ? *state.clock : static_cast<__time64_t>(std::time(nullptr));
        }
        if (timer) *timer = now;
        return now;
    });
}

// The conversion uses gmtime_r, so the fields are UTC. The result points into a per-thread buffer
// that the next call on the same thread overwrites.
struct tm* _localtime64(const __time64_t* timer) {
    return Run<struct tm*>(
        Enter("_localtime64", timer ? std::to_string(*timer) : std::string("NULL")),
        Api::Com, [&]() -> struct tm* {
            static thread_local struct tm t_tm;
            if (timer == nullptr || *timer < 0) return nullptr;  // as the CRT: no negative time
            time_t value = static_cast<time_t>(*timer);
            return gmtime_r(&value, &t_tm);
        });
}

}  // extern "C"

// The format is narrowed and passed to strftime, with scratch space of 4 bytes per destination
// character plus 64. The result is widened back and copied only when it fits with its terminator.
// Otherwise the destination gets an empty string and 0 is returned.
size_t wcsftime(WCHAR* strDest, size_t maxsize, const WCHAR* format, const struct tm* timeptr) {
    return Run<size_t>(
        Enter("wcsftime", Ptr(strDest), maxsize, format, Ptr(timeptr)), Api::Com, [&]() -> size_t {
            if (strDest == nullptr || format == nullptr || timeptr == nullptr || maxsize == 0)
                return 0;
            std::string narrowFormat = Narrow(format);
            std::string buffer(maxsize * 4 + 64, '\0');
            // An empty format, or a strftime result too long for the scratch buffer, gives n = 0,
            // so the destination receives an empty string.
            size_t n = narrowFormat.empty() ? 0
                                            : std::strftime(buffer.data(), buffer.size(),
                                                            narrowFormat.c_str(), timeptr);
            std::u16string text = Wide(std::string_view(buffer.data(), n));
            if (text.size() + 1 > maxsize) {
                strDest[0] = 0;
                return 0;
            }
            CopyCut(strDest, maxsize, text);
            return text.size();
        });
}
