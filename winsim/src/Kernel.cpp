// The simulated kernel: the handle table, named file mappings, events and mutexes, waiting,
// processes (registered programs on their own threads), modules and the WOW64 exports, pointer
// probes and the token calls.
#include "Internal.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace winsim {
namespace detail {

namespace {

// Access mask given to both handles CreateProcessW returns. Later calls test those handles against
// it: GetProcessTimes and OpenProcessToken look for a query right, and WaitLocked looks for
// SYNCHRONIZE.
constexpr DWORD kProcessAllAccess = 0x001FFFFF;
// OpenProcessToken ANDs the requested access with this mask. A token handle therefore carries only
// bits inside it, and AdjustTokenPrivileges and GetTokenInformation test TOKEN_ADJUST_PRIVILEGES
// and TOKEN_QUERY against the result.
constexpr DWORD kTokenAllAccess = 0x000F01FF;
// MapViewOfFile rejects an offset that is not a multiple of this. For example, 0x20000 passes,
// while 0x18000 leaves a remainder of 0x8000 and fails with error 1132.
constexpr DWORD kAllocationGranularity = 0x10000;
// 256 << 20 is 268435456 bytes. CreateFileMappingW refuses a new section larger than this with
// ERROR_NOT_ENOUGH_MEMORY before allocating anything. Opening an existing name skips make(), so
// the requested size is not checked in that case.
constexpr uint64_t kMaxMappingBytes = 256u << 20;

// Backing store of a paging-file section. MapViewOfFile hands out plain pointers into m_memory, so
// every View entry holds a shared_ptr to the mapping to keep the buffer alive while a view exists.
struct MappingObject : Object {
    MappingObject(uint64_t size, DWORD protect)
        : Object(Kind::Mapping), m_size(size), m_protect(protect), m_memory(new uint8_t[size]()) {}
    // Byte count fixed at creation and never zero. MapViewOfFile and FlushViewOfFile bound offsets
    // and lengths by it.
    uint64_t m_size;
    // Protection with bits above the low byte stripped, so either PAGE_READONLY or PAGE_READWRITE.
    // A read-only section refuses FILE_MAP_WRITE in both OpenFileMappingW and MapViewOfFile.
    DWORD m_protect;
    std::unique_ptr<uint8_t[]> m_memory;  // zero-filled, as a fresh paging-file section
};

// Read by IsSignalled and Consume inside WaitLocked, and changed by SetEventState. Every change
// happens under Kernel::mutex.
struct EventObject : Object {
    EventObject(bool bManual, bool bSignalled)
        : Object(Kind::Event), m_bManual(bManual), m_bSignalled(bSignalled) {}
    // For a manual-reset event, Consume leaves m_bSignalled set, so every waiter passes. For an
    // auto-reset event, the first satisfied wait clears it, so one waiter passes per SetEvent.
    bool m_bManual;
    // Current signal state. ResetEvent clears it without waking anyone, because no wait can become
    // satisfied by a reset.
    bool m_bSignalled;
    // Counts SetEvent calls: a manual-reset event releases every thread already waiting when
    // it is set, even if it is reset again before a waiter wakes up.
    uint64_t m_nSets = 0;
};

// A mutex: owned by one thread, once for each wait (or creation) that took it. A thread that
// ends while it owns one leaves it abandoned, and the next wait that takes it says so.
struct MutexObject : Object {
    MutexObject() : Object(Kind::Mutex) {}
    // Default-constructed (no thread) whenever m_nCount is 0. ReleaseMutex and the abandoning
    // destructor both restore that pairing.
    std::thread::id m_owner;
    // Recursion depth. Each TakeMutexLocked adds one and each ReleaseMutex subtracts one. For
    // example, a creator that took it at creation and then waited on it again must release twice
    // before others can take it.
    unsigned m_nCount = 0;
    // Set when the owning thread ended while holding the mutex. TakeMutexLocked reports it and
    // clears it, so exactly one later wait returns WAIT_ABANDONED.
    bool m_bAbandoned = false;
};

// One simulated process. It is shared by Kernel::processes, its process and thread objects, any
// OpenProcess handles, and t_process on its own thread. Closing handles therefore never frees a
// state that is still listed or running.
struct ProcessState {
    // Taken from Kernel::nextId, which advances by 4, so ids are spaced four apart. CreateProcessW
    // reports id + 1 as the thread id, which falls between two process ids.
    DWORD id = 0;
    DWORD parentId = 0;    // the process that created it; 0 for the host
    bool bHost = false;    // the test process itself, which runs under WOW64 when SetWow64 says
    Identity identity;     // the user its token carries; a started process inherits its starter's
    // Value of Kernel::clock when NewProcessLocked ran. Each creation advances the clock, so a
    // later process has a strictly greater time.
    uint64_t created = 0;  // FILETIME ticks
    // Clock value taken by EndLocked. GetProcessTimes reports 0 instead while bDone is false.
    uint64_t exited = 0;
    std::u16string exeName;
    // Set once, by the first EndLocked. It signals the process and thread objects, and it hides
    // the process from OpenProcess and from new snapshots.
    bool bDone = false;
    // True when the end came from TerminateProcess or EndHostProcess, not from the program
    // function returning.
    bool bTerminated = false;
    // Stays STILL_ACTIVE until EndLocked stores the real code. The first ending's code is kept.
    DWORD exitCode = STILL_ACTIVE;
};

// A process handle and its thread handle share one state: both are signalled at its end.
struct ProcessObject : Object {
    ProcessObject(Kind kind, std::shared_ptr<ProcessState> state)
        : Object(kind), m_state(std::move(state)) {}
    // Shared with the process's other handles. Waits, GetExitCodeProcess, GetProcessTimes and
    // OpenProcessToken all read through it.
    std::shared_ptr<ProcessState> m_state;
};

// Holds a copy of the identity taken at OpenProcessToken. A later SetHostUser does not change a
// token that is already open.
struct TokenObject : Object {
    explicit TokenObject(Identity id) : Object(Kind::Token), identity(std::move(id)) {}
    Identity identity;
};

// A Toolhelp snapshot: the processes that ran when it was taken, read one by one.
struct SnapshotObject : Object {
    SnapshotObject() : Object(Kind::Snapshot) {}
    // Filled once when CreateToolhelp32Snapshot runs. Processes that start or end afterwards do
    // not appear or disappear here.
    std::vector<PROCESSENTRY32W> entries;
    // Cursor into entries. Process32FirstW resets it to 0 and each successful read advances it by
    // one.
    size_t next = 0;
};

// One open handle. Several entries can point at one object: for example, a named event created
// twice, or a process opened by id. Each entry keeps its own rights mask in access.
struct HandleEntry {
    std::shared_ptr<Object> object;
    // Rights granted to this handle only. FindWithAccessLocked, WaitLocked and the process calls
    // test bits of it, not the object's.
    DWORD access;
};

// One MapViewOfFile result, keyed in Kernel::views by its base pointer. Holding the mapping here
// keeps the section's memory after its handles are closed.
struct View {
    std::shared_ptr<MappingObject> mapping;
    // Epoch() at the time of mapping. ResetKernel leaves views in place, and MappedViews counts
    // only those whose epoch equals the current Epoch().
    uint64_t epoch;
};

// Where an executable lies: the native system directory, a given folder, or (neither) a place
// the search finds it in but no full path names (the starter's own folder, say).
struct Program {
    // Used for lookup and for replacement. Registering "app" or "APP.EXE" gives the same key,
    // "APP.EXE".
    std::u16string key;  // ExeKey of its name
    ProcessFunction fn;
    // A program placed in the native system directory. It is found there only while the caller
    // sees that directory, which under WOW64 needs redirection off.
    bool bInNativeSystemDir;
    // FolderKey of the folder it was registered in, or empty. A non-empty folder makes it
    // reachable by full path or by the current directory; an empty one stands for the starter's
    // own folder.
    std::u16string folder;
};

// Half-open address range [begin, end) registered by the control API for the pointer probes.
struct Range {
    uintptr_t begin;
    uintptr_t end;
    // IsBadStringPtrW counts only ranges with this flag set. IsBadWritePtr counts every range.
    bool bUnreadable;
};

struct Kernel {
    std::mutex mutex;
    std::condition_variable changed;  // any waitable object changed state, or a reset began
    // Keyed by handle value. Ordered, so ObjectsOf and the counting calls see handles in creation
    // order.
    std::map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 0x100;  // never reused, so a stale handle never finds a new object
    // Weak references, so a name does not keep its object alive. When the last handle and view go,
    // FindNamedLocked finds the entry expired and erases it, which frees the name for a new
    // object.
    std::map<std::u16string, std::weak_ptr<Object>> names;
    // A multimap because two views of the same section at the same offset get the same pointer.
    // UnmapViewOfFile removes one entry per call.
    std::multimap<const uint8_t*, View> views;
    // Threads started by CreateProcessW that have not been joined yet. WaitForProcesses and
    // ResetKernel take them out under the lock and join them outside it.
    std::vector<std::thread> threads;
    // While true, every WaitLocked pass fails with WAIT_FAILED. This lets process threads stuck in
    // waits return, so ResetKernel can join them.
    bool bResetting = false;
    // Not reset by ResetKernel, so ids keep increasing across resets.
    DWORD nextId = 1000;
    // The host (the test process itself) and every process started since the last reset.
    std::shared_ptr<ProcessState> host;
    // Creation order is kept by NewProcessLocked's push_back. OpenProcess relies on it to find the
    // newest holder of an id, and snapshots list processes in this order.
    std::vector<std::shared_ptr<ProcessState>> processes;
    uint64_t clock = 133500000000000000ull;  // FILETIME ticks of the next process creation
    std::vector<Program> programs;           // in the order they were registered
    // One record per successful CreateProcessW, copied out by Launches().
    std::vector<ProcessLaunch> launches;
    bool bWow64 = false;
    // Export names that GetProcAddress on the kernel32 handle reports as absent, even though
    // Kernel32Export knows them.
    std::set<std::string> missingExports;
    std::vector<Range> ranges;
    std::set<void*> libraries;  // dlopen handles handed out by LoadLibraryW
    // When set, replaces the /proc/self/exe path that GetModuleFileNameW gives for the main
    // module.
    std::optional<std::u16string> moduleFileName;
    // Identity given to the host when HostLocked creates it. ResetKernel restores the default.
    Identity hostIdentity = DefaultHostIdentity();
};

// The function-local static is initialised once even when several threads reach it first. Every
// entry point gets the state through this call.
Kernel& K() {
    static Kernel* s_kernel = new Kernel;  // lives to the end: process threads may use it
    return *s_kernel;
}

// Per-thread WOW64 file-system redirection switch. It is tagged with the Epoch() it was set in, so
// a value left over from an earlier epoch reads as redirection on.
struct Redirection {
    uint64_t epoch = 0;
    bool bDisabled = false;
};
thread_local Redirection t_redirection;

// The process a thread belongs to: set on the threads that CreateProcessW starts; every other
// thread is the host's.
thread_local std::shared_ptr<ProcessState> t_process;

// A new process, created now (caller holds the lock).
std::shared_ptr<ProcessState> NewProcessLocked(Kernel& k, DWORD parentId, std::u16string exeName) {
    // Creates the state, registers it in the process list and advances the shared counters. The
    // caller fills in identity and any other fields afterwards.
    auto state = std::make_shared<ProcessState>();
    state->id = k.nextId;
    // Ids are spaced four apart. For example, with nextId at 1000, processes get 1000, 1004 and
    // 1008, and the first one's thread id is reported as 1001.
    k.nextId += 4;
    state->parentId = parentId;
    state->created = k.clock;
    k.clock += 10000;  // a millisecond apart, so creation times order the processes
    state->exeName = std::move(exeName);
    // Appended last, so Kernel::processes stays in creation order.
    k.processes.push_back(state);
    return state;
}

// Creates the host the first time any call needs it, with parent 0. It takes hostIdentity at that
// moment, so a SetHostUser made earlier still applies.
std::shared_ptr<ProcessState> HostLocked(Kernel& k) {
    if (!k.host) {
        k.host = NewProcessLocked(k, 0, u"host.exe");
        k.host->bHost = true;
        k.host->identity = k.hostIdentity;
    }
    return k.host;
}

std::shared_ptr<ProcessState> CallerLocked(Kernel& k) {
    // Threads started by CreateProcessW or RunAsProcess have t_process set. Every other thread
    // counts as the host, which may be created by this call.
    return t_process ? t_process : HostLocked(k);
}

// Only the host is a 32-bit process; what CreateProcessW starts is a native 64-bit one.
bool IsWow64Locked(const Kernel& k, const ProcessState& process) {
    return process.bHost && k.bWow64;
}

// Takes Kernel::mutex itself, so it must be called without the lock held.
bool Wow64On() {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    return IsWow64Locked(k, *CallerLocked(k));
}

// Only the first ending counts. A program that returns after TerminateProcess, or a second
// TerminateProcess, changes neither the code nor the exit time.
void EndLocked(Kernel& k, ProcessState& state, DWORD exitCode, bool bTerminated) {
    if (state.bDone) return;
    state.bTerminated = bTerminated;
    state.exitCode = exitCode;
    state.bDone = true;
    // Advancing the clock after the exit gives any later creation or exit a strictly later time.
    state.exited = k.clock;
    k.clock += 10000;
    // Wakes every waiter, including those waiting on this process's process or thread object.
    k.changed.notify_all();
}

// Returns a reference so that callers can set the flag. If the stored epoch differs from Epoch(),
// the thread starts over with redirection on: a thread that disabled it before a reset reads false
// after.
bool& ThreadDisabled() {
    if (t_redirection.epoch != Epoch()) t_redirection = Redirection{Epoch(), false};
    return t_redirection.bDisabled;
}

// Stand-ins for module handles that are not dlopen handles.
HINSTANCE__ g_kernel32Module;
// Only the addresses of these two objects are used, as module handles. GetProcAddress, FreeLibrary
// and GetModuleFileNameW test for them before any dlsym, dlclose or dlinfo call.
HINSTANCE__ g_mainModule;

// The pseudo-handle -1. AddLocked hands out values counting up from 0x100, so the handle table
// does not hold this value, and every call that accepts it tests for it before FindLocked.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// ---- Handle table (caller holds the lock) ---------------------------------------------------
HANDLE AddLocked(Kernel& k, std::shared_ptr<Object> object, DWORD access) {
    // Values go 0x100, 0x104, 0x108 and so on. Each is a multiple of 4 and none is handed out
    // twice.
    uintptr_t value = k.nextHandle;
    k.nextHandle += 4;
    k.handles[value] = HandleEntry{std::move(object), access};
    return reinterpret_cast<HANDLE>(value);
}

// The returned pointer points into the map. It stays valid only while the lock is held and the
// entry is not erased.
HandleEntry* FindLocked(Kernel& k, HANDLE h) {
    auto it = k.handles.find(reinterpret_cast<uintptr_t>(h));
    return it == k.handles.end() ? nullptr : &it->second;
}

// The entry of h when h is a handle to an object of that kind opened with every right in
// dwAccess; otherwise null, with the platform's error set: ERROR_INVALID_HANDLE for another
// kind or no handle at all, ERROR_ACCESS_DENIED for a right the handle lacks.
HandleEntry* FindWithAccessLocked(Kernel& k, HANDLE h, Kind kind, DWORD dwAccess) {
    HandleEntry* entry = FindLocked(k, h);
    if (entry == nullptr || entry->object->m_kind != kind) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Every requested bit must be present. A handle made with EVENT_ALL_ACCESS passes an
    // EVENT_MODIFY_STATE check; one opened by OpenEventW with only SYNCHRONIZE fails it with
    // ERROR_ACCESS_DENIED.
    if ((entry->access & dwAccess) != dwAccess) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return entry;
}

// Names of kernel objects are case-sensitive. "Local\" is this session's own namespace, the
// one a name without a prefix lands in.
std::optional<std::u16string> ObjectName(LPCWSTR lpName) {
    // Examples: "Local\Foo" becomes "Foo", the same object as "Foo". "Global\Foo" stays as
    // written, so it is a different name. "a\b" and "Global\a\b" give nullopt, which callers
    // report as ERROR_PATH_NOT_FOUND.
    std::u16string name = WStr(lpName);
    if (name.rfind(u"Local\\", 0) == 0) name.erase(0, 6);
    std::u16string rest = name.rfind(u"Global\\", 0) == 0 ? name.substr(7) : name;
    if (rest.find(u'\\') != std::u16string::npos) return std::nullopt;
    return name;
}

// Looks the name up and turns its weak reference into an owning one. An entry whose object is gone
// is erased here, so the name can be reused.
std::shared_ptr<Object> FindNamedLocked(Kernel& k, const std::u16string& name) {
    auto it = k.names.find(name);
    if (it == k.names.end()) return nullptr;
    std::shared_ptr<Object> object = it->second.lock();
    if (!object) k.names.erase(it);
    return object;
}

// CreateFileMappingW, CreateEventW and CreateMutexW: a name already taken by an object of the
// same kind opens that object as it is (ERROR_ALREADY_EXISTS); otherwise make() gives the new
// object (or null, having set the error) and it takes the name.
template <class TMake>
HANDLE CreateNamedLocked(Kernel& k, LPCWSTR lpName, LPSECURITY_ATTRIBUTES lpAttributes, Kind kind,
                         DWORD access, TMake&& make) {
    // The caller's identity serves twice: MayAccess checks it against an existing object, and
    // SecurityOf receives it when building a new object's descriptor.
    const Identity& caller = CallerLocked(k)->identity;
    std::optional<std::u16string> name;
    // A null or empty name makes an anonymous object. The lookup is skipped, so every such call
    // creates a new object.
    if (lpName && *lpName) {
        name = ObjectName(lpName);
        if (!name) {
            SetError(ERROR_PATH_NOT_FOUND);
            return nullptr;
        }
        if (std::shared_ptr<Object> existing = FindNamedLocked(k, *name)) {
            // A name held by an object of another kind fails the call. For example, CreateEventW
            // on a mapping's name gives ERROR_INVALID_HANDLE.
            if (existing->m_kind != kind) {
                SetError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // Opening the existing object: its own descriptor decides, not the one given.
            if (!MayAccess(existing->m_security, caller)) {
                SetError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // The new handle gets the full access of the create call, whatever rights the existing
            // creator's handles have.
            HANDLE h = AddLocked(k, existing, access);
            SetError(ERROR_ALREADY_EXISTS);  // its size and state are kept
            return h;
        }
    }
    DWORD dwError = 0;
    // The given attributes are checked and turned into a descriptor only for a new object. A
    // malformed descriptor fails the call with the error SecurityOf reports.
    std::optional<ObjectSecurity> security = SecurityOf(lpAttributes, caller, &dwError);
    if (!security) {
        SetError(dwError);
        return nullptr;
    }
    std::shared_ptr<Object> object = make();
    // make() has already set the error. No handle and no name entry are created in this case.
    if (!object) return nullptr;
    object->m_security = std::move(*security);
    if (name) {
        object->m_name = *name;
        // Overwrites any expired entry left under the same name.
        k.names[*name] = object;
    }
    HANDLE h = AddLocked(k, object, access);
    // Clears whatever error an earlier call left, so callers that test GetLastError for
    // ERROR_ALREADY_EXISTS after a create see a fresh value.
    SetError(ERROR_SUCCESS);
    return h;
}

// OpenFileMappingW and OpenEventW: the object of that kind bearing the name, or null with the
// error set.
std::shared_ptr<Object> FindToOpenLocked(Kernel& k, LPCWSTR lpName, Kind kind) {
    // Shared check order for the open calls: name, existence, kind, then the object's own
    // descriptor. The open calls add their handle only after all of these pass.
    const Identity& caller = CallerLocked(k)->identity;
    if (lpName == nullptr || *lpName == 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::optional<std::u16string> name = ObjectName(lpName);
    std::shared_ptr<Object> existing = name ? FindNamedLocked(k, *name) : nullptr;
    if (!existing) {
        // An unparsable name gives ERROR_PATH_NOT_FOUND. A valid name that nothing holds gives
        // ERROR_FILE_NOT_FOUND.
        SetError(name ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (existing->m_kind != kind) {
        SetError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!MayAccess(existing->m_security, caller)) {
        SetError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return existing;
}

// The mutexes the calling thread took, each abandoned if the thread ends still owning it.
struct OwnedMutexes {
    // Weak references, so this list does not keep a closed mutex alive.
    std::vector<std::weak_ptr<MutexObject>> mutexes;
    // Runs when the thread that owns this thread_local ends. The leaked Kernel is still there, so
    // taking its lock is possible even during teardown.
    ~OwnedMutexes() {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        for (const auto& weak : mutexes) {
            std::shared_ptr<MutexObject> mutex = weak.lock();
            // Skips mutexes that are gone, already released, or owned by some other thread since
            // then.
            if (!mutex || mutex->m_nCount == 0 || mutex->m_owner != std::this_thread::get_id())
                continue;
            mutex->m_nCount = 0;
            mutex->m_owner = std::thread::id();
            mutex->m_bAbandoned = true;
        }
        // Wakes waiters so the next wait on an abandoned mutex can take it and report
        // WAIT_ABANDONED.
        k.changed.notify_all();
    }
};
thread_local OwnedMutexes t_ownedMutexes;

// The calling thread takes the mutex (caller holds the lock; the mutex is free or its own).
// True when a thread had abandoned it.
bool TakeMutexLocked(const std::shared_ptr<MutexObject>& mutex) {
    // Only the first take (count going from 0 to 1) records the owner and registers the mutex. A
    // recursive take just raises the count.
    if (mutex->m_nCount++ == 0) {
        mutex->m_owner = std::this_thread::get_id();
        // Kept to what the thread still owns, this one once.
        auto& owned = t_ownedMutexes.mutexes;
        // Pruning on each first take stops the list growing with every take-and-release cycle. It
        // also drops an older entry for this same mutex before pushing it again.
        owned.erase(std::remove_if(owned.begin(), owned.end(),
                                   [&](const std::weak_ptr<MutexObject>& weak) {
                                       std::shared_ptr<MutexObject> other = weak.lock();
                                       return !other || other == mutex || other->m_nCount == 0 ||
                                              other->m_owner != std::this_thread::get_id();
                                   }),
                    owned.end());
        owned.push_back(mutex);
    }
    // The abandoned flag is reported to exactly one taker and then cleared.
    const bool bAbandoned = mutex->m_bAbandoned;
    mutex->m_bAbandoned = false;
    return bAbandoned;
}

uint64_t SetsOf(const Object& object) {
    // Only events count sets. Other kinds give 0, which IsSignalled ignores for them.
    return object.m_kind == Kind::Event ? static_cast<const EventObject&>(object).m_nSets : 0;
}

// nSetsAtStart: the event's SetEvent count when the waiter began to wait.
bool IsSignalled(const Object& object, uint64_t nSetsAtStart) {
    if (object.m_kind == Kind::Event) {
        const EventObject& event = static_cast<const EventObject&>(object);
        // Example: a manual event's count is 5 when the wait starts. If SetEvent then ResetEvent
        // run before the waiter looks, m_bSignalled is false but the count is 6, so this waiter
        // still passes. An auto-reset event looks only at its flag.
        return event.m_bSignalled || (event.m_bManual && event.m_nSets != nSetsAtStart);
    }
    if (object.m_kind == Kind::Process || object.m_kind == Kind::Thread)
        return static_cast<const ProcessObject&>(object).m_state->bDone;
    if (object.m_kind == Kind::Mutex) {
        const MutexObject& mutex = static_cast<const MutexObject&>(object);
        // A free mutex, or one this thread already owns, counts as signalled. That is what lets
        // the owner wait on it again recursively.
        return mutex.m_nCount == 0 || mutex.m_owner == std::this_thread::get_id();
    }
    return false;
}

// Takes what a satisfied wait takes: an auto-reset event's signal, a mutex. True when it was a
// mutex that a thread had abandoned.
bool Consume(const std::shared_ptr<Object>& object) {
    if (object->m_kind == Kind::Event) {
        EventObject& event = static_cast<EventObject&>(*object);
        // An auto-reset event is cleared by the wait that took it, so a second waiter keeps
        // waiting.
        if (!event.m_bManual) event.m_bSignalled = false;
    }
    if (object->m_kind == Kind::Mutex)
        return TakeMutexLocked(std::static_pointer_cast<MutexObject>(object));
    return false;
}

// The host process: waiting on it never ends, as it is the caller itself.
struct SelfObject : Object {
    SelfObject() : Object(Kind::Process) {}
};

// Every handle is validated before any waiting, so one bad handle fails the whole call with
// nothing consumed. The loop then re-tests the states each time the condition variable wakes,
// until success, timeout or reset.
DWORD WaitLocked(Kernel& k, std::unique_lock<std::mutex>& lock, const HANDLE* lpHandles,
                 DWORD nCount, bool bAll, DWORD dwMilliseconds) {
    std::vector<std::shared_ptr<Object>> objects;
    static const auto s_self = std::make_shared<SelfObject>();
    for (DWORD i = 0; i < nCount; ++i) {
        if (lpHandles[i] == kCurrentProcess) {
            objects.push_back(s_self);
            continue;
        }
        HandleEntry* entry = FindLocked(k, lpHandles[i]);
        if (entry == nullptr ||
            (entry->object->m_kind != Kind::Event && entry->object->m_kind != Kind::Process &&
             entry->object->m_kind != Kind::Thread && entry->object->m_kind != Kind::Mutex)) {
            SetError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting needs SYNCHRONIZE on the handle. CreateProcessW's handles have it through
        // kProcessAllAccess; an OpenProcess or OpenEventW handle has it only if it was requested.
        if ((entry->access & SYNCHRONIZE) == 0) {
            SetError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        objects.push_back(entry->object);
    }
    std::vector<uint64_t> setsAtStart;
    // Recorded under the lock before the first test, so any SetEvent after this point counts for
    // this waiter even if a reset follows.
    for (auto& object : objects) setsAtStart.push_back(SetsOf(*object));
    // Computed for every call, but used only on the finite-timeout path. INFINITE waits without a
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        // Checked on every pass, including right after a wake-up, so ResetKernel's notify_all ends
        // every wait in progress.
        if (k.bResetting) {  // the machine goes away under the waiter
            SetError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // With wait-all, nothing is consumed until every object is signalled in the same pass. A
        // partial set leaves auto-reset events and mutexes untouched.
        if (bAll) {
            bool bAllSignalled = true;
            for (DWORD i = 0; i < nCount; ++i)
                bAllSignalled = bAllSignalled && IsSignalled(*objects[i], setsAtStart[i]);
            if (bAllSignalled) {
                DWORD dwResult = WAIT_OBJECT_0;
                // Consuming from the last index down lets the lowest abandoned index win. Example:
                // mutexes at 1 and 3 were abandoned; i=3 sets WAIT_ABANDONED_0+3, then i=1
                // overwrites it with WAIT_ABANDONED_0+1.
                for (DWORD i = nCount; i-- > 0;)
                    if (Consume(objects[i])) dwResult = WAIT_ABANDONED_0 + i;
                return dwResult;
            }
        } else {
            // Wait-any returns the first signalled object in array order. Only that one object is
            // consumed.
            for (DWORD i = 0; i < nCount; ++i) {
                if (IsSignalled(*objects[i], setsAtStart[i]))
                    return Consume(objects[i]) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
            }
        }
        // A zero timeout makes a single test. This also covers the final pass after a finite
        // deadline passed.
        if (dwMilliseconds == 0) return WAIT_TIMEOUT;
        if (dwMilliseconds == INFINITE) {
            // A spurious or unrelated wake-up simply repeats the tests.
            k.changed.wait(lock);
        } else if (k.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            dwMilliseconds = 0;  // one last look at the states, then time out
        }
    }
}

std::u16string UpperText(std::u16string text) {
    for (char16_t& ch : text) ch = Upper(ch);
    return text;
}

// The file name of an executable as the search compares it: upper case, ".EXE" added.
std::u16string ExeKey(std::u16string path) {
    size_t slash = path.find_last_of(u"\\/");
    if (slash != std::u16string::npos) path.erase(0, slash + 1);
    if (path.find(u'.') == std::u16string::npos) path += u".exe";
    return UpperText(path);
}

// Examples: `  "C:\My App\a.exe" -x` gives `C:\My App\a.exe`; `a.exe -x` gives `a.exe`; a line of
// blanks gives an empty string.
std::u16string FirstToken(const std::u16string& commandLine) {
    size_t i = 0;
    while (i < commandLine.size() && (commandLine[i] == u' ' || commandLine[i] == u'\t')) ++i;
    if (i < commandLine.size() && commandLine[i] == u'"') {
        size_t end = commandLine.find(u'"', i + 1);
        // With no closing quote, npos is passed as the length, so the rest of the line after the
        // quote is taken.
        return commandLine.substr(i + 1, end == std::u16string::npos ? end : end - i - 1);
    }
    size_t end = commandLine.find_first_of(u" \t", i);
    return commandLine.substr(i, end == std::u16string::npos ? end : end - i);
}

std::string PrivilegeName(const LUID& luid) {
    // Readable names indexed by the LUID's low part. Slots 0 and 1 hold no name, so they print in
    // the "luid N" form.
    static const char* const s_names[] = {
        nullptr,
        nullptr,
        "SeCreateTokenPrivilege",
        "SeAssignPrimaryTokenPrivilege",
        "SeLockMemoryPrivilege",
        "SeIncreaseQuotaPrivilege",
        "SeMachineAccountPrivilege",
        "SeTcbPrivilege",
        "SeSecurityPrivilege",
        "SeTakeOwnershipPrivilege",
        "SeLoadDriverPrivilege",
        "SeSystemProfilePrivilege",
        "SeSystemtimePrivilege",
        "SeProfileSingleProcessPrivilege",
        "SeIncreaseBasePriorityPrivilege",
        "SeCreatePagefilePrivilege",
        "SeCreatePermanentPrivilege",
        "SeBackupPrivilege",
        "SeRestorePrivilege",
        "SeShutdownPrivilege",
        "SeDebugPrivilege",
    };
    // Example: LUID{20,0} gives "SeDebugPrivilege". LUID{21,0}, or any nonzero HighPart, gives
    // "luid 21" style text instead.
    if (luid.HighPart == 0 && luid.LowPart < sizeof s_names / sizeof s_names[0] &&
        s_names[luid.LowPart])
        return s_names[luid.LowPart];
    return "luid " + std::to_string(luid.LowPart);
}

DWORD LookupPrivilege(std::u16string_view name) {
    // Case-insensitive linear search over the named slots 2 to 20. Example: "sedebugprivilege"
    // gives 20. The return value 0 means not found, which works because slot 0 has no name.
    for (DWORD i = 2; i <= 20; ++i)
        if (EqualNoCase(Wide(PrivilegeName(LUID{i, 0})), name)) return i;
    return 0;
}

// Trace text for AdjustTokenPrivileges: comma-separated "name:attributes" pairs, or "NULL" when no
// state is given.
std::string PrivilegesText(const TOKEN_PRIVILEGES* pState) {
    if (pState == nullptr) return "NULL";
    std::string text;
    for (DWORD i = 0; i < pState->PrivilegeCount; ++i) {
        if (i) text += ",";
        text += PrivilegeName(pState->Privileges[i].Luid) + ":" +
                std::to_string(pState->Privileges[i].Attributes);
    }
    return text;
}

// ---- The WOW64 exports, handed out by GetProcAddress only -----------------------------------
BOOL WINAPI SimIsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    // The handle is checked before the output pointer, so a bad handle with a null pointer reports
    // ERROR_INVALID_HANDLE. Only a process handle or the pseudo-handle is accepted, not a thread
    // handle.
    return Run<BOOL>(Enter("IsWow64Process", hProcess, Ptr(Wow64Process)), Api::Win32, [&] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        bool bSelf = hProcess == kCurrentProcess;
        HandleEntry* entry = bSelf ? nullptr : FindLocked(k, hProcess);
        if (!bSelf && (entry == nullptr || entry->object->m_kind != Kind::Process)) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (Wow64Process == nullptr) {
            SetError(ERROR_NOACCESS);
            return FALSE;
        }
        // The pseudo-handle means the calling process. From a started process this is that
        // process, so the answer is FALSE even when SetWow64 is on.
        const ProcessState& process =
            bSelf ? *CallerLocked(k) : *static_cast<ProcessObject&>(*entry->object).m_state;
        *Wow64Process = IsWow64Locked(k, process) ? TRUE : FALSE;
        return TRUE;
    });
}

BOOL WINAPI SimWow64DisableWow64FsRedirection(PVOID* OldValue) {
    return Run<BOOL>(Enter("Wow64DisableWow64FsRedirection", Ptr(OldValue)), Api::Win32, [&] {
        // Outside WOW64 the caller sees ERROR_INVALID_FUNCTION, and the thread's flag stays
        // untouched.
        if (!Wow64On()) {  // only a WOW64 process has redirection to switch
            SetError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        if (OldValue == nullptr) {
            SetError(ERROR_NOACCESS);
            return FALSE;
        }
        bool& bDisabled = ThreadDisabled();
        *OldValue = reinterpret_cast<PVOID>(static_cast<uintptr_t>(bDisabled ? 0x2 : 0x1));
        bDisabled = true;
        return TRUE;
    });
}

// A nonzero argument turns redirection back on for this thread; zero turns it off, the same as the
// disable call.
BOOL WINAPI SimWow64EnableWow64FsRedirection(BOOLEAN Wow64FsEnableRedirection) {
    return Run<BOOL>(Enter("Wow64EnableWow64FsRedirection", Wow64FsEnableRedirection != 0),
                     Api::Win32, [&] {
                         if (!Wow64On()) {
                             SetError(ERROR_INVALID_FUNCTION);
                             return FALSE;
                         }
                         ThreadDisabled() = Wow64FsEnableRedirection == 0;
                         return TRUE;
                     });
}

// Only the three WOW64 exports are known here; any other name gives null. GetProcAddress also
// returns null for names listed in missingExports.
FARPROC Kernel32Export(const std::string& name) {
    void* p = nullptr;
    if (name == "IsWow64Process") {
        p = reinterpret_cast<void*>(&SimIsWow64Process);
    } else if (name == "Wow64DisableWow64FsRedirection") {
        p = reinterpret_cast<void*>(&SimWow64DisableWow64FsRedirection);
    } else if (name == "Wow64EnableWow64FsRedirection") {
        p = reinterpret_cast<void*>(&SimWow64EnableWow64FsRedirection);
    }
    return reinterpret_cast<FARPROC>(p);
}

// Matches "kernel32" or "kernel32.dll" in any case. A name with a folder, such as a full system
// path, does not match.
bool IsKernel32Name(std::u16string name) {
    name = UpperText(std::move(name));
    return name == u"KERNEL32" || name == u"KERNEL32.DLL";
}

// Half-open test. Example: range [10,20) and query [20,24) do not overlap; query [19,21) does.
bool Overlaps(const Range& range, uintptr_t begin, uintptr_t end) {
    return begin < range.end && range.begin < end;
}

const char16_t kSystemDirectory[] = u"C:\\Windows\\system32";

// A folder as paths are compared: upper case, without a trailing backslash.
std::u16string FolderKey(std::u16string folder) {
    while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    return UpperText(std::move(folder));
}

// The folder part of a path ("" for a bare name).
std::u16string FolderOf(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// A program of the same name and place replaces the one registered before.
void AddProgramLocked(Kernel& k, Program program) {
    for (Program& existing : k.programs) {
        // A program is identified by key, place flag and folder. Example: RegisterProgram("app",
        // f, false) followed by RegisterProgram("APP.EXE", g, false) replaces f with g, since both
        // have key "APP.EXE" and no folder.
        if (existing.key == program.key &&
            existing.bInNativeSystemDir == program.bInNativeSystemDir &&
            existing.folder == program.folder) {
            existing = std::move(program);
            return;
        }
    }
    k.programs.push_back(std::move(program));
}

// CreateProcessW with an application name: exactly the file that path names. A bare name is
// taken from the current directory.
const Program* ProgramAtLocked(const Kernel& k, const std::u16string& path,
                               const std::u16string& currentDirectory, bool bNativeSystemSeen) {
    std::u16string folder = FolderOf(path);
    // A bare name such as "app.exe" is looked up in the starter's current directory, not in the
    // starter's own folder.
    folder = FolderKey(folder.empty() ? currentDirectory : folder);
    const std::u16string key = ExeKey(path);
    for (const Program& program : k.programs) {
        if (program.key != key) continue;
        // A program registered in exactly this folder. The folder is compared as an upper-case key
        // with trailing separators removed.
        if (!program.folder.empty() && program.folder == folder) return &program;
        // A system-directory program matches only the exact path of kSystemDirectory, and only
        // while the caller sees the native system directory.
        if (program.bInNativeSystemDir && bNativeSystemSeen &&
            folder == FolderKey(kSystemDirectory))
            return &program;
    }
    return nullptr;
}

// CreateProcessW without one: the platform's search for the first token of the command line,
// which looks in the starter's folder, the current directory, the system directory and PATH.
const Program* ProgramSearchedLocked(const Kernel& k, const std::u16string& name,
                                     const std::u16string& currentDirectory,
                                     bool bNativeSystemSeen) {
    const std::u16string key = ExeKey(name);
    const std::u16string folder = FolderOf(name);
    // A command-line token with a folder is compared literally as a folder key. Example:
    // "tools\app" looks for folder "TOOLS" and is not resolved against the current directory.
    if (!folder.empty()) {  // a path in the command line names its file
        for (const Program& program : k.programs)
            if (program.key == key && !program.folder.empty() &&
                program.folder == FolderKey(folder))
                return &program;
        return nullptr;
    }
    // In the search's order: the starter's folder, the current directory, the system directory.
    auto first = [&](auto&& matches) -> const Program* {
        for (const Program& program : k.programs)
            if (program.key == key && matches(program)) return &program;
        return nullptr;
    };
    // The starter's own folder stands for programs registered with neither a folder nor the
    // system-directory flag.
    if (const Program* p = first([](const Program& program) {
            return !program.bInNativeSystemDir && program.folder.empty();
        }))
        return p;
    // Second place searched: programs registered in the starter's current directory.
    if (const Program* p = first([&](const Program& program) {
            return !program.folder.empty() && program.folder == FolderKey(currentDirectory);
        }))
        return p;
    // Last place searched: the system directory, skipped for a WOW64 caller whose redirection is
    // on.
    return first(
        [&](const Program& program) { return program.bInNativeSystemDir && bNativeSystemSeen; });
}

}  // namespace

// ---- Shared with the other parts ------------------------------------------------------------
HANDLE AddHandle(std::shared_ptr<Object> object) {
    // All bits set, so every rights check on this handle passes.
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    return AddLocked(k, std::move(object), 0xFFFFFFFFu);
}

// Returns an owning pointer, so the object stays valid after the lock is released, even if the
// handle is closed meanwhile.
std::shared_ptr<Object> FindHandle(HANDLE h) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    HandleEntry* entry = FindLocked(k, h);
    return entry ? entry->object : nullptr;
}

// Removes the handle only if its object is of the expected kind. A mismatched handle stays open
// and the call returns false.
bool RemoveHandle(HANDLE h, Kind kind) {
    std::shared_ptr<Object> object;  // released after the lock
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto it = k.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == k.handles.end() || it->second.object->m_kind != kind) return false;
    // `object` is declared before the lock_guard, so it is destroyed after the lock is released. A
    // file object can then close its descriptor without holding Kernel::mutex.
    object = std::move(it->second.object);
    k.handles.erase(it);
    return true;
}

std::vector<std::shared_ptr<Object>> ObjectsOf(Kind kind) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    std::vector<std::shared_ptr<Object>> objects;
    for (auto& handle : k.handles) {
        const auto& object = handle.second.object;
        // Each object is listed once, even when several handles share it.
        if (object->m_kind == kind &&
            std::find(objects.begin(), objects.end(), object) == objects.end())
            objects.push_back(object);
    }
    return objects;
}

bool ThreadRedirectionDisabled() { return ThreadDisabled(); }

bool ProcessIsWow64() { return Wow64On(); }

// The order matters. First every wait is made to fail, then threads are joined in rounds, and only
// then is the state cleared, so no running process thread sees state vanish halfway.
void ResetKernel() {
    Kernel& k = K();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        // Waiters blocked in WaitLocked wake up, see the flag and return WAIT_FAILED. This lets
        // their threads finish and be joined.
        k.bResetting = true;
        k.changed.notify_all();
    }
    // Process threads may start others while we join: repeat until none is left.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            // Swapping under the lock collects the threads started so far. Joining happens outside
            // the lock, because the threads need it to end.
            threads.swap(k.threads);
        }
        if (threads.empty()) break;
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
    std::lock_guard<std::mutex> lock(k.mutex);
    k.handles.clear();  // closes files; mappings with views stay alive through the views
    k.names.clear();
    // The next HostLocked creates a new host, with a fresh id and the restored default identity.
    k.host.reset();
    k.processes.clear();
    k.programs.clear();
    k.launches.clear();
    k.bWow64 = false;
    k.missingExports.clear();
    k.ranges.clear();
    k.moduleFileName.reset();
    k.hostIdentity = DefaultHostIdentity();
    // Views, library handles, nextId and clock are left as they are. MappedViews counts only the
    // views from the current epoch.
    k.bResetting = false;
}

}  // namespace detail

using namespace detail;

// ---- Control API ----------------------------------------------------------------------------
long OpenHandles() {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    // Counts handles of every kind, including those added by other parts through AddHandle.
    return static_cast<long>(k.handles.size());
}

long OpenHandlesNamed(std::u16string_view name) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    long count = 0;
    // Compares against the stored name, so "Local\" has already been dropped: "Foo" also finds
    // objects created as "Local\Foo".
    for (auto& handle : k.handles) count += handle.second.object->m_name == name ? 1 : 0;
    return count;
}

long MappedViews() {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    long count = 0;
    // Views mapped before the last epoch change are still in the map but are not counted.
    for (auto& view : k.views) count += view.second.epoch == Epoch() ? 1 : 0;
    return count;
}

void RegisterProgram(std::u16string exeName, ProcessFunction fn, bool inNativeSystemDir) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    // With no folder, the program is found by search in the starter's folder or, if flagged, in
    // the system directory.
    AddProgramLocked(k, Program{ExeKey(std::move(exeName)), std::move(fn), inNativeSystemDir, {}});
}

void RegisterProgramIn(std::u16string folder, std::u16string exeName, ProcessFunction fn) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    AddProgramLocked(
        k, Program{ExeKey(std::move(exeName)), std::move(fn), false, FolderKey(std::move(folder))});
}

