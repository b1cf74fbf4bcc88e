// CQXWin64OS on the simulated platform: the WOW64 test, and the redirection state that each
// switch leaves, with the kernel32 functions present, missing and failing.
#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "bridge/QXWin64OS.h"

QX_LIB_BEGIN
struct CQXWin64OSTestAccess {
    static PVOID OldValue(const CQXWin64OS& os) { return os.m_pOldValue; }
};
QX_LIB_END

namespace {

using Win64OS = QX_LIB CQXWin64OS;
using Access = QX_LIB CQXWin64OSTestAccess;

const char kIsWow64[] = "IsWow64Process";
const char kDisable[] = "Wow64DisableWow64FsRedirection";
const char kEnable[] = "Wow64EnableWow64FsRedirection";

size_t CountCalls(const char* pszName) { return winsim::CallsTo(pszName).size(); }

// How the simulated machine is set up for one case, and what the object answers on it.
struct MachineCase {
    const char* pszName = "";
    bool bWow64 = false;
    const char* pszMissing = nullptr;  // a kernel32 export removed
    const char* pszFailing = nullptr;  // a call that answers FALSE
    // Expected
    BOOL bIsWow64 = FALSE;
    BOOL bActivate = FALSE;
    bool bOffAfterActivate = false;  // redirection is off after Activate64BitProcess
    BOOL bDeactivate = TRUE;
    bool bOffAfterDeactivate = false;
};
// Test names show the case's name, not its bytes (which hold addresses).
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.pszName; }

const MachineCase kCases[] = {
    // Not WOW64, or no way to tell: Activate refuses, Deactivate has nothing to undo.
    {.pszName = "native"},
    {.pszName = "no_IsWow64Process", .bWow64 = true, .pszMissing = kIsWow64},
    {.pszName = "IsWow64Process_fails", .bWow64 = true, .pszFailing = kIsWow64},
    {.pszName = "native_without_switches", .pszMissing = kDisable},
    // WOW64
    {.pszName = "wow64",
     .bWow64 = true,
     .bIsWow64 = TRUE,
     .bActivate = TRUE,
     .bOffAfterActivate = true},
    {.pszName = "wow64_no_disable", .bWow64 = true, .pszMissing = kDisable, .bIsWow64 = TRUE},
    {.pszName = "wow64_disable_fails", .bWow64 = true, .pszFailing = kDisable, .bIsWow64 = TRUE},
    // Nothing could switch it back on: redirection is not switched off at all.
    {.pszName = "wow64_no_enable",
     .bWow64 = true,
     .pszMissing = kEnable,
     .bIsWow64 = TRUE,
     .bDeactivate = FALSE},
    {.pszName = "wow64_enable_fails",
     .bWow64 = true,
     .pszFailing = kEnable,
     .bIsWow64 = TRUE,
     .bActivate = TRUE,
     .bOffAfterActivate = true,
     .bDeactivate = FALSE,
     .bOffAfterDeactivate = true},
};

class Win64OSTest : public WinsimTest, public ::testing::WithParamInterface<MachineCase> {
protected:
    void SetUpMachine(const MachineCase& c) {
        winsim::SetWow64(c.bWow64);
        if (c.pszMissing != nullptr) winsim::SetKernel32Export(c.pszMissing, false);
        if (c.pszFailing != nullptr) {
            winsim::Force({.call = c.pszFailing,
                           .result = FALSE,
                           .lastError = ERROR_ACCESS_DENIED,
                           .always = true});
        }
        winsim::ClearCalls();
    }
};

TEST_P(Win64OSTest, AnswersAndLeavesTheRedirectionStateOfTheMachine) {
    const MachineCase& c = GetParam();
    SetUpMachine(c);
    Win64OS os;

    EXPECT_EQ(os.IsWOW64Process(), c.bIsWow64);
    EXPECT_FALSE(winsim::RedirectionDisabled());

    EXPECT_EQ(os.Activate64BitProcess(), c.bActivate);
    EXPECT_EQ(winsim::RedirectionDisabled(), c.bOffAfterActivate);
    PVOID pAfterActivate = Access::OldValue(os);

    EXPECT_EQ(os.Deactivate64BitProcess(), c.bDeactivate);
    EXPECT_EQ(winsim::RedirectionDisabled(), c.bOffAfterDeactivate);
    if (c.bDeactivate) {
        EXPECT_EQ(Access::OldValue(os), nullptr);
    } else {
        EXPECT_EQ(Access::OldValue(os), pAfterActivate);  // a failed switch keeps the value
    }

    // Without WOW64 no redirection function is called, present or not.
    if (!c.bIsWow64) {
        EXPECT_EQ(CountCalls(kDisable), 0u);
        EXPECT_EQ(CountCalls(kEnable), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Win64OSTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MachineCase>& info) {
                             return std::string(info.param.pszName);
                         });

class Win64OSBehaviour : public WinsimTest {};

TEST_F(Win64OSBehaviour, RedirectionIsSwitchedOnAndNotRestoredFromTheSavedValue) {
    winsim::SetWow64(true);
    Win64OS os;
    ASSERT_TRUE(os.Activate64BitProcess());
    ASSERT_TRUE(os.Activate64BitProcess());  // already off: the saved value now says "off"
    winsim::ClearCalls();
    EXPECT_TRUE(os.Deactivate64BitProcess());
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_EQ(Access::OldValue(os), nullptr);
    std::vector<winsim::Call> calls = winsim::CallsTo(kEnable);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 1u);
    EXPECT_TRUE(calls[0].args[0] == "true" || calls[0].args[0] == "1") << calls[0].args[0];
    EXPECT_EQ(CountCalls("Wow64RevertWow64FsRedirection"), 0u);
}

