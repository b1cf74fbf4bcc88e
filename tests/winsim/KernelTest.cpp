// winsim's kernel objects: mappings shared by name, events, mutexes and real waiting, processes
// whose handle is signalled with the exit code, WOW64 redirection per thread, pointer probes.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

// The fixture adds nothing to WinsimTest, so each test here gets exactly the setup and teardown
// WinsimTest provides.
class KernelTest : public WinsimTest {};

// Kernel32 looks up a kernel32 export by name and casts it to the function type the caller names.
// A missing export comes back as a null function pointer, which RedirectionIsPerThread checks
// after switching the export off.
template <class TFunction>
TFunction Kernel32(const char* pszName) {
    // The address is turned into a void* first, so the final cast never goes straight from one
    // function-pointer type to an unrelated one.
    return reinterpret_cast<TFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(u"kernel32"), pszName)));
}
using PfnDisable = BOOL (*)(PVOID*);
using PfnEnable = BOOL (*)(BOOLEAN);

// The section is 0x4000 = 16384 bytes and memory-backed, because INVALID_HANDLE_VALUE stands in
// place of a file.
TEST_F(KernelTest, AMappingIsSharedByNameAndZeroFilled) {
    HANDLE hFirst =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x4000, u"Test map");
    ASSERT_NE(hFirst, nullptr);
    // A last error of 0 means the name was new. The second create below reports
    // ERROR_ALREADY_EXISTS instead.
    EXPECT_EQ(GetLastError(), 0u);
    // The view is 0x3FFC = 16380 bytes, four short of the section, so a view need not cover the
    // whole section.
    auto* pFirst = static_cast<uint8_t*>(MapViewOfFile(hFirst, FILE_MAP_ALL_ACCESS, 0, 0, 0x3FFC));
    ASSERT_NE(pFirst, nullptr);
    // Every byte of a fresh view reads as zero: the count of zero bytes equals the view length,
    // 16380.
    EXPECT_EQ(std::count(pFirst, pFirst + 0x3FFC, 0), 0x3FFC);
    // This writes the six letters plus their terminator, 7 bytes, at offset 8200. The second
    // create asks for only 16 bytes, so reading the string back there shows its view spans the
    // section's real size.
    std::memcpy(pFirst + 8200, "answer", 7);

    // The same name again opens the existing section at its own size.
    HANDLE hSecond =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, u"Test map");
    ASSERT_NE(hSecond, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // A length of 0 maps the whole section, so offset 8200 is in range even though this handle's
    // create asked for 16 bytes.
    auto* pSecond = static_cast<const char*>(MapViewOfFile(hSecond, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(pSecond, nullptr);
    EXPECT_STREQ(pSecond + 8200, "answer");

    // A handle opened for reading cannot map for writing.
    HANDLE hReader = OpenFileMappingW(FILE_MAP_READ, FALSE, u"Test map");
    ASSERT_NE(hReader, nullptr);
    EXPECT_EQ(MapViewOfFile(hReader, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Three handles name the section: hFirst, hSecond and hReader. There are only two views,
    // because the refused map created none.
    EXPECT_EQ(winsim::OpenHandlesNamed(u"Test map"), 3);
    EXPECT_EQ(winsim::MappedViews(), 2);

    EXPECT_TRUE(FlushViewOfFile(pFirst, 0x3FFC));
    EXPECT_TRUE(UnmapViewOfFile(pFirst));
    EXPECT_TRUE(UnmapViewOfFile(pSecond));
    // Unmapping the same address a second time fails, since the first call already removed that
    // view.
    EXPECT_FALSE(UnmapViewOfFile(pSecond));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    // OpenHandles and MappedViews count across the whole simulator, so both return to zero only
    // once every handle and view here is gone.
    for (HANDLE h : {hFirst, hSecond, hReader}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(winsim::MappedViews(), 0);
    EXPECT_EQ(winsim::OpenHandles(), 0);

    // The last handle took the section with it.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"Test map"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A closed handle value stays invalid, and closing it again reports ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(hFirst));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(KernelTest, ManualEventsStaySignalledAutoEventsAreConsumed) {
    // Only the manual event is named, so that OpenEventW can find it below. The auto-reset event
    // is unnamed.
    HANDLE hManual = CreateEventW(nullptr, TRUE, FALSE, u"manual");
    HANDLE hAuto = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A timeout of 0 polls without blocking.
    EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(hManual));
    EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(hManual));
    // After the reset, a real 10 ms timed wait runs out rather than a poll.
    EXPECT_EQ(WaitForSingleObject(hManual, 10), WAIT_TIMEOUT);

    EXPECT_TRUE(SetEvent(hAuto));
    HANDLE handles[] = {hManual, hAuto};
    // With bWaitAll FALSE the result is WAIT_OBJECT_0 plus the index of a signalled handle.
    // hManual is reset and hAuto is set, so the result is WAIT_OBJECT_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The previous wait consumed the auto-reset signal, so the identical call now times out.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);

    // Opened by name: the same event, and only as much access as asked for.
    HANDLE hSync = OpenEventW(SYNCHRONIZE, FALSE, u"manual");
    ASSERT_NE(hSync, nullptr);
    // SYNCHRONIZE only allows waiting. SetEvent needs modify access, so it fails through this
    // handle.
    EXPECT_FALSE(SetEvent(hSync));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"no such event"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A value that no call here returned as a handle makes the wait fail outright instead of
    // timing out.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE h : {hManual, hAuto, hSync}) CloseHandle(h);
}

// Mappings and events share one namespace and follow the same naming rules.
struct NamedKind {
    // This is the label SCOPED_TRACE shows for the kind under test.
    const char* pszName;
    // Creates an object of this kind under the given name, or unnamed when the name is empty.
    HANDLE (*pfnCreate)(LPCWSTR);
    // Opens by name with the narrowest access the kind allows: FILE_MAP_READ for a section,
    // SYNCHRONIZE for an event.
    HANDLE (*pfnOpen)(LPCWSTR);
};
// The mapping kind creates a 16-byte memory-backed section.
const NamedKind kMappingKind = {
    "mapping",
    [](LPCWSTR n) {
        return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, n);
    },
    [](LPCWSTR n) { return OpenFileMappingW(FILE_MAP_READ, FALSE, n); }};
// The event kind creates a manual-reset event that starts unsignalled.
const NamedKind kEventKind = {"event",
                              [](LPCWSTR n) { return CreateEventW(nullptr, TRUE, FALSE, n); },
                              [](LPCWSTR n) { return OpenEventW(SYNCHRONIZE, FALSE, n); }};

// The step table runs once with mappings and once with events. Each time, the other kind holds the
// name "taken".
TEST_F(KernelTest, MappingsAndEventsFollowTheSameNamingRules) {
    constexpr DWORD kAnyError = 0xFFFFFFFF;  // an opened handle: the code is not looked at
    // Rows run in order and build on each other. Row 2 meets the object row 1 made, because
    // "Local\\obj" and "obj" are one name. The last row shows an empty name creates an unnamed
    // object, even though an empty name cannot be opened.
    struct Step {
        const char* name;
        bool bOpen;
        const char16_t* pszObject;
        bool bGetsHandle;
        DWORD error;
    } const steps[] = {
        {"create in Local\\", false, u"Local\\obj", true, ERROR_SUCCESS},
        {"the same without the prefix", false, u"obj", true, ERROR_ALREADY_EXISTS},
        {"open with the prefix", true, u"Local\\obj", true, kAnyError},
        {"Global\\ is another name", false, u"Global\\obj", true, ERROR_SUCCESS},
        {"create over the other kind", false, u"taken", false, ERROR_INVALID_HANDLE},
        {"open the other kind", true, u"taken", false, ERROR_INVALID_HANDLE},
        {"create with a backslash", false, u"a\\b", false, ERROR_PATH_NOT_FOUND},
        {"open with a backslash", true, u"a\\b", false, ERROR_PATH_NOT_FOUND},
        {"open a missing name", true, u"missing", false, ERROR_FILE_NOT_FOUND},
        {"open an empty name", true, u"", false, ERROR_INVALID_PARAMETER},
        {"open no name", true, nullptr, false, ERROR_INVALID_PARAMETER},
        {"create with an empty name", false, u"", true, ERROR_SUCCESS},
    };
    // Each pass swaps which kind is self and which holds "taken".
    for (const auto& [self, other] :
         {std::pair(kMappingKind, kEventKind), std::pair(kEventKind, kMappingKind)}) {
        SCOPED_TRACE(self.pszName);
        // The other kind takes "taken" first, so self's create and open on that name meet an
        // object of the wrong kind and fail with ERROR_INVALID_HANDLE.
        HANDLE hOther = other.pfnCreate(u"taken");
        ASSERT_NE(hOther, nullptr);
        std::vector<HANDLE> opened;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            // The error code is seeded with a nonzero value, so a row expecting ERROR_SUCCESS
            // proves the call cleared it rather than leaving it untouched.
            SetLastError(12345);
            HANDLE h = step.bOpen ? self.pfnOpen(step.pszObject) : self.pfnCreate(step.pszObject);
            EXPECT_EQ(h != nullptr, step.bGetsHandle);
            if (step.error != kAnyError) {
                EXPECT_EQ(GetLastError(), step.error);
            }
            // Every handle that came back is kept so it can be closed after the steps.
            if (h != nullptr) opened.push_back(h);
        }
        // Rows 1 to 3 give three handles on "obj" and row 4 gives one on "Global\\obj". The
        // unnamed object from the last row counts under neither name.
        EXPECT_EQ(winsim::OpenHandlesNamed(u"obj"), 3);
        EXPECT_EQ(winsim::OpenHandlesNamed(u"Global\\obj"), 1);
        for (HANDLE h : opened) EXPECT_TRUE(CloseHandle(h));
        EXPECT_TRUE(CloseHandle(hOther));
        // Everything must be closed before the second pass. Otherwise "Local\\obj" would still
        // hold the other kind, and row 1 would fail with ERROR_INVALID_HANDLE.
        EXPECT_EQ(winsim::OpenHandles(), 0);
    }
}

TEST_F(KernelTest, AWaitBlocksUntilAnotherThreadSignals) {
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, u"go");
    // bSet is written before SetEvent, so a wait that returned properly must already see it true.
    std::atomic<bool> bSet{false};
    // Timed from before the signaller exists, so its sleep lies wholly inside the wait.
    auto start = std::chrono::steady_clock::now();
    // The signaller opens its own handle by name with EVENT_MODIFY_STATE, the access SetEvent
    // needs.
    std::thread signaller([&bSet] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"go");
        bSet = true;
        SetEvent(h);
        CloseHandle(h);
    });
    EXPECT_EQ(WaitForSingleObject(hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(bSet) << "the wait ended before the event was set";
    // Elapsed time must cover the signaller's 50 ms sleep, which shows the wait really blocked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // The join comes before CloseHandle, so the signaller is finished with the name when the event
    // goes away.
    signaller.join();
    CloseHandle(hEvent);
}

// Whether a thread of this process sleeps in the kernel, waited for up to 10 s. A test that must
// know another thread blocked asks this rather than sleeping for a while and hoping.
bool SleepsInTheKernel(pid_t tid) {
    // /proc/self/task/<tid>/stat describes one thread of this process.
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    // The file is reread, yielding between reads, until the thread shows state S or ten seconds
    // pass.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline; std::this_thread::yield()) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "tid (name) S ...": the state follows the name's closing parenthesis.
        size_t nEnd = stat.rfind(')');
        // In "123 (name) S 1 ...", nEnd is the ')', nEnd+1 the space and nEnd+2 the state. The
        // size check keeps that index in range on an empty or cut-short read.
        if (nEnd != std::string::npos && nEnd + 2 < stat.size() && stat[nEnd + 2] == 'S')
            return true;
    }
    // Reaching the deadline without seeing S reports false, and the caller's expectation then
    // fails.
    return false;
}