std::u16string NativeSystemDirectory() { return kSystemDirectory; }

std::optional<NamedObjectSecurity> SecurityOfNamed(std::u16string_view name) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    // Takes the name as stored, without ObjectName's prefix handling.
    std::shared_ptr<Object> object = FindNamedLocked(k, std::u16string(name));
    if (!object) return std::nullopt;
    return NamedObjectSecurity{object->m_security.owner, object->m_security.bNullDacl,
                               object->m_security.allowed};
}

void SetHostUser(std::u16string userSid, bool bAdmin) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.hostIdentity = Identity{std::move(userSid), bAdmin};
    // Also changes the host if it already exists. Tokens already opened keep the identity they
    // copied.
    if (k.host) k.host->identity = k.hostIdentity;
}

// Runs fn synchronously as another process with the given user, child of id 4. Calls made inside
// fn see that process as the caller, and the process is ended with code 0 when fn returns.
void RunAsProcess(std::u16string exeName, std::u16string userSid, bool bAdmin,
                  const std::function<void()>& fn) {
    std::shared_ptr<ProcessState> state;
    {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        // Makes sure the host exists first, so the host keeps the earlier id and creation time.
        HostLocked(k);
        state = NewProcessLocked(k, 4, ExeKey(std::move(exeName)));
        state->identity = Identity{std::move(userSid), bAdmin};
    }
    // The thread is joined before returning and never enters Kernel::threads, so ResetKernel and
    // WaitForProcesses do not see it.
    std::thread thread([&] {
        t_process = state;
        fn();
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        EndLocked(k, *state, 0, false);
        t_process.reset();
    });
    thread.join();
}

