// winsim's users and object security, its full-path process creation and search, and the
// module an address belongs to: what the library's exchange relies on, as Windows does it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// The host runs as this user unless SetHostUser changes it.
const char16_t kHost[] = u"S-1-5-21-3623811015-3361044348-30300820-1013";
// kOther differs from kHost only in the final field, so it is a different user.
const char16_t kOther[] = u"S-1-5-21-3623811015-3361044348-30300820-1099";

using SecurityTest = WinsimTest;

// The user's SID from a token of a process, as text.
std::u16string UserOf(HANDLE hProcess) {
    HANDLE hToken = nullptr;
    EXPECT_TRUE(OpenProcessToken(hProcess, TOKEN_QUERY, &hToken));
    DWORD cb = 0;
    // The first call has no buffer. It fails with ERROR_INSUFFICIENT_BUFFER and writes the size
    // needed into cb, which sizes the buffer for the second call.
    EXPECT_FALSE(GetTokenInformation(hToken, TokenUser, nullptr, 0, &cb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(cb);
    EXPECT_TRUE(GetTokenInformation(hToken, TokenUser, buffer.data(), cb, &cb));
    CloseHandle(hToken);
    LPWSTR psz = nullptr;
    // The string is allocated by the call. It is copied into text before LocalFree releases it.
    EXPECT_TRUE(
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &psz));
    std::u16string text = psz;
    LocalFree(psz);
    return text;
}

TEST_F(SecurityTest, ProcessesCarryTheirUser) {
    EXPECT_EQ(UserOf(GetCurrentProcess()), kHost);
    // Only the host's user changes here. The process stays the same.
    winsim::SetHostUser(kOther, false);
    EXPECT_EQ(UserOf(GetCurrentProcess()), kOther);
    std::u16string strInOther;
    // The lambda runs inside a process of the given user, so GetCurrentProcess there names that
    // process.
    winsim::RunAsProcess(u"svc.exe", u"S-1-5-18", true,
                         [&] { strInOther = UserOf(GetCurrentProcess()); });
    EXPECT_EQ(strInOther, u"S-1-5-18");
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

// A descriptor from SDDL decides who opens a named object; the creator's user owns it. Without
// one, its user, LocalSystem and the Administrators may open it.
TEST_F(SecurityTest, DescriptorsDecideWhoOpensAnObject) {
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    // In SDDL, "D:P" is a protected DACL, and each "(A;;GA;;;X)" allows generic-all access to X.
    // Here X is LocalSystem (SY) and kHost.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        (std::u16string(u"D:P(A;;GA;;;SY)(A;;GA;;;") + kHost + u")").c_str(), SDDL_REVISION_1,
        &pDescriptor, nullptr));
    // The fields are length, descriptor and inherit flag. The handle is not inheritable.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, pDescriptor, FALSE};
    HANDLE hMine = CreateEventW(&attributes, TRUE, FALSE, u"mine");
    HANDLE hDefault = CreateEventW(nullptr, TRUE, FALSE, u"default");
    ASSERT_NE(hMine, nullptr);
    // The converted descriptor is freed here, before any of the opens below are checked against
    // it.
    LocalFree(pDescriptor);

    // The owner, read back as the agent reads it.
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pRead = nullptr;
    // pOwner points into pRead, so only pRead is freed.
    EXPECT_EQ(GetSecurityInfo(hMine, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr,
                              nullptr, nullptr, &pRead),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR pszOwner = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(pOwner, &pszOwner));
    // The owner is the creating user, even though the SDDL names no owner.
    EXPECT_EQ(std::u16string(pszOwner), kHost);
    EXPECT_FALSE(IsWellKnownSid(pOwner, WinLocalSystemSid));
    LocalFree(pszOwner);
    LocalFree(pRead);

    // bMine and bDefault say whether that user may open "mine" and "default".
    struct Case {
        const char16_t* user;
        bool bAdmin;
        bool bMine, bDefault;
    } const cases[] = {
        {.user = kHost, .bAdmin = false, .bMine = true, .bDefault = true},
        {.user = kOther, .bAdmin = false, .bMine = false, .bDefault = false},
        {.user = kOther,
         .bAdmin = true,
         .bMine = false,
         .bDefault = true},  // an administrator: not named in "mine"
        {.user = u"S-1-5-18", .bAdmin = true, .bMine = true, .bDefault = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.user));
        // The body runs as other.exe under c.user, counted as an administrator when bAdmin is set.
        winsim::RunAsProcess(u"other.exe", c.user, c.bAdmin, [&] {
            for (const char16_t* pszName : {u"mine", u"default"}) {
                const bool bExpected = pszName[0] == u'm' ? c.bMine : c.bDefault;
                HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, pszName);
                EXPECT_EQ(h != nullptr, bExpected) << winsim::Narrow(pszName);
                if (h == nullptr) {
                    // An open refused by the descriptor reports ERROR_ACCESS_DENIED.
                    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
                    // Creating it anew opens the existing one: refused alike.
                    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, pszName), nullptr);
                }
                CloseHandle(h);
            }
        });
    }
    CloseHandle(hMine);
    CloseHandle(hDefault);
    // The zero count requires every buffer LocalFree'd above to be released, along with the
    // objects' own allocations.
    EXPECT_EQ(winsim::LiveAllocations(), 0);
}