// SetEvent on a manual-reset event releases the threads already waiting, even when the
// event is reset again at once (a library that signals, then re-creates and resets, relies
// on it).
TEST_F(KernelTest, SettingAManualEventReleasesWaitersEvenIfResetAtOnce) {
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, u"pulse");
    // Whether the woken waiter or the reset gets in first is up to the scheduler, so pulse
    // several times: every pulse must release the waiter.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // Clearing the record means CallsTo below sees only this round's wait.
        winsim::ClearCalls();
        // The result starts at WAIT_FAILED, so the check passes only if the waiter stored
        // WAIT_OBJECT_0.
        std::atomic<DWORD> waitResult{WAIT_FAILED};
        // The waiter writes its id before calling the wait. The main thread reads it only after
        // that call is recorded, so it is never the initial 0.
        std::atomic<pid_t> waiterId{0};
        std::thread waiter([&] {
            // SYS_gettid gives the kernel thread id that names the /proc/self/task entry.
            // std::thread ids do not map to it.
            waiterId = static_cast<pid_t>(syscall(SYS_gettid));
            // The 2000 ms bound turns a missed pulse into a failed check instead of a hang.
            waitResult = WaitForSingleObject(hEvent, 2000);
        });
        while (winsim::CallsTo("WaitForSingleObject").empty()) std::this_thread::yield();
        // Once its call is recorded nothing but the wait itself can put the waiter to sleep.
        EXPECT_TRUE(SleepsInTheKernel(waiterId)) << "the waiter never blocked";
        // Set and reset follow each other with nothing between them. The already-blocked waiter
        // must still come out with WAIT_OBJECT_0.
        SetEvent(hEvent);
        ResetEvent(hEvent);
        waiter.join();
        EXPECT_EQ(waitResult.load(), WAIT_OBJECT_0);
    }
    // A wait that starts after the reset does not see the earlier signal.
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(hEvent);
}

