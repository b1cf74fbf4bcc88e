// What the parts of winsim share: the record-and-force entry of every simulated call, the
// tracked allocations, the kernel handle table, and text helpers.
#pragma once

#include <winsim/control.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace winsim::detail {

// ---- Epochs ---------------------------------------------------------------------------------
// Reset starts a new epoch. Per-thread state and counters belong to one epoch, so Reset needs
// no access to other threads' storage and what a former test leaked stops being counted.
uint64_t Epoch();

// ---- Last error -----------------------------------------------------------------------------
void SetError(DWORD dwError);

// ---- Record and force -----------------------------------------------------------------------
struct Forced {
    int64_t result = 0;
    DWORD lastError = 0;
    bool doWork = false;
};

std::string ArgText(bool b);
std::string ArgText(const WCHAR* psz);
std::string ArgText(const char* psz);
std::string ArgText(const GUID& guid);
std::string ArgText(const void* p);
std::string ArgText(std::nullptr_t);
std::string ArgText(const std::u16string& str);
std::string ArgText(const std::string& str);
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, char16_t> && !std::is_same_v<T, char>,
                                    int> = 0>
std::string ArgText(T value) {
    return std::to_string(value);
}
template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
std::string ArgText(T value) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
}
// An address whose contents must not be read (an output buffer).
inline const void* Ptr(const void* p) { return p; }

// Records the call and answers the forced result that is due for it, if any.
std::optional<Forced> EnterCall(const char* pszName, std::vector<std::string> args);

// Simulated calls the calling thread is inside (they nest: a call may make others).
extern thread_local int t_platformDepth;

// The calling thread is inside a simulated call while one lives (InsidePlatform): what the
// platform allocates for itself there is not the caller's.
class PlatformScope {
public:
    PlatformScope() { ++t_platformDepth; }
    ~PlatformScope() { --t_platformDepth; }
    PlatformScope(const PlatformScope&) = delete;
    PlatformScope& operator=(const PlatformScope&) = delete;
};

// Read on every call, without a lock (SetCallRecord; forced results waiting to answer).
extern std::atomic<bool> g_bRecordingCalls;
extern std::atomic<size_t> g_nForcedPending;
inline bool RecordingCalls() { return g_bRecordingCalls.load(std::memory_order_relaxed); }

// A call that is not recorded, while no forced result waits for any call, has nothing to do on
// entry: it makes no argument texts and takes no lock.
template <class... TArgs>
std::optional<Forced> EnterWith(const char* pszName, const TArgs&... args) {
    if (!RecordingCalls()) {
        if (g_nForcedPending.load() == 0) return std::nullopt;
        return EnterCall(pszName, {});
    }
    return EnterCall(pszName, std::vector<std::string>{ArgText(args)...});
}

// Every simulated call is `return Run<R>(Enter(name, args...), api, work);`. The scope is made
// before the arguments' texts and lives to the end of that whole statement, so the recording,
// the work and the answer all count as inside the platform.
#define Enter(...) (::winsim::detail::PlatformScope(), ::winsim::detail::EnterWith(__VA_ARGS__))

template <class R>
R ForcedValue(int64_t value) {
    if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(static_cast<intptr_t>(value));
    } else {
        return static_cast<R>(value);
    }
}

// The one way every simulated call runs: a forced result replaces the call's work (or follows
// it, with doWork), and a Win32 call also sets the forced last-error code.
enum class Api { Win32, Com };
template <class R, class TWork>
R Run(const std::optional<Forced>& forced, Api api, TWork&& work) {
    if (forced && !forced->doWork) {
        if (api == Api::Win32) SetError(forced->lastError);
        if constexpr (std::is_void_v<R>) {
            return;
        } else {
            return ForcedValue<R>(forced->result);
        }
    }
    if constexpr (std::is_void_v<R>) {
        work();
        if (forced && api == Api::Win32) SetError(forced->lastError);
    } else {
        R result = work();
        if (forced) {
            if (api == Api::Win32) SetError(forced->lastError);
            return ForcedValue<R>(forced->result);
        }
        return result;
    }
}

