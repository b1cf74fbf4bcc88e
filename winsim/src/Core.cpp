// The record-and-force machinery that every simulated call goes through, the counters, the
// text and path helpers, and Reset.
#include "Internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdio>

namespace winsim {
namespace detail {

namespace {

// Generation counter that Reset advances. Values stamped with an older epoch count as gone. It
// starts at 1 so that a LastError or Tracked entry still holding its default epoch of 0 never
// matches.
std::atomic<uint64_t> g_epoch{1};

// A thread's last error code, stamped with the epoch it was set in. GetLastError returns 0 once
// Reset has moved the epoch on, so every thread's error is cleared at once without touching other
// threads' storage.
struct LastError {
    uint64_t epoch = 0;
    DWORD code = 0;
};
thread_local LastError t_lastError;

// A forced answer waiting for its call. `remaining` counts the matching calls still to pass: 1
// means the next one.
struct Pending {
    ForcedResult forced;
    unsigned remaining;
};

// All three lists are read and changed only under `mutex`: by EnterCall, by the control functions
// below, and by Reset.
struct CallState {
    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<Pending> pending;
    std::vector<std::pair<std::string, std::function<void()>>> hooks;  // OnCall
};

// The state is allocated once and never destroyed, so no static destructor can run while a thread
// is still recording.
CallState& CallLog() {
    static CallState* s_state = new CallState;  // lives to the end: process threads may record
    return *s_state;
}

}  // namespace

uint64_t Epoch() { return g_epoch.load(); }

// InsidePlatform reports true while this is above zero; it is per thread.
thread_local int t_platformDepth = 0;
std::atomic<bool> g_bRecordingCalls{true};
// Mirrors `pending.size()`. It is stored under the mutex each time the pending list changes, so it
// can be read without taking the lock.
std::atomic<size_t> g_nForcedPending{0};

// Stamps the code with the current epoch, so a Reset later on hides it from GetLastError.
void SetError(DWORD dwError) {
    t_lastError.epoch = Epoch();
    t_lastError.code = dwError;
}

std::string ArgText(bool b) { return b ? "true" : "false"; }
// A null pointer is recorded as the text NULL rather than being converted.
std::string ArgText(const WCHAR* psz) { return psz ? Narrow(psz) : "NULL"; }
std::string ArgText(const char* psz) { return psz ? std::string(psz) : "NULL"; }
std::string ArgText(const std::u16string& str) { return Narrow(str); }
std::string ArgText(const std::string& str) { return str; }
std::string ArgText(std::nullptr_t) { return "NULL"; }
// Hexadecimal digits by hand: every call records its pointers and GUIDs, and the C library's
// formatting would cost more than many of the calls themselves.
namespace {
// Writes exactly nDigits digits from the lowest nibble upward, right to left, with no terminator,
// and returns the position after them. Example: value 0xAB with 4 digits gives "00AB"; higher bits
// beyond nDigits are dropped.
char* PutHex(char* pch, uint64_t value, int nDigits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = nDigits - 1; i >= 0; --i) {
        pch[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    return pch + nDigits;
}
}  // namespace

std::string ArgText(const void* p) {
    if (p == nullptr) return "NULL";
    // "0x" and the digits without leading zeros, as printf's "0x%llX" gives them.
    uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    // Counts the significant nibbles. Example: 0x1F00 shifted by 4, 8 and 12 is still nonzero, but
    // by 16 it is 0, so 4 digits give "0x1F00". The pointer is non-null here, so at least one
    // digit is always written.
    int nDigits = 1;
    while (nDigits < 16 && (value >> (4 * nDigits)) != 0) ++nDigits;
    // Two prefix characters plus at most 16 digits. No terminator is needed because the string is
    // built with an explicit length.
    char sz[2 + 16];
    sz[0] = '0';
    sz[1] = 'x';
    PutHex(sz + 2, value, nDigits);
    return std::string(sz, 2 + static_cast<size_t>(nDigits));
}
// The 38 characters exactly fill `sz`, and the string takes its length from `pch`.
std::string ArgText(const GUID& guid) {
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    char sz[38];
    char* pch = sz;
    *pch++ = '{';
    pch = PutHex(pch, guid.Data1, 8);
    *pch++ = '-';
    pch = PutHex(pch, guid.Data2, 4);
    *pch++ = '-';
    pch = PutHex(pch, guid.Data3, 4);
    *pch++ = '-';
    // Data4 is written as two bytes, a dash, then six bytes.
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *pch++ = '-';
        pch = PutHex(pch, guid.Data4[i], 2);
    }
    *pch++ = '}';
    return std::string(sz, static_cast<size_t>(pch - sz));
}

// Records the call, picks at most one forced answer for it, and collects its hooks. A pending
// entry matches when its call name equals `pszName` and it either names no thread or names this
// one. Example: a forced answer with nth 3 starts at remaining 3; the first and second matching
// calls take it to 2 and 1, and the third call receives it.
std::optional<Forced> EnterCall(const char* pszName, std::vector<std::string> args) {
    CallState& state = CallLog();
    std::unique_lock<std::mutex> lock(state.mutex);
    const std::thread::id thread = std::this_thread::get_id();
    if (RecordingCalls()) state.calls.push_back(Call{pszName, std::move(args), thread});
    std::optional<Forced> due;
    for (size_t i = 0; i < state.pending.size();) {
        Pending& pending = state.pending[i];
        if (pending.forced.call != pszName ||
            (pending.forced.thread && *pending.forced.thread != thread)) {
            ++i;
            continue;
        }
        // This countdown comes before the `due` check, so entries still counting down keep
        // counting even on a call that another entry has already answered.
        if (pending.remaining > 1) {
            --pending.remaining;
            ++i;
            continue;
        }
        if (due) {  // two answers due at once: the later one waits for the next call
            ++i;
            continue;
        }
        due = Forced{pending.forced.result, pending.forced.lastError, pending.forced.doWork};
        // An `always` entry stays in the list and answers every later matching call. Because it is
        // never removed, it also shadows any matching entry after it in the list.
        if (pending.forced.always) {
            ++i;
        } else {
            // `i` is not advanced, because the next entry shifts down into slot `i`.
            state.pending.erase(state.pending.begin() + static_cast<ptrdiff_t>(i));
            g_nForcedPending.store(state.pending.size());
        }
    }
    // Run outside the lock: a hook waits for what other threads' calls do.
    std::vector<std::function<void()>> hooks;
    // The hook functions are copied so that they can run after unlocking. A hook that itself made
    // a call through EnterCall would otherwise block on the non-recursive mutex.
    for (const auto& hook : state.hooks)
        if (hook.first == pszName) hooks.push_back(hook.second);
    lock.unlock();
    for (const auto& fn : hooks) fn();
    return due;
}

// ---- Tracked --------------------------------------------------------------------------------
void Tracked::Add(const void* p, long kind) {
    // Adding a pointer that is already present overwrites its entry, restamping it with the
    // current epoch and the new kind.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries[p] = Entry{Epoch(), kind};
}
// Remove and Contains ignore the epoch. An entry from before a Reset is still found and removed
// here, though Count no longer sees it.
bool Tracked::Remove(const void* p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.erase(p) > 0;
}
bool Tracked::Contains(const void* p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.count(p) > 0;
}
// Only entries stamped in the current epoch are counted. Entries from before the last Reset stay
// in the map but count as zero.
long Tracked::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    long count = 0;
    for (const auto& entry : m_entries) count += entry.second.epoch == Epoch() ? 1 : 0;
    return count;
}
long Tracked::CountKind(long kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    long count = 0;
    for (const auto& entry : m_entries)
        count += entry.second.epoch == Epoch() && entry.second.kind == kind ? 1 : 0;
    return count;
}
// Each registry is allocated once and never destroyed, like the call state.
Tracked& ComObjects() {
    static Tracked* s_tracked = new Tracked;
    return *s_tracked;
}
Tracked& Bstrs() {
    static Tracked* s_tracked = new Tracked;
    return *s_tracked;
}
Tracked& Allocations() {
    static Tracked* s_tracked = new Tracked;
    return *s_tracked;
}

// ---- Text -----------------------------------------------------------------------------------
// Sixteen bytes at a time where the processor has SSE2, as the platform's own string functions
// do: every text a call takes is measured. The aligned loads never cross into another page, but
// may read past the terminator within their sixteen bytes, which the sanitizers would report.
#if defined(__SSE2__)
__attribute__((no_sanitize("address", "thread"))) size_t WLen(const WCHAR* psz) {
    // A null pointer measures as 0.
    if (psz == nullptr) return 0;
    size_t n = 0;
    // At an odd address, aligned 16-byte loads would split characters across their 16-bit lanes,
    // so such text is scanned one character at a time.
    if ((reinterpret_cast<uintptr_t>(psz) & 1) != 0) {  // characters off their 2-byte boundary
        while (psz[n]) ++n;
        return n;
    }
    // Scans single characters up to the next 16-byte boundary, which can hit the terminator before
    // any vector load is made.
    while ((reinterpret_cast<uintptr_t>(psz + n) & 15) != 0) {
        if (psz[n] == 0) return n;
        ++n;
    }
    const __m128i zero = _mm_setzero_si128();
    for (;; n += 8) {
        const __m128i chars = _mm_load_si128(reinterpret_cast<const __m128i*>(psz + n));
        // The comparison marks each zero character with two set mask bits. Example: a terminator
        // at index 2 of the block sets bits 4 and 5, so `__builtin_ctz` gives 4 and halving it
        // gives index 2.
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(chars, zero));
        if (mask != 0)
            return n + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
    }
}
#else
size_t WLen(const WCHAR* psz) {
    size_t n = 0;
    if (psz)
        while (psz[n]) ++n;
    return n;
}
#endif
// Null gives an empty string, not an error.
std::u16string WStr(const WCHAR* psz) { return psz ? std::u16string(psz) : std::u16string(); }
// Copies at most nChars-1 characters and always writes a terminator. Example: text "hello" into 4
// characters gives "hel". A null buffer or a size of 0 writes nothing.
void CopyCut(WCHAR* pDest, size_t nChars, std::u16string_view text) {
    if (pDest == nullptr || nChars == 0) return;
    size_t n = std::min(text.size(), nChars - 1);
    std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), pDest);
    pDest[n] = 0;
}
// Folds ASCII a–z and Latin-1 0xE0–0xFE, skipping 0xF7. Every other character, including 0xFF, is
// returned unchanged.
char16_t Upper(char16_t ch) {
    if (ch >= u'a' && ch <= u'z') return static_cast<char16_t>(ch - u'a' + u'A');
    if (ch >= 0xE0 && ch <= 0xFE && ch != 0xF7) return static_cast<char16_t>(ch - 0x20);
    return ch;
}
// The sizes are compared first, so texts that differ only in length never compare character by
// character.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

}  // namespace detail