// A mutex belongs to the thread that took it, as many times as it took it; another thread
// waits until it is released, and a thread that ends holding it leaves it abandoned, which the
// next wait reports once.
TEST_F(KernelTest, AMutexIsOwnedByOneThreadAndAbandonedWhenItEnds) {
    // Initial ownership makes this thread the owner, with a count of 1.
    HANDLE hMutex = CreateMutexW(nullptr, TRUE, u"Global\\log lock");
    ASSERT_NE(hMutex, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The same name opens the same mutex, whose owner stays: asking to own it is ignored.
    HANDLE hSecond = CreateMutexW(nullptr, TRUE, u"Global\\log lock");
    ASSERT_NE(hSecond, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // A name held by a mutex cannot be taken by an event: ERROR_INVALID_HANDLE, as between
    // mappings and events.
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\log lock"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // The wait runs on a fresh thread that is joined at once, so ownership is checked from a
    // non-owner. With bRelease the thread releases before ending and abandons nothing. The join
    // also keeps the captured locals alive.
    auto waitOnOtherThread = [](HANDLE h, DWORD dwMs, bool bRelease) {
        DWORD dwResult = WAIT_FAILED;
        std::thread([&] {
            dwResult = WaitForSingleObject(h, dwMs);
            if (bRelease) ReleaseMutex(h);
        }).join();
        return dwResult;
    };
    // Taken again by its owner, it must be released as often before another thread gets it.
    EXPECT_EQ(WaitForSingleObject(hSecond, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waitOnOtherThread(hMutex, 20, true), static_cast<DWORD>(WAIT_TIMEOUT));
    // The count drops from 2 to 1. The mutex is still owned, so the next wait from elsewhere times
    // out too.
    EXPECT_TRUE(ReleaseMutex(hMutex));
    EXPECT_EQ(waitOnOtherThread(hMutex, 0, true), static_cast<DWORD>(WAIT_TIMEOUT));
    // The count drops from 1 to 0, released through the other handle.
    EXPECT_TRUE(ReleaseMutex(hSecond));
    // The error is cleared, so ERROR_NOT_OWNER below can only come from the failed release.
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(hMutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    // Now free, another thread takes it and then releases it.
    EXPECT_EQ(waitOnOtherThread(hMutex, 0, true), WAIT_OBJECT_0);

    // A waiter blocks until the owner releases it.
    ASSERT_EQ(WaitForSingleObject(hMutex, 0), WAIT_OBJECT_0);
    // bReleased is set just before ReleaseMutex, so a waiter that returned early would read false.
    std::atomic<bool> bReleased{false};
    winsim::ClearCalls();
    std::thread waiter([&] {
        // The waiter goes through hSecond while this thread owns the mutex through hMutex.
        EXPECT_EQ(WaitForSingleObject(hSecond, 5000), WAIT_OBJECT_0);
        EXPECT_TRUE(bReleased) << "the wait ended while the owner held the mutex";
        ReleaseMutex(hSecond);
    });
    while (winsim::CallsTo("WaitForSingleObject").empty()) std::this_thread::yield();
    // The 20 ms pause lets the recorded waiter get into its wait before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bReleased = true;
    EXPECT_TRUE(ReleaseMutex(hMutex));
    waiter.join();

    // A thread that ends owning it abandons it: the next wait takes it and says so, once.
    EXPECT_EQ(waitOnOtherThread(hMutex, 0, false), WAIT_OBJECT_0);
    // WAIT_ABANDONED still hands ownership to this thread, which is why it must release next.
    EXPECT_EQ(WaitForSingleObject(hMutex, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(hMutex));
    // The following wait reports a plain WAIT_OBJECT_0, so the abandonment is reported only once.
    EXPECT_EQ(WaitForSingleObject(hMutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(hMutex));

    EXPECT_TRUE(CloseHandle(hSecond));
    EXPECT_TRUE(CloseHandle(hMutex));
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(KernelTest, AProcessHandleIsSignalledWithTheExitCode) {
    // The registered function runs as the started program. It returns 7 if "release agent" is
    // signalled within 5 s, or 99 if the wait times out.
    winsim::RegisterProgram(u"agent.exe", [](const winsim::ProcessLaunch&) -> DWORD {
        HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, u"release agent");
        DWORD dwWait = WaitForSingleObject(h, 5000);
        CloseHandle(h);
        return dwWait == WAIT_OBJECT_0 ? 7 : 99;
    });
    // The event exists before the process starts, so the program's OpenEventW finds it.
    HANDLE hRelease = CreateEventW(nullptr, TRUE, FALSE, u"release agent");
    // The command line sits in a writable buffer, as CreateProcessW requires. "AGENT.exe" finds
    // the program registered as "agent.exe", so the lookup ignores case.
    WCHAR szCommand[MAX_PATH] = u"AGENT.exe /start";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // These startup flags are recorded in the launch and checked below.
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, szCommand, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                               nullptr, WinDir().c_str(), &si, &pi));
    DWORD dwCode = 0;
    // The program is blocked on the event, so the exit code reads STILL_ACTIVE.
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &dwCode));
    EXPECT_EQ(dwCode, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    SetEvent(hRelease);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
    // The thread handle is signalled together with the process.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &dwCode));
    EXPECT_EQ(dwCode, 7u);

    // Exactly one launch is recorded here; the missing.exe attempt comes after this check.
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, u"AGENT.exe /start");
    EXPECT_EQ(launches[0].currentDirectory, WinDir());
    EXPECT_EQ(launches[0].creationFlags, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(launches[0].startupFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
    for (HANDLE h : {pi.hProcess, pi.hThread, hRelease}) CloseHandle(h);

    // No program is registered under this name, so the create fails with ERROR_FILE_NOT_FOUND.
    WCHAR szOther[MAX_PATH] = u"missing.exe";
    EXPECT_FALSE(
        CreateProcessW(nullptr, szOther, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The failed create leaves no handle open.
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(KernelTest, UnderWow64TheNativeProgramIsFoundOnlyWithRedirectionOff) {
    winsim::SetWow64(true);
    // RegisterProgram with no folder places the program where the system-directory search finds
    // it. Under WOW64 with redirection on, that search misses it.
    winsim::RegisterProgram(u"PALDRO.exe", [](const winsim::ProcessLaunch&) -> DWORD { return 0; });
    WCHAR szCommand[MAX_PATH] = u"PALDRO.exe /start";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(
        CreateProcessW(nullptr, szCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    PVOID pOld = nullptr;
    // pOld receives the value the caller would pass back to restore redirection.
    ASSERT_TRUE(Kernel32<PfnDisable>("Wow64DisableWow64FsRedirection")(&pOld));
    ASSERT_TRUE(
        CreateProcessW(nullptr, szCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The launch records that redirection was off on the calling thread.
    EXPECT_TRUE(winsim::Launches().at(0).redirectionDisabled);
    // All started processes are allowed to finish before their handles are closed.
    winsim::WaitForProcesses();
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

// What a started program sees of itself and of the host that started it.
struct ProgramView {
    DWORD id = 0;
    // This starts TRUE, so the later expectation of FALSE holds only if IsWow64Process wrote
    // FALSE.
    BOOL bWow64 = TRUE;
    // This starts TRUE, so only a FALSE return from the disable call passes the check.
    BOOL bRedirectionSwitched = TRUE;
    DWORD parentId = 0;  // from the Toolhelp process list
    bool bParentOpened = false;
    // Creation times are in FILETIME ticks, or 0 when GetProcessTimes failed.
    uint64_t parentCreated = 0, selfCreated = 0;
};

uint64_t Ticks(const FILETIME& ft) {
    // The two 32-bit halves are joined into one count. For example, high 1 and low 2 give
    // 0x100000002.
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// CreatedOf returns 0 whenever GetProcessTimes fails, which the tests read as "no time".
uint64_t CreatedOf(HANDLE hProcess) {
    FILETIME ftCreated{}, ftExit{}, ftKernel{}, ftUser{};
    return GetProcessTimes(hProcess, &ftCreated, &ftExit, &ftKernel, &ftUser) ? Ticks(ftCreated)
                                                                              : 0;
}

TEST_F(KernelTest, AStartedProgramIsANative64BitProcessThatKnowsItsStarter) {
    winsim::SetWow64(true);
    // The view is shared with the program function's capture, so it stays alive however long the
    // registration keeps that function.
    auto view = std::make_shared<ProgramView>();
    winsim::RegisterProgram(
        u"child.exe",
        [view](const winsim::ProcessLaunch&) -> DWORD {
            view->id = GetCurrentProcessId();
            Kernel32<BOOL (*)(HANDLE, PBOOL)>("IsWow64Process")(GetCurrentProcess(), &view->bWow64);
            PVOID pOld = nullptr;
            // Inside a native process there is no redirection to switch, so the disable call
            // returns FALSE.
            view->bRedirectionSwitched =
                Kernel32<PfnDisable>("Wow64DisableWow64FsRedirection")(&pOld);
            HANDLE hList = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
            PROCESSENTRY32W entry{};
            entry.dwSize = sizeof entry;
            // The snapshot lists every process. Only the entry with the program's own id supplies
            // parentId.
            for (BOOL b = Process32FirstW(hList, &entry); b; b = Process32NextW(hList, &entry))
                if (entry.th32ProcessID == view->id) view->parentId = entry.th32ParentProcessID;
            CloseHandle(hList);
            // The host is opened by the id read from the list, so a wrong parent id shows up as
            // bParentOpened or parentCreated failing.
            HANDLE hParent =
                OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, view->parentId);
            view->bParentOpened = hParent != nullptr;
            view->parentCreated = CreatedOf(hParent);
            view->selfCreated = CreatedOf(GetCurrentProcess());
            // The host has not ended: waiting on it times out.
            DWORD dwWait = WaitForSingleObject(hParent, 0);
            CloseHandle(hParent);
            // The wait result becomes the exit code, which is how the host learns the host handle
            // was unsignalled.
            return dwWait;
        },
        false);
    BOOL bHostWow64 = FALSE;
    // The host itself runs under WOW64, while the child checked below does not.
    Kernel32<BOOL (*)(HANDLE, PBOOL)>("IsWow64Process")(GetCurrentProcess(), &bHostWow64);
    EXPECT_TRUE(bHostWow64);
    EXPECT_EQ(GetCurrentProcessId(), winsim::HostProcessId());

    WCHAR szCommand[MAX_PATH] = u"child.exe";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, szCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
    DWORD dwCode = 0;
    GetExitCodeProcess(pi.hProcess, &dwCode);
    // The exit code is the WAIT_TIMEOUT the program returned.
    EXPECT_EQ(dwCode, WAIT_TIMEOUT);
    BOOL bChildWow64 = TRUE;
    // Queried from outside through the process handle, the child is still not WOW64.
    Kernel32<BOOL (*)(HANDLE, PBOOL)>("IsWow64Process")(pi.hProcess, &bChildWow64);
    EXPECT_FALSE(bChildWow64);

    EXPECT_EQ(view->id, pi.dwProcessId);
    EXPECT_NE(view->id, winsim::HostProcessId());
    EXPECT_EQ(winsim::Launches().at(0).processId, pi.dwProcessId);
    EXPECT_EQ(winsim::Launches().at(0).parentProcessId, winsim::HostProcessId());
    EXPECT_FALSE(view->bWow64);
    EXPECT_FALSE(view->bRedirectionSwitched) << "a 64-bit process has no redirection to switch";
    EXPECT_EQ(view->parentId, winsim::HostProcessId());
    EXPECT_TRUE(view->bParentOpened);
    EXPECT_NE(view->parentCreated, 0u);
    // The host was created strictly before the child.
    EXPECT_LT(view->parentCreated, view->selfCreated);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(KernelTest, AnEndedHostSignalsItsWaitersAndItsIdMayNameAnotherProcess) {
    for (bool bReuseId : {false, true}) {
        SCOPED_TRACE(bReuseId ? "id reused" : "id free");
        // Each pass starts from Reset, so the host is alive again before it is ended.
        winsim::Reset();
        const DWORD dwHost = winsim::HostProcessId();
        // The handle is opened before the end, so it can be waited on afterwards.
        HANDLE hHost = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, dwHost);
        ASSERT_NE(hHost, nullptr);
        const uint64_t uHostCreated = CreatedOf(hHost);
        EXPECT_EQ(WaitForSingleObject(hHost, 0), WAIT_TIMEOUT);

        // This ends the host. bReuseId chooses whether its id then names another process.
        winsim::EndHostProcess(3, bReuseId);
        // Ending the host signals handles that were already open on it.
        EXPECT_EQ(WaitForSingleObject(hHost, 0), WAIT_OBJECT_0);
        HANDLE hAgain = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwHost);
        if (bReuseId) {
            ASSERT_NE(hAgain, nullptr);
            // A reused id names a younger process, whose creation time is later than the old
            // host's.
            EXPECT_GT(CreatedOf(hAgain), uHostCreated) << "the id's new owner is younger";
            CloseHandle(hAgain);
        } else {
            EXPECT_EQ(hAgain, nullptr);
            // An id that names no process fails with ERROR_INVALID_PARAMETER.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        CloseHandle(hHost);
    }
}

// The standard handles write to the process's own descriptors and are never counted as open.
TEST_F(KernelTest, StandardOutputIsWrittenAndNeverCounted) {
    testing::internal::CaptureStdout();
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD dwWritten = 0;
    // The bytes go to file descriptor 1, which gtest is capturing.
    BOOL bWritten = WriteFile(hOut, "hello\n", 6, &dwWritten, nullptr);
    // Reading the capture first restores stdout before the remaining checks.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello\n");
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(dwWritten, 6u);
    // The standard handle is not counted as an open handle.
    EXPECT_EQ(winsim::OpenHandles(), 0);
    // An unknown standard-handle id returns INVALID_HANDLE_VALUE rather than null.
    EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
    // The standard input handle refuses writes.
    EXPECT_FALSE(WriteFile(GetStdHandle(STD_INPUT_HANDLE), "x", 1, &dwWritten, nullptr));
}

TEST_F(KernelTest, RedirectionIsPerThread) {
    winsim::SetWow64(true);
    auto pfnDisable = Kernel32<PfnDisable>("Wow64DisableWow64FsRedirection");
    auto pfnEnable = Kernel32<PfnEnable>("Wow64EnableWow64FsRedirection");
    ASSERT_NE(pfnDisable, nullptr);
    ASSERT_NE(pfnEnable, nullptr);
    PVOID pOld = nullptr;
    // The disable call hands back a non-null old value.
    ASSERT_TRUE(pfnDisable(&pOld));
    EXPECT_NE(pOld, nullptr);
    EXPECT_TRUE(winsim::RedirectionDisabled());
    // This starts true, so only the other thread reading false passes.
    std::atomic<bool> bOtherSawDisabled{true};
    std::atomic<bool> bOtherAfterDisable{false};
    // The other thread reads its own state, switches redirection off, reads again, and switches it
    // back on before ending.
    std::thread other([&] {
        bOtherSawDisabled = winsim::RedirectionDisabled();
        PVOID pMine = nullptr;
        pfnDisable(&pMine);
        bOtherAfterDisable = winsim::RedirectionDisabled();
        pfnEnable(TRUE);
    });
    other.join();
    EXPECT_FALSE(bOtherSawDisabled);
    EXPECT_TRUE(bOtherAfterDisable);
    // The other thread disabled and re-enabled only its own state. This thread's switch is still
    // off.
    EXPECT_TRUE(winsim::RedirectionDisabled());  // the other thread's switch did not reach here
    EXPECT_TRUE(pfnEnable(TRUE));
    EXPECT_FALSE(winsim::RedirectionDisabled());

    // Not WOW64: nothing to switch; and an absent export is not found.
    winsim::SetWow64(false);
    // With WOW64 off, disabling fails with ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(pfnDisable(&pOld));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    // With the export switched off, GetProcAddress returns null and reports ERROR_PROC_NOT_FOUND.
    winsim::SetKernel32Export("Wow64DisableWow64FsRedirection", false);
    EXPECT_EQ(Kernel32<PfnDisable>("Wow64DisableWow64FsRedirection"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST_F(KernelTest, PointerProbesFollowWindows) {
    // Each buffer holds 16 WCHARs, 32 bytes.
    WCHAR buffer[16] = u"text";
    WCHAR readOnly[16] = u"locked";
    WCHAR unreadable[16] = u"hidden";
    // The whole readOnly buffer can be read but not written.
    winsim::AddReadOnlyRange(readOnly, sizeof readOnly);
    // Characters 4 to 15 become unreadable (8 bytes in, 24 bytes long); the terminator of "hidden"
    // sits at index 6. A scan limited to 16 characters reaches index 4 first and reports bad. A
    // limit of 4 stops at index 3 and reports good.
    winsim::AddUnreadableRange(unreadable + 4, sizeof unreadable - 4 * sizeof(WCHAR));
    // Every probe runs while the array is built, before the loop only compares the results.
    struct Case {
        const char* name;
        BOOL bBad;
        BOOL bExpected;
    } const cases[] = {
        {.name = "zero bytes of NULL", .bBad = IsBadWritePtr(nullptr, 0), .bExpected = FALSE},
        {.name = "NULL", .bBad = IsBadWritePtr(nullptr, 2), .bExpected = TRUE},
        {.name = "plain buffer", .bBad = IsBadWritePtr(buffer, sizeof buffer), .bExpected = FALSE},
        {.name = "read-only", .bBad = IsBadWritePtr(readOnly + 2, 2), .bExpected = TRUE},
        {.name = "read-only is readable",
         .bBad = IsBadStringPtrW(readOnly, 16),
         .bExpected = FALSE},
        {.name = "string of zero characters",
         .bBad = IsBadStringPtrW(nullptr, 0),
         .bExpected = FALSE},
        {.name = "NULL string", .bBad = IsBadStringPtrW(nullptr, MAX_PATH), .bExpected = TRUE},
        {.name = "unreadable before the end",
         .bBad = IsBadStringPtrW(unreadable, 16),
         .bExpected = TRUE},
        {.name = "readable within the limit",
         .bBad = IsBadStringPtrW(unreadable, 4),
         .bExpected = FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bBad, c.bExpected);
    }
}

}  // namespace