std::vector<ProcessLaunch> Launches() {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    return k.launches;
}

// Threads already joined may have started further processes, so the loop repeats until a round
// finds none.
void WaitForProcesses() {
    Kernel& k = K();
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            threads.swap(k.threads);
        }
        if (threads.empty()) return;
        for (std::thread& thread : threads) thread.join();
    }
}

DWORD HostProcessId() {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    return HostLocked(k)->id;
}

// Ends the host as terminated with the given code. Waits and GetExitCodeProcess then see it as
// ended.
void EndHostProcess(DWORD exitCode, bool bReuseId) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    std::shared_ptr<ProcessState> host = HostLocked(k);
    EndLocked(k, *host, exitCode, true);
    if (bReuseId) {
        // An unrelated process, created after every one before it, that happens to get the id.
        std::shared_ptr<ProcessState> other = NewProcessLocked(k, 4, u"other.exe");
        k.nextId -= 4;
        other->id = host->id;
    }
}

void SetWow64(bool bWow64) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.bWow64 = bWow64;
}

void SetKernel32Export(const std::string& name, bool present) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (present) {
        k.missingExports.erase(name);
    } else {
        k.missingExports.insert(name);
    }
}

bool RedirectionDisabled() { return ThreadDisabled(); }

// Only IsBadWritePtr counts this range; a string probe can still read it.
void AddReadOnlyRange(const void* p, size_t bytes) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    k.ranges.push_back(Range{begin, begin + bytes, false});
}