using namespace detail;

// ---- Control API: forcing and the record ----------------------------------------------------
void Force(const ForcedResult& forced) {
    // An nth of 0 is stored as 1, meaning the next matching call. The forced answer then waits in
    // the list that EnterCall scans.
    CallState& state = detail::CallLog();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pending.push_back(Pending{forced, forced.nth == 0 ? 1u : forced.nth});
    detail::g_nForcedPending.store(state.pending.size());
}

// Returns a copy taken under the lock, so callers can iterate it while other threads keep
// recording. CallsTo and CallNames move fields out of that copy.
std::vector<Call> Calls() {
    CallState& state = detail::CallLog();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calls;
}
std::vector<Call> CallsTo(std::string_view name) {
    std::vector<Call> result;
    for (Call& call : Calls())
        if (call.name == name) result.push_back(std::move(call));
    return result;
}
std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (Call& call : Calls()) names.push_back(std::move(call.name));
    return names;
}
void SetCallRecord(bool bOn) { g_bRecordingCalls.store(bOn); }

// Hooks accumulate. Every hook registered for a name runs, in registration order, on each call of
// that name until Reset clears them.
void OnCall(std::string call, std::function<void()> fn) {
    CallState& state = detail::CallLog();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hooks.emplace_back(std::move(call), std::move(fn));
}

