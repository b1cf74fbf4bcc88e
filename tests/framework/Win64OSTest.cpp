// CQXWin64OS on the simulated platform: the WOW64 test, and the redirection state that each
// switch leaves, with the kernel32 functions present, missing and failing.
#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "bridge/QXWin64OS.h"

QX_LIB_BEGIN
struct CQXWin64OSTestAccess {
    static PVOID& OldValue(CQXWin64OS& os) { return os.m_pOldValue; }
};
QX_LIB_END

namespace {

using Win64OS = QX_LIB CQXWin64OS;
using Access = QX_LIB CQXWin64OSTestAccess;

const char kIsWow64[] = "IsWow64Process";
const char kDisable[] = "Wow64DisableWow64FsRedirection";
const char kEnable[] = "Wow64EnableWow64FsRedirection";

size_t CountCalls(const char* pszName) { return winsim::CallsTo(pszName).size(); }

// How the simulated machine is set up for one case.
struct MachineCase {
    const char* pszName;
    bool bWow64;
    const char* pszMissing;  // a kernel32 export removed, or null
    const char* pszFailing;  // a call that answers FALSE, or null
    // Expected
    BOOL bIsWow64;
    BOOL bActivate;
    bool bOffAfterActivate;
    BOOL bDeactivate;
    bool bOffAfterDeactivate;
};
// Test names show the case's name, not its bytes (which hold addresses).
void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.pszName; }

const MachineCase kCases[] = {
    // Not WOW64, or no way to tell: Activate refuses, Deactivate has nothing to undo.
    {"native", false, nullptr, nullptr, FALSE, FALSE, false, TRUE, false},
    {"no_IsWow64Process", true, kIsWow64, nullptr, FALSE, FALSE, false, TRUE, false},
    {"IsWow64Process_fails", true, nullptr, kIsWow64, FALSE, FALSE, false, TRUE, false},
    {"native_without_switches", false, kDisable, nullptr, FALSE, FALSE, false, TRUE, false},
    // WOW64
    {"wow64", true, nullptr, nullptr, TRUE, TRUE, true, TRUE, false},
    {"wow64_no_disable", true, kDisable, nullptr, TRUE, FALSE, false, TRUE, false},
    {"wow64_disable_fails", true, nullptr, kDisable, TRUE, FALSE, false, TRUE, false},
    // Nothing could switch it back on: redirection is not switched off at all.
    {"wow64_no_enable", true, kEnable, nullptr, TRUE, FALSE, false, FALSE, false},
    {"wow64_enable_fails", true, nullptr, kEnable, TRUE, TRUE, true, FALSE, true},
};

class Win64OSTest : public WinsimTest, public ::testing::WithParamInterface<MachineCase> {
protected:
    void SetUpMachine(const MachineCase& c) {
        winsim::SetWow64(c.bWow64);
        if (c.pszMissing != nullptr) winsim::SetKernel32Export(c.pszMissing, false);
        if (c.pszFailing != nullptr) {
            winsim::ForcedResult forced;
            forced.call = c.pszFailing;
            forced.result = FALSE;
            forced.lastError = ERROR_ACCESS_DENIED;
            forced.always = true;
            winsim::Force(forced);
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
    Access::OldValue(os) = &os;  // a stale value, to see it cleared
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

        winsim::ForcedResult forced;
        forced.call = pszCall;
        forced.result = 0;
        forced.lastError = ERROR_INVALID_HANDLE;
        forced.always = true;
        winsim::Force(forced);
        EXPECT_TRUE(os.Deactivate64BitProcess());
        EXPECT_FALSE(winsim::RedirectionDisabled());
        EXPECT_EQ(Access::OldValue(os), nullptr);
        // Switched back once: a second Deactivate is an unmatched one, which asks again.
        EXPECT_TRUE(os.Deactivate64BitProcess()) << "the WOW64 test fails: nothing to undo";
    }
}

}  // namespace