// Counts for both IsBadWritePtr and IsBadStringPtrW.
void AddUnreadableRange(const void* p, size_t bytes) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    k.ranges.push_back(Range{begin, begin + bytes, true});
}

void SetModuleFileName(std::u16string path) {
    Kernel& k = K();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.moduleFileName = std::move(path);
}

}  // namespace winsim

using namespace winsim;
using namespace winsim::detail;

extern "C" {

// ---- Handles --------------------------------------------------------------------------------
BOOL WINAPI CloseHandle(HANDLE hObject) {
    return Run<BOOL>(Enter("CloseHandle", hObject), Api::Win32, [&] {
        // A pseudo-handle always succeeds and nothing leaves the table.
        if (hObject == kCurrentProcess) return TRUE;  // a pseudo-handle: nothing to close
        std::shared_ptr<Object> object;  // released after the lock: a file closes its descriptor
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        auto it = k.handles.find(reinterpret_cast<uintptr_t>(hObject));
        // Find handles are refused here with ERROR_INVALID_HANDLE and stay open.
        if (it == k.handles.end() || it->second.object->m_kind == Kind::Find) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second.object);
        // Closing the last handle of a named object with no views lets its name expire, so a later
        // create makes a new object.
        k.handles.erase(it);
        return TRUE;
    });
}