// Clears only the record. Forced answers and hooks stay in place.
void ClearCalls() {
    CallState& state = detail::CallLog();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.calls.clear();
}

bool InsidePlatform() { return detail::t_platformDepth > 0; }

long LiveComObjects() { return ComObjects().Count(); }
long LiveBstrs() { return Bstrs().Count(); }
long LiveAllocations() { return Allocations().Count(); }

// After the subsystems are reset, the forced answers, hooks and record are cleared, recording is
// turned back on, and the epoch advances. The epoch step makes every Tracked entry and every
// thread's last error stale at once, so the Live counters read 0 and GetLastError returns 0 on
// every thread.
void Reset() {
    ResetKernel();  // first: waits for process threads, which may still call anything
    ResetCom();
    ResetFiles();
    ResetMemory();
    {
        CallState& state = detail::CallLog();
        std::lock_guard<std::mutex> lock(state.mutex);
        state.calls.clear();
        state.pending.clear();
        state.hooks.clear();
        detail::g_nForcedPending.store(0);
    }
    g_bRecordingCalls.store(true);
    ++g_epoch;
}

// ---- Text and paths -------------------------------------------------------------------------
std::u16string Wide(std::string_view utf8) {
    // Decodes UTF-8 into UTF-16. Each invalid or incomplete sequence becomes one U+FFFD per bad
    // lead byte, and decoding resumes at the next byte.
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Stray continuation bytes (0x80–0xBF) and lead bytes from 0xF8 up keep len 1 and this
        // replacement value.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            bool bValid = i + len <= utf8.size();
            // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
            // four. Example: C3 A9 gives 0x03<<6 | 0x29 = 0xE9.
            uint32_t value = c & (0x7F >> len);
            for (size_t k = 1; bValid && k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
                if ((cc & 0xC0) != 0x80) bValid = false;
                value = (value << 6) | (cc & 0x3F);
            }
            // The smallest value each length may encode. Anything below it is overlong and
            // rejected: C0 80 decodes to 0, which is under 0x80, so it yields U+FFFD, and the lone
            // 80 that follows yields a second one.
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (bValid && value >= kMin[len] && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF)) {
                cp = value;
            } else {
                len = 1;  // one replacement per bad lead byte
            }
        }
        // Code points above the BMP become a surrogate pair. Example: U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD800+0x3D = D83D and 0xDC00+0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// Encodes UTF-16 as UTF-8. A valid surrogate pair is combined into one code point; a lone