TEST_F(SecurityTest, OnlySddlTheObjectsCanHonourIsTaken) {
    // Each string is refused at conversion: a deny ACE, a read-only grant, an alias SDDL does not
    // define, an unknown section, and a malformed SID.
    for (const char16_t* pszSddl : {u"D:(D;;GA;;;SY)", u"D:(A;;GR;;;SY)", u"D:(A;;GA;;;XX)", u"X:",
                                    u"D:P(A;;GA;;;S-1-5-abc)"}) {
        SCOPED_TRACE(winsim::Narrow(pszSddl));
        PSECURITY_DESCRIPTOR p = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(pszSddl, SDDL_REVISION_1,
                                                                          &p, nullptr));
    }
    // An owner the creator may not name is refused at the creation.
    PSECURITY_DESCRIPTOR p = nullptr;
    // An "O:" owner of kOther converts successfully. Only creating the object as a different user
    // fails.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        (std::u16string(u"O:") + kOther + u"D:(A;;GA;;;SY)").c_str(), SDDL_REVISION_1, &p,
        nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, p, FALSE};
    EXPECT_EQ(CreateEventW(&attributes, TRUE, FALSE, u"owned"), nullptr);
    LocalFree(p);
}

// With an application name exactly that file is started; without one, the platform's search
// finds the program in the current directory before the system directory.
TEST_F(SecurityTest, FullPathsNameOneFileAndTheSearchLooksInTheCurrentDirectoryFirst) {
    std::vector<std::string> started;
    // The factory builds program functions that record their label in started, so each case sees
    // which copy ran.
    auto program = [&started](const char* pszWhich) {
        return [&started, pszWhich](const winsim::ProcessLaunch&) -> DWORD {
            started.push_back(pszWhich);
            return 0;
        };
    };
    // The three registrations put "system" in the system directory, "current" in WinDir(), and
    // "app" in the folder.
    winsim::RegisterProgram(u"tool.exe", program("system"));
    winsim::RegisterProgramIn(WinDir(), u"tool.exe", program("current"));
    const std::u16string folder = u"Z:\\opt\\app";
    winsim::RegisterProgramIn(folder, u"tool.exe", program("app"));

    // Rows vary only the application name. The command line always starts with the bare
    // "tool.exe".
    struct Case {
        std::u16string applicationName;  // empty: none
        const char* expected;            // null: not found
    } const cases[] = {
        {u"", "current"},
        {folder + u"\\tool.exe", "app"},
        {u"z:\\OPT\\APP\\TOOL.EXE", "app"},
        {winsim::NativeSystemDirectory() + u"\\tool.exe", "system"},
        {WinDir() + u"\\tool.exe", "current"},
        {u"Z:\\elsewhere\\tool.exe", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.applicationName));
        started.clear();
        WCHAR szCommand[MAX_PATH] = u"tool.exe /x";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // A null application name makes the program come from the search on the command line's
        // first token, which finds "current" first.
        const BOOL bStarted =
            CreateProcessW(c.applicationName.empty() ? nullptr : c.applicationName.c_str(),
                           szCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        // Waiting lets the program run and push its label before started is checked.
        winsim::WaitForProcesses();
        EXPECT_EQ(bStarted != FALSE, c.expected != nullptr);
        if (bStarted) {
            // Exactly one program ran, and it was the expected one. A lowercase drive with
            // uppercase folders still reaches "app".
            EXPECT_EQ(started, std::vector<std::string>{c.expected});
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
}

TEST_F(SecurityTest, UnderWow64TheSystemDirectoryIsTheNativeOneOnlyWithRedirectionOff) {
    winsim::SetWow64(true);
    winsim::RegisterProgram(u"tool.exe", [](const winsim::ProcessLaunch&) -> DWORD { return 0; });
    WCHAR szDir[MAX_PATH];
    // The return value is the path length without its terminator, and it matches the native system
    // directory's length.
    ASSERT_EQ(GetSystemDirectoryW(szDir, MAX_PATH), winsim::NativeSystemDirectory().size());
    const std::u16string path = std::u16string(szDir) + u"\\tool.exe";
    WCHAR szCommand[MAX_PATH] = u"tool.exe";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With redirection on, this full path is redirected away from the native file, so the create
    // fails.
    EXPECT_FALSE(CreateProcessW(path.c_str(), szCommand, nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, &si, &pi));
    using PfnDisable = BOOL(WINAPI*)(PVOID*);
    PVOID pOld = nullptr;
    auto pfnDisable = reinterpret_cast<PfnDisable>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(u"kernel32"), "Wow64DisableWow64FsRedirection")));
    ASSERT_TRUE(pfnDisable(&pOld));
    // With redirection off, the same path reaches the registered program.
    EXPECT_TRUE(CreateProcessW(path.c_str(), szCommand, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
    winsim::WaitForProcesses();
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Too small a buffer: the size it needs.
    EXPECT_EQ(GetSystemDirectoryW(szDir, 3), winsim::NativeSystemDirectory().size() + 1);
}

// The module that holds an address: this program, whose file GetModuleFileNameW names.
TEST_F(SecurityTest, TheModuleOfAnAddressIsTheOneThatHoldsIt) {
    // A static local's address lies inside the test program's own image.
    static const int s_nHere = 0;
    HMODULE hModule = nullptr;
    // FROM_ADDRESS treats the pointer as an address inside a module rather than a name.
    // UNCHANGED_REFCOUNT leaves nothing to release.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&s_nHere), &hModule));
    WCHAR szPath[1024];
    ASSERT_NE(GetModuleFileNameW(hModule, szPath, 1024), 0u);
    // /proc/self/exe resolves to the running executable, which is converted to the Windows form of
    // its path.
    EXPECT_EQ(std::u16string(szPath),
              winsim::ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe").string()));
    // An address in winsim's own library is in that library.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&winsim::Reset)), &hModule));
    ASSERT_NE(GetModuleFileNameW(hModule, szPath, 1024), 0u);
    // The module file name must contain "winsim".
    EXPECT_NE(winsim::Narrow(szPath).find("winsim"), std::string::npos) << winsim::Narrow(szPath);
}

}  // namespace