HANDLE WINAPI GetCurrentProcess(void) {
    return Run<HANDLE>(Enter("GetCurrentProcess"), Api::Win32, [] { return kCurrentProcess; });
}

// ---- Modules --------------------------------------------------------------------------------
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    // Only null (the main module) and kernel32 are known by name. Libraries loaded through
    // LoadLibraryW cannot be found again by name here.
    return Run<HMODULE>(Enter("GetModuleHandleW", lpModuleName), Api::Win32, [&]() -> HMODULE {
        if (lpModuleName == nullptr) return &g_mainModule;
        if (IsKernel32Name(lpModuleName)) return &g_kernel32Module;
        SetError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    });
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    PlatformScope scope;  // the answer is chosen before the work: keep both inside
    // Values below 0x10000 are ordinals, not strings. They are traced as pointers so the trace
    // never reads them as text, and the call then fails with ERROR_PROC_NOT_FOUND.
    bool bOrdinal = reinterpret_cast<uintptr_t>(lpProcName) < 0x10000;
    auto forced = bOrdinal ? Enter("GetProcAddress", hModule, Ptr(lpProcName))
                           : Enter("GetProcAddress", hModule, lpProcName);
    return Run<FARPROC>(forced, Api::Win32, [&]() -> FARPROC {
        if (bOrdinal) {
            SetError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        Kernel& k = K();
        std::unique_lock<std::mutex> lock(k.mutex);
        if (hModule == &g_kernel32Module) {
            // missingExports is checked before the name table, so the test can hide a WOW64
            // export.
            FARPROC pfn = k.missingExports.count(lpProcName) ? nullptr : Kernel32Export(lpProcName);
            if (pfn == nullptr) SetError(ERROR_PROC_NOT_FOUND);
            return pfn;
        }
        // Only handles recorded by LoadLibraryW or GetModuleHandleExW reach dlsym. The main module
        // has no exports here, so it gives ERROR_PROC_NOT_FOUND rather than ERROR_MOD_NOT_FOUND.
        if (k.libraries.count(hModule) == 0) {
            SetError(hModule == &g_mainModule ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // The lock is released before dlsym, so the dynamic loader runs without Kernel::mutex
        // held.
        lock.unlock();
        void* p = dlsym(hModule, lpProcName);
        if (p == nullptr) SetError(ERROR_PROC_NOT_FOUND);
        return reinterpret_cast<FARPROC>(p);
    });
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return Run<HMODULE>(Enter("LoadLibraryW", lpLibFileName), Api::Win32, [&]() -> HMODULE {
        if (lpLibFileName == nullptr || *lpLibFileName == 0) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::u16string name = lpLibFileName;
        if (IsKernel32Name(name)) return &g_kernel32Module;
        // A name with a backslash or colon is treated as a Windows path and converted. A bare name
        // goes to dlopen as it is, which then searches the library path.
        std::string path =
            name.find_first_of(u"\\:") != std::u16string::npos ? ToLinuxPath(name) : Narrow(name);
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            SetError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        k.libraries.insert(h);
        return static_cast<HMODULE>(h);
    });
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    return Run<BOOL>(Enter("FreeLibrary", static_cast<const void*>(hLibModule)), Api::Win32, [&] {
        if (hLibModule == &g_kernel32Module || hLibModule == &g_mainModule) return TRUE;
        Kernel& k = K();
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            if (k.libraries.count(hLibModule) == 0) {
                SetError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
        }
        // dlopen counts its own references; the set only tells our handles apart.
        dlclose(hLibModule);
        return TRUE;
    });
}

// The path is found under the lock and the buffer is checked afterwards. An unknown module
// therefore reports ERROR_MOD_NOT_FOUND even when the buffer is null.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return Run<DWORD>(
        Enter("GetModuleFileNameW", static_cast<const void*>(hModule), Ptr(lpFilename), nSize),
        Api::Win32, [&]() -> DWORD {
            std::u16string path;
            Kernel& k = K();
            {
                std::lock_guard<std::mutex> lock(k.mutex);
                if (hModule == nullptr || hModule == &g_mainModule) {
                    if (k.moduleFileName) {
                        path = *k.moduleFileName;
                    } else {
                        char sz[4096];
                        // readlink does not terminate the string, so only the first n bytes are
                        // used. A failed read gives an empty path.
                        ssize_t n = readlink("/proc/self/exe", sz, sizeof sz - 1);
                        path = ToWindowsPath(std::string(sz, n > 0 ? static_cast<size_t>(n) : 0));
                    }
                } else if (hModule == &g_kernel32Module) {
                    path = u"C:\\Windows\\system32\\kernel32.dll";
                } else if (k.libraries.count(hModule)) {
                    link_map* map = nullptr;
                    // If dlinfo gives no name, the path stays empty and the call returns 0 with
                    // ERROR_SUCCESS.
                    if (dlinfo(hModule, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
                        path = ToWindowsPath(map->l_name);
                } else {
                    SetError(ERROR_MOD_NOT_FOUND);
                    return 0;
                }
            }
            if (lpFilename == nullptr || nSize == 0) {
                SetError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            CopyCut(lpFilename, nSize, path);
            // Example: for a 30-character path, nSize 30 returns 30 with
            // ERROR_INSUFFICIENT_BUFFER, while nSize 31 returns 30 with success.
            if (path.size() >= nSize) {  // cut short: the size, as Windows answers
                SetError(ERROR_INSUFFICIENT_BUFFER);
                return nSize;
            }
            SetError(ERROR_SUCCESS);
            return static_cast<DWORD>(path.size());
        });
}

// ---- File mappings --------------------------------------------------------------------------
HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                                 DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                                 LPCWSTR lpName) {
    return Run<HANDLE>(
        Enter("CreateFileMappingW", hFile, Ptr(lpFileMappingAttributes), flProtect,
              dwMaximumSizeHigh, dwMaximumSizeLow, lpName),
        Api::Win32, [&]() -> HANDLE {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            // Any real file handle fails. A file handle gives ERROR_NOT_SUPPORTED and anything
            // else gives ERROR_INVALID_HANDLE.
            if (hFile != INVALID_HANDLE_VALUE) {
                // Only sections backed by the paging file are simulated.
                HandleEntry* entry = FindLocked(k, hFile);
                SetError(entry && entry->object->m_kind == Kind::File ? ERROR_NOT_SUPPORTED
                                                                      : ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // Only the low byte is compared, so flags set in higher bits of flProtect are ignored.
            DWORD protect = flProtect & 0xFF;
            // Example: high 1 and low 0 give 4294967296 bytes, which later fails the size limit. A
            // size of 0 is rejected, since no file exists to size the section from.
            uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
            if ((protect != PAGE_READONLY && protect != PAGE_READWRITE) || size == 0) {
                SetError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            // The handle gets FILE_MAP_ALL_ACCESS whether the section is new or already existed.
            // For an existing name, the size and protection given here are ignored.
            return CreateNamedLocked(k, lpName, lpFileMappingAttributes, Kind::Mapping,
                                     FILE_MAP_ALL_ACCESS, [&]() -> std::shared_ptr<Object> {
                                         if (size > kMaxMappingBytes) {
                                             SetError(ERROR_NOT_ENOUGH_MEMORY);
                                             return nullptr;
                                         }
                                         return std::make_shared<MappingObject>(size, protect);
                                     });
        });
}

// The handle carries exactly dwDesiredAccess. bInheritHandle only appears in the trace.
HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return Run<HANDLE>(Enter("OpenFileMappingW", dwDesiredAccess, bInheritHandle, lpName),
                       Api::Win32, [&]() -> HANDLE {
                           Kernel& k = K();
                           std::lock_guard<std::mutex> lock(k.mutex);
                           std::shared_ptr<Object> existing =
                               FindToOpenLocked(k, lpName, Kind::Mapping);
                           if (!existing) return nullptr;
                           if ((dwDesiredAccess & FILE_MAP_WRITE) &&
                               static_cast<MappingObject&>(*existing).m_protect == PAGE_READONLY) {
                               SetError(ERROR_ACCESS_DENIED);
                               return nullptr;
                           }
                           return AddLocked(k, existing, dwDesiredAccess);
                       });
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                            DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                            SIZE_T dwNumberOfBytesToMap) {
    return Run<LPVOID>(
        Enter("MapViewOfFile", hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh,
              dwFileOffsetLow, dwNumberOfBytesToMap),
        Api::Win32, [&]() -> LPVOID {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            HandleEntry* entry = FindLocked(k, hFileMappingObject);
            if (entry == nullptr || entry->object->m_kind != Kind::Mapping) {
                SetError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            auto mapping = std::static_pointer_cast<MappingObject>(entry->object);
            // Only the read and write bits count. A request with neither fails with
            // ERROR_INVALID_PARAMETER.
            DWORD wanted = dwDesiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE);
            if (wanted == 0) {
                SetError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            // The handle must hold every wanted bit. Example: a handle opened with FILE_MAP_READ
            // alone cannot make a write view.
            if ((wanted & ~entry->access) != 0 ||
                ((wanted & FILE_MAP_WRITE) && mapping->m_protect == PAGE_READONLY)) {
                SetError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
            if (offset % kAllocationGranularity != 0) {
                SetError(1132);  // ERROR_MAPPED_ALIGNMENT
                return nullptr;
            }
            // Example: size 0x30000 at offset 0x20000 accepts 0x10000 bytes but refuses 0x10001. A
            // byte count of 0 passes, as long as the offset lies inside the section.
            if (offset >= mapping->m_size || dwNumberOfBytesToMap > mapping->m_size - offset) {
                SetError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            // The view is the section's own memory, so views of one section see each other's
            // writes at once. Two views at one offset get the same address.
            const uint8_t* p = mapping->m_memory.get() + offset;
            // The view entry keeps the section alive after its handles are closed, until
            // UnmapViewOfFile removes the entry.
            k.views.emplace(p, View{mapping, Epoch()});
            return const_cast<uint8_t*>(p);
        });
}

BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush) {
    return Run<BOOL>(Enter("FlushViewOfFile", lpBaseAddress, dwNumberOfBytesToFlush), Api::Win32,
                     [&] {
                         Kernel& k = K();
                         std::lock_guard<std::mutex> lock(k.mutex);
                         const uint8_t* p = static_cast<const uint8_t*>(lpBaseAddress);
                         // Succeeds when the range lies inside any mapped section. Nothing is
                         // written anywhere, since only paging-file sections exist.
                         for (auto& view : k.views) {
                             const uint8_t* begin = view.second.mapping->m_memory.get();
                             const uint8_t* end = begin + view.second.mapping->m_size;
                             if (p >= begin && p < end && dwNumberOfBytesToFlush <= size_t(end - p))
                                 return TRUE;
                         }
                         SetError(ERROR_INVALID_ADDRESS);
                         return FALSE;
                     });
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    return Run<BOOL>(Enter("UnmapViewOfFile", lpBaseAddress), Api::Win32, [&] {
        std::shared_ptr<MappingObject> mapping;  // may be the last reference: freed unlocked
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        // Only an exact base address returned by MapViewOfFile is accepted. A pointer into the
        // middle of a view gives ERROR_INVALID_ADDRESS.
        auto it = k.views.find(static_cast<const uint8_t*>(lpBaseAddress));
        if (it == k.views.end()) {
            SetError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        mapping = std::move(it->second.mapping);
        k.views.erase(it);
        return TRUE;
    });
}

// ---- Events ---------------------------------------------------------------------------------
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName) {
    return Run<HANDLE>(
        Enter("CreateEventW", Ptr(lpEventAttributes), bManualReset, bInitialState, lpName),
        Api::Win32, [&]() -> HANDLE {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            // For an existing name, bManualReset and bInitialState are ignored and the event keeps
            // its current state.
            return CreateNamedLocked(k, lpName, lpEventAttributes, Kind::Event, EVENT_ALL_ACCESS,
                                     [&] {
                                         return std::make_shared<EventObject>(
                                             bManualReset != FALSE, bInitialState != FALSE);
                                     });
        });
}

// No rights are checked when the handle is opened. Each later call checks the handle's own mask:
// SetEvent needs EVENT_MODIFY_STATE, a wait needs SYNCHRONIZE.
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return Run<HANDLE>(
        Enter("OpenEventW", dwDesiredAccess, bInheritHandle, lpName), Api::Win32, [&]() -> HANDLE {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            std::shared_ptr<Object> existing = FindToOpenLocked(k, lpName, Kind::Event);
            return existing ? AddLocked(k, existing, dwDesiredAccess) : nullptr;
        });
}

static BOOL SetEventState(const char* pszName, HANDLE hEvent, bool bSignalled) {
    return Run<BOOL>(Enter(pszName, hEvent), Api::Win32, [&] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        HandleEntry* entry = FindWithAccessLocked(k, hEvent, Kind::Event, EVENT_MODIFY_STATE);
        if (entry == nullptr) return FALSE;
        EventObject& event = static_cast<EventObject&>(*entry->object);
        event.m_bSignalled = bSignalled;
        // Only a set wakes waiters; a reset cannot satisfy any wait. The count rises even when the
        // event was already set, so a waiter that began before still passes.
        if (bSignalled) {
            ++event.m_nSets;
            k.changed.notify_all();
        }
        return TRUE;
    });
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return SetEventState("SetEvent", hEvent, true); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return SetEventState("ResetEvent", hEvent, false); }

// ---- Mutexes --------------------------------------------------------------------------------
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCWSTR lpName) {
    return Run<HANDLE>(Enter("CreateMutexW", Ptr(lpMutexAttributes), bInitialOwner, lpName),
                       Api::Win32, [&]() -> HANDLE {
                           Kernel& k = K();
                           std::lock_guard<std::mutex> lock(k.mutex);
                           // Stays null when an existing mutex was opened, because make() did not
                           // run.
                           std::shared_ptr<MutexObject> created;
                           HANDLE h = CreateNamedLocked(
                               k, lpName, lpMutexAttributes, Kind::Mutex, MUTEX_ALL_ACCESS, [&] {
                                   created = std::make_shared<MutexObject>();
                                   return created;
                               });
                           // An existing mutex is opened as it is: only its creator may take it at
                           // once.
                           if (created && bInitialOwner) TakeMutexLocked(created);
                           return h;
                       });
}

// Needs MUTEX_MODIFY_STATE and must come from the owning thread. Example: a mutex taken twice
// needs two releases, and only the second one frees it and wakes waiters.
BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    return Run<BOOL>(Enter("ReleaseMutex", hMutex), Api::Win32, [&] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        HandleEntry* entry = FindWithAccessLocked(k, hMutex, Kind::Mutex, MUTEX_MODIFY_STATE);
        if (entry == nullptr) return FALSE;
        MutexObject& mutex = static_cast<MutexObject&>(*entry->object);
        if (mutex.m_nCount == 0 || mutex.m_owner != std::this_thread::get_id()) {
            SetError(ERROR_NOT_OWNER);
            return FALSE;
        }
        if (--mutex.m_nCount == 0) {
            mutex.m_owner = std::thread::id();
            k.changed.notify_all();
        }
        return TRUE;
    });
}

// ---- Waiting --------------------------------------------------------------------------------
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return Run<DWORD>(Enter("WaitForSingleObject", hHandle, dwMilliseconds), Api::Win32, [&] {
        Kernel& k = K();
        std::unique_lock<std::mutex> lock(k.mutex);
        // The single handle is passed as a one-element array built from the parameter's own
        // address.
        return WaitLocked(k, lock, &hHandle, 1, false, dwMilliseconds);
    });
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    PlatformScope scope;  // the handles' text is made before the call is entered
    std::string handles;
    // The trace lists at most MAXIMUM_WAIT_OBJECTS handles, even when nCount is larger; the call
    // itself then fails with ERROR_INVALID_PARAMETER.
    for (DWORD i = 0; lpHandles && i < nCount && i < MAXIMUM_WAIT_OBJECTS; ++i)
        handles += (i ? "," : "") + ArgText(lpHandles[i]);
    return Run<DWORD>(
        Enter("WaitForMultipleObjects", nCount, handles, bWaitAll != FALSE, dwMilliseconds),
        Api::Win32, [&] {
            if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
                SetError(ERROR_INVALID_PARAMETER);
                return WAIT_FAILED;
            }
            Kernel& k = K();
            std::unique_lock<std::mutex> lock(k.mutex);
            return WaitLocked(k, lock, lpHandles, nCount, bWaitAll != FALSE, dwMilliseconds);
        });
}