// ---- Tracked allocations --------------------------------------------------------------------
// Blocks handed out to the library, counted while alive in the epoch that made them. Entries of
// former epochs stay registered, so a leak of a former test is still freed correctly later.
class Tracked {
public:
    void Add(const void* p, long kind = 0);
    bool Remove(const void* p);  // false when p was never handed out (or already freed)
    bool Contains(const void* p);
    long Count();
    long CountKind(long kind);

private:
    struct Entry {
        uint64_t epoch;
        long kind;
    };
    std::mutex m_mutex;
    std::unordered_map<const void*, Entry> m_entries;
};
Tracked& ComObjects();
Tracked& Bstrs();
Tracked& Allocations();  // GlobalAlloc, LocalFree-able buffers, CoTaskMemAlloc

// A BSTR made or freed by the platform itself (counted in LiveBstrs, not recorded as a call).
BSTR MakeBstr(std::u16string_view text);
void FreeBstr(BSTR bstr);

// CoTaskMemAlloc'ed copy of a text (counted in LiveAllocations).
WCHAR* CoTaskString(std::u16string_view text);

// ---- Security (Security.cpp) ----------------------------------------------------------------
// The user a process's token carries, as a SID's text, and whether it holds the Administrators
// group.
struct Identity {
    std::u16string user;
    bool bAdmin = true;
};
Identity DefaultHostIdentity();

constexpr char16_t kSystemSid[] = u"S-1-5-18";
constexpr char16_t kAdministratorsSid[] = u"S-1-5-32-544";

// Who owns a kernel object and who may open it (SIDs as text). The default, for an object made
// without a descriptor, is the one Windows gives from the creator's token: its user, LocalSystem
// and the Administrators.
struct ObjectSecurity {
    std::u16string owner;
    bool bNullDacl = false;  // nobody is kept out
    std::vector<std::u16string> allowed;
};
bool MayAccess(const ObjectSecurity& security, const Identity& caller);
// The security of a new object made by creator with lpAttributes (null: the default); nullopt
// with *pdwError set when the descriptor is not one the platform handed out.
std::optional<ObjectSecurity> SecurityOf(const SECURITY_ATTRIBUTES* lpAttributes,
                                         const Identity& creator, DWORD* pdwError);
// A SID's bytes for its text (nullopt for a malformed text), and the text of SID bytes.
std::optional<std::vector<BYTE>> SidBytes(std::u16string_view text);
std::optional<std::u16string> SidText(const void* pSid);
// A descriptor handed out as LocalAlloc'ed memory, as GetSecurityInfo gives it: *ppOwner points
// into it.
PSECURITY_DESCRIPTOR NewDescriptor(const ObjectSecurity& security, PSID* ppOwner);

// ---- Kernel objects -------------------------------------------------------------------------
enum class Kind { Mapping, Event, Process, Thread, File, Find, Token, Snapshot, Mutex };

struct Object {
    explicit Object(Kind kind) : m_kind(kind) {}
    virtual ~Object() = default;
    Kind m_kind;
    std::u16string m_name;      // named objects only
    ObjectSecurity m_security;  // named objects only
};

HANDLE AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(HANDLE h);
template <class T>
std::shared_ptr<T> FindHandleOf(HANDLE h, Kind kind) {
    std::shared_ptr<Object> object = FindHandle(h);
    if (!object || object->m_kind != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}
// Removes a handle of the given kind; false (and nothing removed) for any other handle.
bool RemoveHandle(HANDLE h, Kind kind);
// Every object of one kind that a handle refers to (each once).
std::vector<std::shared_ptr<Object>> ObjectsOf(Kind kind);

void ResetKernel();
void ResetFiles();
void ResetCom();
void ResetMemory();

// The process's current directory as a Windows path (Files.cpp).
std::u16string CurrentDirectory();

// LocalAlloc'ed memory the caller frees with LocalFree, counted in LiveAllocations (Memory.cpp).
void* NewLocalMemory(size_t cb);

// The calling thread's WOW64 redirection (Kernel.cpp).
bool ThreadRedirectionDisabled();
// The simulated process is a 32-bit one under WOW64 (SetWow64).
bool ProcessIsWow64();

// ---- Text -----------------------------------------------------------------------------------
size_t WLen(const WCHAR* psz);
std::u16string WStr(const WCHAR* psz);  // empty for NULL
// Copies text into a buffer of nChars characters, cut short and terminated.
void CopyCut(WCHAR* pDest, size_t nChars, std::u16string_view text);
char16_t Upper(char16_t ch);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace winsim::detail