TEST_F(Win64OSBehaviour, DeactivateWithoutActivateStillSwitchesRedirectionOn) {
    winsim::SetWow64(true);
    Win64OS osOther;
    ASSERT_TRUE(osOther.Activate64BitProcess());  // someone else left it off

    Win64OS os;
    EXPECT_TRUE(os.Deactivate64BitProcess());
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_EQ(Access::OldValue(os), nullptr);
}

// The value a failed Deactivate keeps is cleared by the next one, which switches redirection on.
TEST_F(Win64OSBehaviour, AValueKeptByAFailedDeactivateIsClearedByTheNextOne) {
    winsim::SetWow64(true);
    Win64OS os;
    ASSERT_TRUE(os.Activate64BitProcess());
    winsim::Force({.call = kEnable, .result = FALSE, .lastError = ERROR_ACCESS_DENIED});
    ASSERT_FALSE(os.Deactivate64BitProcess());
    ASSERT_TRUE(winsim::RedirectionDisabled());
    ASSERT_NE(Access::OldValue(os), nullptr) << "kept by the failed switch";

    EXPECT_TRUE(os.Deactivate64BitProcess());
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_EQ(Access::OldValue(os), nullptr);
}

TEST_F(Win64OSBehaviour, ASecondActivateSavesTheStateOfThatMoment) {
    winsim::SetWow64(true);
    Win64OS os;
    ASSERT_TRUE(os.Activate64BitProcess());
    PVOID pWasOn = Access::OldValue(os);
    EXPECT_NE(pWasOn, nullptr);
    ASSERT_TRUE(os.Activate64BitProcess());
    EXPECT_NE(Access::OldValue(os), pWasOn);  // now the saved state is "already off"
    EXPECT_TRUE(winsim::RedirectionDisabled());
}

TEST_F(Win64OSBehaviour, DestroyingTheObjectLeavesRedirectionOff) {
    winsim::SetWow64(true);
    {
        Win64OS os;
        ASSERT_TRUE(os.Activate64BitProcess());
    }
    EXPECT_TRUE(winsim::RedirectionDisabled());
    EXPECT_EQ(CountCalls(kEnable), 0u);
}

TEST_F(Win64OSBehaviour, TheWow64TestIsRepeatedOnEveryCall) {
    Win64OS os;
    winsim::SetWow64(true);
    EXPECT_TRUE(os.IsWOW64Process());
    winsim::SetKernel32Export(kIsWow64, false);
    EXPECT_FALSE(os.IsWOW64Process());
    EXPECT_FALSE(os.Activate64BitProcess());
    EXPECT_TRUE(os.Deactivate64BitProcess());
    winsim::SetKernel32Export(kIsWow64, true);
    EXPECT_TRUE(os.IsWOW64Process());
    winsim::SetWow64(false);
    EXPECT_FALSE(os.IsWOW64Process());
}

TEST_F(Win64OSBehaviour, FunctionsAreLookedUpInTheLoadedKernel32Only) {
    winsim::SetWow64(true);
    Win64OS os;
    winsim::ClearCalls();
    os.IsWOW64Process();
    os.Activate64BitProcess();
    os.Deactivate64BitProcess();
    std::vector<std::string> names = winsim::CallNames();
    // A module is never loaded or referenced, only the loaded kernel32 asked for.
    EXPECT_EQ(std::count(names.begin(), names.end(), "LoadLibraryW"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "FreeLibrary"), 0);
    // Every look-up takes kernel32's handle afresh. Activate finds both switches before it
    // switches; Deactivate then uses the one it found and asks nothing again.
    std::vector<std::string> modules;
    for (const winsim::Call& call : winsim::CallsTo("GetModuleHandleW"))
        modules.push_back(call.args.at(0));
    EXPECT_EQ(modules, std::vector<std::string>(4, "kernel32"));
    std::vector<std::string> lookedUp;
    for (const winsim::Call& call : winsim::CallsTo("GetProcAddress"))
        lookedUp.push_back(call.args.at(1));
    EXPECT_EQ(lookedUp, (std::vector<std::string>{kIsWow64, kIsWow64, kDisable, kEnable}));
    EXPECT_EQ(CountCalls(kEnable), 1u);
}

// Redirection that an instance switched off is switched on again by its Deactivate even when
// the WOW64 test or a look-up would fail at that moment: a host's thread never keeps it off
// because kernel32 answered once otherwise.
TEST_F(Win64OSBehaviour, WhatActivateSwitchedOffDeactivateSwitchesOnWithoutAskingAgain) {
    const char* const kFailing[] = {"GetModuleHandleW", "GetProcAddress", kIsWow64};
    for (const char* pszCall : kFailing) {
        SCOPED_TRACE(pszCall);
        winsim::Reset();
        winsim::SetWow64(true);
        Win64OS os;
        ASSERT_TRUE(os.Activate64BitProcess());
        ASSERT_TRUE(winsim::RedirectionDisabled());

        winsim::Force(
            {.call = pszCall, .result = 0, .lastError = ERROR_INVALID_HANDLE, .always = true});
        EXPECT_TRUE(os.Deactivate64BitProcess());
        EXPECT_FALSE(winsim::RedirectionDisabled());
        EXPECT_EQ(Access::OldValue(os), nullptr);
        // Switched back once: a second Deactivate is an unmatched one, which asks again.
        EXPECT_TRUE(os.Deactivate64BitProcess()) << "the WOW64 test fails: nothing to undo";
    }
}

}  // namespace