// ---- Processes ------------------------------------------------------------------------------
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    return Run<BOOL>(
        Enter("CreateProcessW", lpApplicationName, lpCommandLine, Ptr(lpProcessAttributes),
              Ptr(lpThreadAttributes), bInheritHandles, dwCreationFlags, Ptr(lpEnvironment),
              lpCurrentDirectory, Ptr(lpStartupInfo), Ptr(lpProcessInformation)),
        Api::Win32, [&] {
            if ((lpApplicationName == nullptr && lpCommandLine == nullptr) ||
                lpStartupInfo == nullptr || lpProcessInformation == nullptr) {
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // The launch record captures the arguments, the startup fields and this thread's
            // redirection state. The program function receives it, and Launches() returns it.
            ProcessLaunch launch;
            launch.applicationName = WStr(lpApplicationName);
            launch.commandLine = WStr(lpCommandLine);
            launch.currentDirectory = WStr(lpCurrentDirectory);
            launch.creationFlags = dwCreationFlags;
            launch.startupFlags = lpStartupInfo->dwFlags;
            launch.showWindow = lpStartupInfo->wShowWindow;
            launch.startupSize = lpStartupInfo->cb;
            launch.inheritHandles = bInheritHandles;
            launch.redirectionDisabled = ThreadDisabled();
            // lpCurrentDirectory must exist on the host file system as a directory, or the call
            // fails with ERROR_DIRECTORY before any program lookup.
            if (lpCurrentDirectory) {
                struct stat st;
                if (stat(ToLinuxPath(lpCurrentDirectory).c_str(), &st) != 0 ||
                    !S_ISDIR(st.st_mode)) {
                    SetError(ERROR_DIRECTORY);
                    return FALSE;
                }
            }
            std::u16string exe =
                lpApplicationName ? launch.applicationName : FirstToken(launch.commandLine);
            // The starter's current directory, used for a bare application name and as the
            // search's second place. lpCurrentDirectory only has to exist and travels to the
            // program inside the launch record.
            const std::u16string currentDirectory = CurrentDirectory();
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            std::shared_ptr<ProcessState> caller = CallerLocked(k);
            // Under WOW64 the native system directory is seen only while this thread's
            // redirection is off.
            const bool bNativeSystemSeen = !IsWow64Locked(k, *caller) || launch.redirectionDisabled;
            const Program* pProgram =
                lpApplicationName
                    ? ProgramAtLocked(k, exe, currentDirectory, bNativeSystemSeen)
                    : ProgramSearchedLocked(k, exe, currentDirectory, bNativeSystemSeen);
            if (pProgram == nullptr) {
                SetError(ERROR_FILE_NOT_FOUND);
                return FALSE;
            }
            // The child inherits its starter's identity, and its parent id is the starter's id,
            // whether the starter is the host or another simulated process.
            std::shared_ptr<ProcessState> state = NewProcessLocked(k, caller->id, ExeKey(exe));
            state->identity = caller->identity;
            launch.processId = state->id;
            launch.parentProcessId = caller->id;
            auto process = std::make_shared<ProcessObject>(Kind::Process, state);
            auto thread = std::make_shared<ProcessObject>(Kind::Thread, state);
            lpProcessInformation->hProcess = AddLocked(k, process, kProcessAllAccess);
            lpProcessInformation->hThread = AddLocked(k, thread, kProcessAllAccess);
            lpProcessInformation->dwProcessId = state->id;
            lpProcessInformation->dwThreadId = state->id + 1;
            // Only a successful start is recorded; a failed lookup leaves Launches() unchanged.
            k.launches.push_back(launch);
            // The function is copied, so the thread does not refer into Kernel::programs. A later
            // registration or a reset may reallocate or clear that vector.
            ProcessFunction fn = pProgram->fn;
            k.threads.emplace_back([fn, launch, state] {
                t_process = state;
                DWORD exitCode = ERROR_PROCESS_ABORTED;
                try {
                    exitCode = fn(launch);
                } catch (...) {
                    exitCode = 0xE06D7363;  // ended by an unhandled C++ exception
                }
                Kernel& kernel = K();
                std::lock_guard<std::mutex> doneLock(kernel.mutex);
                // If TerminateProcess already ended the process, this EndLocked changes nothing
                // and the terminate code stays.
                EndLocked(kernel, *state, exitCode, false);
                t_process.reset();
            });
            return TRUE;
        });
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    return Run<BOOL>(Enter("GetExitCodeProcess", hProcess, Ptr(lpExitCode)), Api::Win32, [&] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        if (lpExitCode == nullptr) {
            SetError(ERROR_NOACCESS);
            return FALSE;
        }
        // The pseudo-handle always reports STILL_ACTIVE; the caller is running.
        if (hProcess == kCurrentProcess) {
            *lpExitCode = STILL_ACTIVE;
            return TRUE;
        }
        HandleEntry* entry = FindLocked(k, hProcess);
        if (entry == nullptr || entry->object->m_kind != Kind::Process) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        const ProcessState& state = *static_cast<ProcessObject&>(*entry->object).m_state;
        *lpExitCode = state.bDone || state.bTerminated ? state.exitCode : STILL_ACTIVE;
        return TRUE;
    });
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    return Run<BOOL>(Enter("TerminateProcess", hProcess, uExitCode), Api::Win32, [&] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        HandleEntry* entry = FindLocked(k, hProcess);
        // Only process handles are accepted. The thread handle and the pseudo-handle both fail
        // with ERROR_INVALID_HANDLE.
        if (entry == nullptr || entry->object->m_kind != Kind::Process) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The thread cannot be stopped; the process counts as ended with this code, and
        // whatever the function still does is ignored.
        EndLocked(k, *static_cast<ProcessObject&>(*entry->object).m_state, uExitCode, true);
        return TRUE;
    });
}