// surrogate becomes U+FFFD, written as EF BF BD.
std::string Narrow(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        uint32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Example: "/home/x" becomes "Z:\home\x". A relative path only has its separators turned.
std::u16string ToWindowsPath(const std::string& linuxPath) {
    std::u16string path = Wide(linuxPath);
    for (char16_t& ch : path)
        if (ch == u'/') ch = u'\\';
    if (!path.empty() && path[0] == u'\\') path = u"Z:" + path;
    return path;
}

// Separators are turned first, so the checks below see forward slashes only. Example: "\\?\Z:\tmp"
// becomes "//?/Z:/tmp", then "Z:/tmp", then "/tmp".
std::string ToLinuxPath(std::u16string_view windowsPath) {
    std::u16string path(windowsPath);
    for (char16_t& ch : path)
        if (ch == u'\\') ch = u'/';
    if (path.rfind(u"//?/", 0) == 0 || path.rfind(u"//./", 0) == 0) path.erase(0, 4);
    // Drive-letter paths. Example: "C:\Windows\win.ini" becomes
    // "/.winsim-no-drive-c/Windows/win.ini", and "C:foo" becomes "/.winsim-no-drive-c/foo".
    if (path.size() >= 2 && path[1] == u':' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
        char16_t drive = Upper(path[0]);
        std::u16string rest = path.substr(2);
        if (drive == u'Z') {
            // "Z:" alone is the root here; "Z:name" is relative to the current directory.
            return rest.empty() ? std::string("/") : Narrow(rest);
        }
        // Only Z: exists: other drives name folders that are never there.
        std::string strDrive(1, static_cast<char>('a' + (drive - u'A')));
        return "/.winsim-no-drive-" + strDrive + (rest.empty() || rest[0] != u'/' ? "/" : "") +
               Narrow(rest);
    }
    // A UNC name keeps its remainder. Example: "\\server\share" becomes "//server/share" and then
    // "/.winsim-no-unc/server/share".
    if (path.rfind(u"//", 0) == 0) return "/.winsim-no-unc" + Narrow(path.substr(1));
    return Narrow(path);
}

}  // namespace winsim

extern "C" {

DWORD WINAPI GetLastError(void) {
    using namespace winsim::detail;
    // A code set before the last Reset reads as 0.
    return t_lastError.epoch == Epoch() ? t_lastError.code : 0;
}

void WINAPI SetLastError(DWORD dwErrCode) { winsim::detail::SetError(dwErrCode); }

}  // extern "C"