DWORD WINAPI GetCurrentProcessId(void) {
    return Run<DWORD>(Enter("GetCurrentProcessId"), Api::Win32, [] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        return CallerLocked(k)->id;
    });
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) {
    return Run<HANDLE>(
        Enter("OpenProcess", dwDesiredAccess, bInheritHandle, dwProcessId), Api::Win32,
        [&]() -> HANDLE {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            // Creates the host if needed, so its id can be opened before any other call has made
            // it.
            HostLocked(k);
            // The newest process of that id: ids of ended processes are used again.
            for (auto it = k.processes.rbegin(); it != k.processes.rend(); ++it) {
                // Ended processes are skipped, so after EndHostProcess reuses an id, only the
                // newer holder is found.
                if ((*it)->id != dwProcessId || (*it)->bDone) continue;
                // A new object sharing the same state. The handle carries exactly the requested
                // rights, so without SYNCHRONIZE it cannot be waited on.
                return AddLocked(k, std::make_shared<ProcessObject>(Kind::Process, *it),
                                 dwDesiredAccess);
            }
            SetError(ERROR_INVALID_PARAMETER);  // as Windows answers for an id no process has
            return nullptr;
        });
}

BOOL WINAPI GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                            LPFILETIME lpKernelTime, LPFILETIME lpUserTime) {
    return Run<BOOL>(
        Enter("GetProcessTimes", hProcess, Ptr(lpCreationTime), Ptr(lpExitTime), Ptr(lpKernelTime),
              Ptr(lpUserTime)),
        Api::Win32, [&] {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            std::shared_ptr<ProcessState> state;
            // The pseudo-handle needs no rights and reports the calling process's times.
            if (hProcess == kCurrentProcess) {
                state = CallerLocked(k);
            } else {
                HandleEntry* entry = FindLocked(k, hProcess);
                if (entry == nullptr || entry->object->m_kind != Kind::Process) {
                    SetError(ERROR_INVALID_HANDLE);
                    return FALSE;
                }
                if ((entry->access &
                     (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
                    SetError(ERROR_ACCESS_DENIED);
                    return FALSE;
                }
                state = static_cast<ProcessObject&>(*entry->object).m_state;
            }
            // All four outputs are required; any null one fails with ERROR_NOACCESS after the
            // handle checks.
            if (!lpCreationTime || !lpExitTime || !lpKernelTime || !lpUserTime) {
                SetError(ERROR_NOACCESS);
                return FALSE;
            }
            auto fileTime = [](uint64_t ticks) {
                // Splits the 64-bit tick count into FILETIME's low and high halves.
                return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
            };
            *lpCreationTime = fileTime(state->created);
            *lpExitTime = fileTime(state->bDone ? state->exited : 0);
            *lpKernelTime = fileTime(0);
            *lpUserTime = fileTime(0);
            return TRUE;
        });
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID) {
    return Run<HANDLE>(
        Enter("CreateToolhelp32Snapshot", dwFlags, th32ProcessID), Api::Win32, [&]() -> HANDLE {
            // Without TH32CS_SNAPPROCESS the call fails. th32ProcessID is never used to filter.
            if ((dwFlags & TH32CS_SNAPPROCESS) == 0) {  // only the process list is simulated
                SetError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            HostLocked(k);
            auto snapshot = std::make_shared<SnapshotObject>();
            for (const auto& process : k.processes) {
                // Ended processes are left out, so a snapshot lists only processes still running
                // when it was taken.
                if (process->bDone) continue;
                PROCESSENTRY32W entry = {};
                entry.dwSize = sizeof(entry);
                entry.th32ProcessID = process->id;
                entry.cntThreads = 1;
                entry.th32ParentProcessID = process->parentId;
                entry.pcPriClassBase = 8;
                CopyCut(entry.szExeFile, MAX_PATH, process->exeName);
                snapshot->entries.push_back(entry);
            }
            return AddLocked(k, snapshot, 0xFFFFFFFFu);
        });
}

static BOOL NextProcessEntry(const char* pszName, HANDLE hSnapshot, LPPROCESSENTRY32W lppe,
                             bool bFirst) {
    return Run<BOOL>(Enter(pszName, hSnapshot, Ptr(lppe)), Api::Win32, [&] {
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        HandleEntry* handle = FindLocked(k, hSnapshot);
        if (handle == nullptr || handle->object->m_kind != Kind::Snapshot) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The caller must set dwSize to at least the full structure. The copy then overwrites the
        // whole structure, dwSize included.
        if (lppe == nullptr || lppe->dwSize < sizeof(PROCESSENTRY32W)) {
            SetError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        SnapshotObject& snapshot = static_cast<SnapshotObject&>(*handle->object);
        // Process32FirstW restarts the cursor, so a snapshot can be read more than once.
        if (bFirst) snapshot.next = 0;
        if (snapshot.next >= snapshot.entries.size()) {
            SetError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        *lppe = snapshot.entries[snapshot.next++];
        return TRUE;
    });
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return NextProcessEntry("Process32FirstW", hSnapshot, lppe, true);
}

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return NextProcessEntry("Process32NextW", hSnapshot, lppe, false);
}

// ---- Slim reader/writer locks ---------------------------------------------------------------
// The lock's pointer holds a mutex, made by the first thread that takes the lock. The platform
// keeps every mutex it made to the end of the process: a lock in a library that is unloaded
// goes with it, its mutex does not (as a kernel object would not).
static std::mutex& SlimLockMutex(PSRWLOCK SRWLock) {
    PlatformScope scope;  // the mutex is the platform's
    // The acquire load pairs with the exchange's release, so a thread that sees the pointer also
    // sees a fully built mutex.
    std::mutex* pMutex = static_cast<std::mutex*>(__atomic_load_n(&SRWLock->Ptr, __ATOMIC_ACQUIRE));
    if (pMutex != nullptr) return *pMutex;
    auto pNew = std::make_unique<std::mutex>();
    void* pExpected = nullptr;
    // The exchange succeeds for exactly one thread per lock. A loser returns the winner's mutex,
    // and its own is freed when pNew goes out of scope.
    if (!__atomic_compare_exchange_n(&SRWLock->Ptr, &pExpected, static_cast<void*>(pNew.get()),
                                     false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return *static_cast<std::mutex*>(pExpected);  // another thread made it first
    static std::mutex s_made;
    // Allocated and never freed, so the mutexes outlive static destruction as well as unloaded
    // libraries.
    static auto* s_all = new std::vector<std::unique_ptr<std::mutex>>;
    // Winners on different locks may push at the same time; this lock serialises changes to the
    // list.
    std::lock_guard<std::mutex> lock(s_made);
    s_all->push_back(std::move(pNew));
    return *s_all->back();
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock) { SlimLockMutex(SRWLock).lock(); }

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock) { SlimLockMutex(SRWLock).unlock(); }

// ---- Pointer probes -------------------------------------------------------------------------
BOOL WINAPI IsBadWritePtr(LPVOID lp, UINT_PTR ucb) {
    return Run<BOOL>(Enter("IsBadWritePtr", Ptr(lp), ucb), Api::Win32, [&] {
        // ucb is checked before lp, so a null pointer with 0 bytes reports not bad.
        if (ucb == 0) return FALSE;  // nothing to write is never bad
        if (lp == nullptr) return TRUE;
        uintptr_t begin = reinterpret_cast<uintptr_t>(lp);
        uintptr_t end = begin + ucb;
        // An address range that wraps past the top of memory counts as bad.
        if (end < begin) return TRUE;
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        // Any registered range counts, read-only or unreadable. Addresses outside every range
        // count as writable.
        for (const Range& range : k.ranges)
            if (Overlaps(range, begin, end)) return TRUE;
        return FALSE;
    });
}

BOOL WINAPI IsBadStringPtrW(LPCWSTR lpsz, UINT_PTR ucchMax) {
    return Run<BOOL>(Enter("IsBadStringPtrW", Ptr(lpsz), ucchMax), Api::Win32, [&] {
        if (ucchMax == 0) return FALSE;
        if (lpsz == nullptr) return TRUE;
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        // Probe character by character up to the terminator, as Windows does: only the
        // characters actually read must be readable.
        for (UINT_PTR i = 0; i < ucchMax; ++i) {
            uintptr_t begin = reinterpret_cast<uintptr_t>(lpsz + i);
            for (const Range& range : k.ranges)
                if (range.bUnreadable && Overlaps(range, begin, begin + sizeof(WCHAR))) return TRUE;
            if (lpsz[i] == 0) break;
        }
        return FALSE;
    });
}

// ---- Token and privileges -------------------------------------------------------------------
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    return Run<BOOL>(
        Enter("OpenProcessToken", ProcessHandle, DesiredAccess, Ptr(TokenHandle)), Api::Win32, [&] {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            HandleEntry* entry =
                ProcessHandle == kCurrentProcess ? nullptr : FindLocked(k, ProcessHandle);
            if (ProcessHandle != kCurrentProcess &&
                (entry == nullptr || entry->object->m_kind != Kind::Process)) {
                SetError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            // Only a real handle is checked for rights; the pseudo-handle needs none.
            if (entry != nullptr && (entry->access & (PROCESS_QUERY_INFORMATION |
                                                      PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
                SetError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            if (TokenHandle == nullptr) {
                SetError(ERROR_NOACCESS);
                return FALSE;
            }
            // The token copies the process's identity at this moment.
            const Identity& identity =
                entry ? static_cast<ProcessObject&>(*entry->object).m_state->identity
                      : CallerLocked(k)->identity;
            *TokenHandle = AddLocked(k, std::make_shared<TokenObject>(identity),
                                     DesiredAccess & kTokenAllAccess);
            return TRUE;
        });
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    return Run<BOOL>(Enter("LookupPrivilegeValueW", lpSystemName, lpName, Ptr(lpLuid)), Api::Win32,
                     [&] {
                         // lpSystemName is ignored. The name is checked before the output pointer,
                         // so an unknown name with a null pointer reports ERROR_NO_SUCH_PRIVILEGE.
                         DWORD value = lpName ? LookupPrivilege(lpName) : 0;
                         if (value == 0) {
                             SetError(ERROR_NO_SUCH_PRIVILEGE);
                             return FALSE;
                         }
                         if (lpLuid == nullptr) {
                             SetError(ERROR_NOACCESS);
                             return FALSE;
                         }
                         *lpLuid = LUID{value, 0};
                         return TRUE;
                     });
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                  PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                  PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    return Run<BOOL>(
        Enter("AdjustTokenPrivileges", TokenHandle, DisableAllPrivileges != FALSE,
              PrivilegesText(NewState), BufferLength, Ptr(PreviousState), Ptr(ReturnLength)),
        Api::Win32, [&] {
            Kernel& k = K();
            std::lock_guard<std::mutex> lock(k.mutex);
            // The previous state is a query.
            const DWORD dwAccess = TOKEN_ADJUST_PRIVILEGES | (PreviousState ? TOKEN_QUERY : 0);
            if (FindWithAccessLocked(k, TokenHandle, Kind::Token, dwAccess) == nullptr)
                return FALSE;
            if (!DisableAllPrivileges && NewState == nullptr) {
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // No privilege state is stored; the call changes nothing and reports success. Example:
            // BufferLength 2 sets *ReturnLength to 4 and fails with ERROR_INSUFFICIENT_BUFFER.
            if (PreviousState) {
                if (ReturnLength == nullptr) {
                    SetError(ERROR_NOACCESS);
                    return FALSE;
                }
                *ReturnLength = sizeof(DWORD);
                if (BufferLength < sizeof(DWORD)) {
                    SetError(ERROR_INSUFFICIENT_BUFFER);
                    return FALSE;
                }
                PreviousState->PrivilegeCount = 0;  // nothing was enabled before
            }
            SetError(ERROR_SUCCESS);  // every privilege is held: all were assigned
            return TRUE;
        });
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength,
                                PDWORD ReturnLength) {
    return Run<BOOL>(
        Enter("GetTokenInformation", TokenHandle, TokenInformationClass, Ptr(TokenInformation),
              TokenInformationLength, Ptr(ReturnLength)),
        Api::Win32, [&] {
            Identity identity;
            {
                Kernel& k = K();
                std::lock_guard<std::mutex> lock(k.mutex);
                HandleEntry* entry = FindWithAccessLocked(k, TokenHandle, Kind::Token, TOKEN_QUERY);
                if (entry == nullptr) return FALSE;
                // The identity is copied inside the block, so the SID is built without holding
                // Kernel::mutex.
                identity = static_cast<TokenObject&>(*entry->object).identity;
            }
            if (TokenInformationClass != TokenUser) {  // the only class simulated
                SetError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            if (ReturnLength == nullptr) {
                SetError(ERROR_NOACCESS);
                return FALSE;
            }
            // If SidBytes gives nothing, the SID is empty and only the structure's size is needed.
            std::vector<BYTE> sid = SidBytes(identity.user).value_or(std::vector<BYTE>());
            const DWORD cbNeeded = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
            *ReturnLength = cbNeeded;
            if (TokenInformation == nullptr || TokenInformationLength < cbNeeded) {
                SetError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            // The SID follows the structure in the caller's buffer, as Windows lays it
            // out.
            auto* pUser = static_cast<TOKEN_USER*>(TokenInformation);
            BYTE* pSid = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
            std::memcpy(pSid, sid.data(), sid.size());
            pUser->User.Sid = pSid;
            pUser->User.Attributes = 0;
            return TRUE;
        });
}

DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType,
                             SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                             PACL* ppDacl, PACL* ppSacl,
                             PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
    return Run<DWORD>(
        Enter("GetSecurityInfo", handle, ObjectType, SecurityInfo, Ptr(ppsidOwner), Ptr(ppsidGroup),
              Ptr(ppDacl), Ptr(ppSacl), Ptr(ppSecurityDescriptor)),
        Api::Win32, [&]() -> DWORD {
            // Returns the error code itself and does not set the last error. Only kernel objects
            // can be queried, and only for owner and DACL information.
            if (ObjectType != SE_KERNEL_OBJECT || ppSecurityDescriptor == nullptr ||
                (SecurityInfo & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0)
                return ERROR_INVALID_PARAMETER;
            ObjectSecurity security;
            {
                Kernel& k = K();
                std::lock_guard<std::mutex> lock(k.mutex);
                HandleEntry* entry = FindLocked(k, handle);
                // Only named objects carry a descriptor here; an anonymous handle gives
                // ERROR_INVALID_HANDLE.
                if (entry == nullptr || entry->object->m_name.empty()) return ERROR_INVALID_HANDLE;
                if ((entry->access & READ_CONTROL) == 0) return ERROR_ACCESS_DENIED;
                security = entry->object->m_security;
            }
            PSID pOwner = nullptr;
            *ppSecurityDescriptor = NewDescriptor(security, &pOwner);
            // The owner is handed out only if requested. The group, DACL and SACL outputs are
            // always set to null.
            if (ppsidOwner != nullptr)
                *ppsidOwner = (SecurityInfo & OWNER_SECURITY_INFORMATION) ? pOwner : nullptr;
            if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
            if (ppDacl != nullptr) *ppDacl = nullptr;  // the list is not laid out as an ACL
            if (ppSacl != nullptr) *ppSacl = nullptr;
            return ERROR_SUCCESS;
        });
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    PlatformScope scope;  // the argument is an address unless the flags say otherwise
    const bool bFromAddress = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0;
    auto forced = bFromAddress
                      ? Enter("GetModuleHandleExW", dwFlags, Ptr(lpModuleName), Ptr(phModule))
                      : Enter("GetModuleHandleExW", dwFlags, lpModuleName, Ptr(phModule));
    return Run<BOOL>(forced, Api::Win32, [&]() -> BOOL {
        if (phModule == nullptr) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *phModule = nullptr;
        // The by-name form goes through GetModuleHandleW, so only null and kernel32 succeed.
        if (!bFromAddress) {
            HMODULE h = GetModuleHandleW(lpModuleName);
            *phModule = h;
            return h != nullptr;
        }
        // The loaded object whose segments hold the address: the program (no name) or a
        // shared library.
        struct Search {
            uintptr_t address = 0;
            bool bFound = false;
            std::string name;
        } search;
        search.address = reinterpret_cast<uintptr_t>(lpModuleName);
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) -> int {
                auto* s = static_cast<Search*>(data);
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
                    // Only loadable segments are tested, each as [start, start + p_memsz) after
                    // adding the object's load address.
                    if (phdr.p_type != PT_LOAD) continue;
                    uintptr_t begin = info->dlpi_addr + phdr.p_vaddr;
                    if (s->address >= begin && s->address < begin + phdr.p_memsz) {
                        s->bFound = true;
                        s->name = info->dlpi_name ? info->dlpi_name : "";
                        // Returning 1 stops the walk at the first object whose segment holds the
                        // address.
                        return 1;
                    }
                }
                return 0;
            },
            &search);
        if (!search.bFound) {
            SetError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (search.name.empty()) {
            *phModule = &g_mainModule;
            return TRUE;
        }
        // RTLD_NOLOAD returns a handle only if the library is already loaded, and takes a
        // reference without loading anything.
        void* h = dlopen(search.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr) {
            SetError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // It stays loaded (it holds the address): the reference taken here is not the caller's.
        if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(h);
        Kernel& k = K();
        std::lock_guard<std::mutex> lock(k.mutex);
        // Recorded so that GetProcAddress, FreeLibrary and GetModuleFileNameW accept this handle.
        k.libraries.insert(h);
        *phModule = static_cast<HMODULE>(h);
        return TRUE;
    });
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return Run<UINT>(Enter("GetSystemDirectoryW", Ptr(lpBuffer), uSize), Api::Win32, [&]() -> UINT {
        const std::u16string path = kSystemDirectory;
        // Too small: the size needed, terminator included.
        if (lpBuffer == nullptr || uSize <= path.size()) return static_cast<UINT>(path.size() + 1);
        CopyCut(lpBuffer, uSize, path);
        return static_cast<UINT>(path.size());
    });
}

ULONGLONG WINAPI GetTickCount64(void) {
    return Run<ULONGLONG>(Enter("GetTickCount64"), Api::Win32, [] {
        using namespace std::chrono;
        // Set on the first call to an hour before it. The first value is therefore about 3600000
        // and rises with the steady clock.
        static const steady_clock::time_point s_boot = steady_clock::now() - hours(1);
        return static_cast<ULONGLONG>(
            duration_cast<milliseconds>(steady_clock::now() - s_boot).count());
    });
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    // Blocks the calling thread for the real duration; no simulated clock is advanced.
    Run<void>(Enter("Sleep", dwMilliseconds), Api::Win32,
              [&] { std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds)); });
}

}  // extern "C"
