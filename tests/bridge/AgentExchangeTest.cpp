// The exchange with the 64-bit agent under WOW64, seen from the host (results, outcome codes,
// the trace log), from the agent (what it read, whether it was told to finish) and from the
// machine (what stays open, redirection).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VssObjectTest.h"

#include <winsim/agent.h>

namespace {

const char16_t kDevice[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
const char16_t kOtherUser[] = u"S-1-5-21-3623811015-3361044348-30300820-1099";

// The words the library writes for the agent: "COMP" and "ABRT" in the block's bytes.
constexpr uint32_t kComplete = 0x504D4F43;
constexpr uint32_t kAbort = 0x54524241;

// The calls of one name that the test's own thread (the host) made.
std::vector<winsim::Call> HostCallsTo(const std::string& name) {
    std::vector<winsim::Call> calls;
    for (const winsim::Call& call : winsim::CallsTo(name))
        if (call.thread == std::this_thread::get_id()) calls.push_back(call);
    return calls;
}

// The clock answers far ahead from its second reading on: a wait for the exchange's objects
// gives up at its first look.
void ClockJumpsAhead() {
    winsim::Force({.call = "GetTickCount64", .result = int64_t(1) << 40, .nth = 2, .always = true});
}

// The folder of the module the library is part of (the test program itself, here).
std::u16string ModuleFolder() {
    return winsim::ToWindowsPath(
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A host under WOW64, the trace log on, and one object.
class AgentExchangeTest : public VssObjectTest {
protected:
    AgentExchangeTest() : VssObjectTest({.bWow64 = true}) {}

    // The records of the last call of one operation, from its entry to its return. An error
    // record carries the system's text after its own, " : <message>" or " (Error <code>)";
    // that part is cut off where the expected record is an error record.
    std::vector<std::string> LastCall(const std::string& strEnter,
                                      const std::vector<std::string>& expected) const {
        std::vector<std::string> texts = LogTexts();
        size_t nStart = texts.size();
        for (size_t i = 0; i < texts.size(); ++i)
            if (StartsWith(texts[i], "ENTER " + strEnter)) nStart = i + 1;
        std::vector<std::string> call;
        for (size_t i = nStart; i < texts.size(); ++i) {
            std::string text = texts[i];
            size_t n = call.size();
            if (n < expected.size() && StartsWith(expected[n], "ERROR : ") &&
                (StartsWith(text, expected[n] + " : ") ||
                 StartsWith(text, expected[n] + " (Error ")))
                text = expected[n];
            call.push_back(text);
            if (StartsWith(texts[i], "RETURNED")) break;
        }
        return call;
    }
    void ExpectStartTrace(const std::vector<std::string>& expected) const {
        if constexpr (kTraced) {
            EXPECT_EQ(LastCall("BOOL CQXVssVista::Start(", expected), expected);
        }
    }

    // Whether the object holds each part of an exchange: all of them from a successful Start
    // to the end of the exchange, none otherwise.
    struct State {
        bool mapping, dllEvent, agentEvent, agent;
        bool operator==(const State&) const = default;
    };
    static constexpr State kOpen = {
        .mapping = true, .dllEvent = true, .agentEvent = true, .agent = true};
    static constexpr State kClosed = {
        .mapping = false, .dllEvent = false, .agentEvent = false, .agent = false};
    State StateOf() const {
        EXPECT_FALSE(Access::ViewOpen(Object())) << "no view stays mapped between operations";
        const std::vector<HANDLE> handles = Access::Handles(Object());
        return {.mapping = handles[0] != NULL,
                .dllEvent = handles[1] != NULL,
                .agentEvent = handles[2] != NULL,
                .agent = handles[3] != NULL};
    }
};

// ---- The whole hand-shake -------------------------------------------------------------------

class HandShakeTest : public AgentExchangeTest, public ::testing::WithParamInterface<int> {};

TEST_P(HandShakeTest, AgentTakesTheSnapshotAndIsToldToComplete) {
    const int iMode = GetParam();
    auto agent = winsim::RegisterAgent();

    ASSERT_TRUE(m_pVss->Start(u"C:\\", iMode));
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_TRACED_CODE(0u);

    // What the agent read: the mode unchanged, the volume whole, the host as the requester.
    std::vector<winsim::AgentRun> runs = agent->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].opened);
    EXPECT_EQ(runs[0].backupMode, iMode);
    EXPECT_EQ(runs[0].volume, u"C:\\");
    EXPECT_TRUE(runs[0].volumeTerminated);
    EXPECT_EQ(runs[0].requesterId, winsim::HostProcessId());
    EXPECT_TRUE(runs[0].signalled);

    // How it was started: by its full path in the native system directory (nothing beside the
    // module), never by the platform's search.
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].applicationName, winsim::NativeSystemDirectory() + u"\\PALDRO.exe");
    EXPECT_EQ(launches[0].commandLine, u"PALDRO.exe /start");
    EXPECT_EQ(launches[0].currentDirectory, WinDir());
    EXPECT_EQ(launches[0].creationFlags, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(launches[0].startupFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(launches[0].showWindow, SW_HIDE);
    EXPECT_EQ(launches[0].startupSize, sizeof(STARTUPINFOW));
    EXPECT_EQ(launches[0].inheritHandles, FALSE);
    EXPECT_TRUE(launches[0].redirectionDisabled);
    for (const winsim::Call& call : winsim::CallsTo("CreateProcessW"))
        EXPECT_NE(call.args.at(0), "NULL") << "an agent looked for by the platform's search";
    EXPECT_EQ(StateOf(), kOpen);

    ExpectStartTrace({"SysWOW64", "CreateFileMapping", "MapViewOfFile",
                      "Return code of PALDRO.exe /start: 0", "Error: 0", "RETURNED 1"});
    // The snapshot is the agent's: the library neither touches COM nor asks VSS, and keeps no
    // writers or snapshot of its own.
    std::vector<std::string> comCalls;
    for (const std::string& name : winsim::CallNames())
        if (StartsWith(name, "CoInitialize") || StartsWith(name, "CoUninitialize") ||
            StartsWith(name, "IVss") || StartsWith(name, "CreateVss"))
            comCalls.push_back(name);
    EXPECT_EQ(comCalls, std::vector<std::string>{});
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    EXPECT_EQ(Access::Writers(Object()).size(), 0u);

    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(300, &bResult), kDevice);
    EXPECT_TRUE(bResult);
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 0u);
        EXPECT_EQ(LastCall("BOOL CQXVssVista::GetShadowVolume(", {}),
                  (std::vector<std::string>{
                      "SysWOW64", "Shadow Copy Volume: " + winsim::Narrow(kDevice), "RETURNED 1"}));
    }

    // Exposing is the agent's business: the library has no shadow copy of its own.
    EXPECT_FALSE(m_pVss->Expose(u"X:\\"));
    EXPECT_TRACED_CODE(0x10000101u);

    EXPECT_TRUE(m_pVss->Stop());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 0u);
        EXPECT_EQ(LastCall("CQXVssVista::Stop(", {}),
                  (std::vector<std::string>{"SYSWOW64", "RETURNED 1"}));
    }
    EXPECT_EQ(Access::Writers(Object()).size(), 0u);
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_EQ(StateOf(), kClosed);
    ExpectNothingHeld();
    runs = agent->Runs();
    EXPECT_TRUE(runs[0].stopReceived);
    EXPECT_EQ(runs[0].finishWord, kComplete);
    EXPECT_TRUE(runs[0].ended);
}

INSTANTIATE_TEST_SUITE_P(Modes, HandShakeTest, ::testing::Values(1, 0, 7, -1));

// The agent is built against these exact objects: names, sizes, access and event kinds; and
// only the host's user, LocalSystem and the Administrators may open them.
TEST_F(AgentExchangeTest, ObjectsAreMadeAsTheAgentExpectsThemForTheHostsUserOnly) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    for (const char16_t* pszName : kExchangeNames) {
        SCOPED_TRACE(winsim::Narrow(pszName));
        std::optional<winsim::NamedObjectSecurity> security = winsim::SecurityOfNamed(pszName);
        ASSERT_TRUE(security.has_value());
        EXPECT_FALSE(security->nullDacl);
        EXPECT_EQ(security->allowed,
                  (std::vector<std::u16string>{u"S-1-5-18", u"S-1-5-32-544",
                                               u"S-1-5-21-3623811015-3361044348-30300820-1013"}));
        EXPECT_EQ(security->owner, u"S-1-5-21-3623811015-3361044348-30300820-1013");
    }
    // Another user's process of the session opens none of them.
    winsim::RunAsProcess(u"other.exe", kOtherUser, false, [] {
        EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, u"VSS Shared x64"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"QXVssVistaDll event"), nullptr);
        EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, u"PALDRO event"), nullptr);
    });

    BOOL bResult = FALSE;
    ShadowVolume(260, &bResult);
    ASSERT_TRUE(m_pVss->Stop());

    std::vector<winsim::Call> mappings = winsim::CallsTo("CreateFileMappingW");
    ASSERT_EQ(mappings.size(), 1u);
    ASSERT_EQ(mappings[0].args.size(), 6u);
    EXPECT_NE(mappings[0].args[1], "NULL") << "made with the default security";
    EXPECT_EQ(mappings[0].args[2], std::to_string(PAGE_READWRITE));
    EXPECT_EQ(mappings[0].args[3], "0");
    EXPECT_EQ(mappings[0].args[4], "16384");
    EXPECT_EQ(mappings[0].args[5], "VSS Shared x64");

    // Every view, the library's and the agent's: the whole block, 4 bytes short of the mapping.
    // The library's: the request and the return code (Start), the name, the word (Stop).
    std::vector<winsim::Call> views = HostCallsTo("MapViewOfFile");
    EXPECT_EQ(views.size(), 4u);
    for (const winsim::Call& view : winsim::CallsTo("MapViewOfFile")) {
        ASSERT_EQ(view.args.size(), 5u);
        EXPECT_EQ(view.args[2], "0");
        EXPECT_EQ(view.args[3], "0");
        EXPECT_EQ(view.args[4], "16380");
    }
    for (const winsim::Call& view : views)
        EXPECT_EQ(view.args[1], std::to_string(FILE_MAP_ALL_ACCESS));
    std::vector<winsim::Call> flushes = HostCallsTo("FlushViewOfFile");
    for (const winsim::Call& flush : flushes) {
        ASSERT_EQ(flush.args.size(), 2u);
        EXPECT_EQ(flush.args[1], "16380");
    }
    EXPECT_EQ(flushes.size(), views.size());

    // Manual-reset events, created unsignalled and reset again at once.
    std::vector<winsim::Call> events = winsim::CallsTo("CreateEventW");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(events[0].args.begin() + 1, events[0].args.end()),
              (std::vector<std::string>{"1", "0", "QXVssVistaDll event"}));
    EXPECT_EQ(std::vector<std::string>(events[1].args.begin() + 1, events[1].args.end()),
              (std::vector<std::string>{"1", "0", "PALDRO event"}));
    std::vector<std::string> names = winsim::CallNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "CreateEventW") {
            ASSERT_LT(i + 1, names.size());
            EXPECT_EQ(names[i + 1], "ResetEvent");
        }
    }
}

// A current directory that does not fit 260 characters is not handed over cut or unset: the
// agent is started without one and so runs where the host does.
TEST_F(AgentExchangeTest, CurrentDirectoryTooLongIsLeftToThePlatform) {
    std::string strDeep = m_strDir;
    while (winsim::ToWindowsPath(strDeep).size() < 300) strDeep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(strDeep);
    std::filesystem::current_path(strDeep);
    winsim::RegisterAgent();

    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].currentDirectory, u"");
}

TEST_F(AgentExchangeTest, GetShadowVolumeBeforeStartFails) {
    BOOL bResult = TRUE;
    std::u16string strName = ShadowVolume(260, &bResult);
    EXPECT_FALSE(bResult);
    EXPECT_TRUE(winsim::CallsTo("CreateFileMappingW").empty());
    EXPECT_TRUE(winsim::CallsTo("MapViewOfFile").empty());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 2u);
        EXPECT_EQ(
            LastCall("BOOL CQXVssVista::GetShadowVolume(", {}),
            (std::vector<std::string>{"SysWOW64", "Shared memory not initialized", "RETURNED 0"}));
    }
}

// ---- Where the agent is looked for --------------------------------------------------------------

// PALDRO.exe beside the library's module is the one started; the native system directory is
// only looked in when there is none there.
TEST_F(AgentExchangeTest, TheAgentBesideTheModuleComesFirst) {
    auto beside = std::make_shared<winsim::AgentLog>();
    winsim::RegisterProgramIn(ModuleFolder(), u"PALDRO.exe", winsim::MakeAgent({}, beside));
    auto native = winsim::RegisterAgent();

    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].applicationName, ModuleFolder() + u"\\PALDRO.exe");
    EXPECT_EQ(beside->Runs().size(), 1u);
    EXPECT_TRUE(native->Runs().empty());
    EXPECT_TRUE(m_pVss->Stop());
}

// A PALDRO.exe planted in the current directory is never started, whether or not a real one
// is installed: the platform's search would have found it before the system directory.
TEST_F(AgentExchangeTest, AnAgentPlantedInTheCurrentDirectoryIsNeverStarted) {
    for (bool bInstalled : {false, true}) {
        SCOPED_TRACE(bInstalled ? "real agent installed" : "no agent installed");
        auto planted = std::make_shared<winsim::AgentLog>();
        winsim::RegisterProgramIn(WinDir(), u"PALDRO.exe", winsim::MakeAgent({}, planted));
        std::shared_ptr<winsim::AgentLog> native;
        if (bInstalled) native = winsim::RegisterAgent();

        EXPECT_EQ(m_pVss->Start(u"C:\\", 1), bInstalled ? TRUE : FALSE);
        if (!bInstalled) {
            EXPECT_TRUE(winsim::Launches().empty());
            EXPECT_TRACED_CODE(ERROR_FILE_NOT_FOUND);
        } else {
            EXPECT_EQ(native->Runs().size(), 1u);
        }
        EXPECT_TRUE(planted->Runs().empty());
        m_pVss->Stop();
        ExpectNothingHeld();
    }
}

// ---- The name field --------------------------------------------------------------------------

// A name that fills the whole field without a terminator is no name: nothing of it is handed
// on, and the host is told its agent's answer was not usable.
TEST_F(AgentExchangeTest, ANameWithoutTerminatorIsRefused) {
    winsim::AgentScript script;
    script.deviceName = std::u16string(kDevice);
    script.fillField = true;  // 4,088 characters and no terminator
    winsim::RegisterAgent(script);
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    for (DWORD dwLen : {DWORD(6000), DWORD(4089), DWORD(10)}) {
        SCOPED_TRACE(dwLen);
        BOOL bResult = TRUE;
        EXPECT_EQ(ShadowVolume(dwLen, &bResult), u"");
        EXPECT_FALSE(bResult);
        EXPECT_TRACED_CODE(ERROR_INVALID_DATA);
    }
}

TEST_F(AgentExchangeTest, HostBufferLargerThanTheFieldGetsTheWholeName) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(8192, &bResult), kDevice);
    EXPECT_TRUE(bResult);
}

TEST_F(AgentExchangeTest, GetShadowVolumeWithoutAViewEmptiesTheBuffer) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    winsim::Force({.call = "MapViewOfFile", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY});
    BOOL bResult = TRUE;
    EXPECT_EQ(ShadowVolume(260, &bResult), u"");
    EXPECT_FALSE(bResult);
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 2u);
        EXPECT_EQ(LastCall("BOOL CQXVssVista::GetShadowVolume(", {}),
                  (std::vector<std::string>{"SysWOW64", "No buffer mapped", "RETURNED 0"}));
    }
    // The exchange itself is untouched.
    EXPECT_EQ(StateOf(), kOpen);
    EXPECT_EQ(ShadowVolume(260, &bResult), kDevice);
}

// ---- The agent's end is the snapshot's end ---------------------------------------------------

// An agent that ends right after its answer (killed, crashed) takes its snapshot with it:
// GetShadowVolume and Stop fail with its exit code (1067 for 0) instead of handing on a name of
// nothing and reporting a completed backup.
TEST_F(AgentExchangeTest, AnAgentThatEndedFailsGetShadowVolumeAndStop) {
    for (DWORD dwExit : {DWORD(0), DWORD(42)}) {
        SCOPED_TRACE(dwExit);
        const DWORD dwCode = dwExit != 0 ? dwExit : ERROR_PROCESS_ABORTED;
        winsim::AgentScript script;
        script.stopWaitMs = 0;  // it ends once it has answered
        script.exitCode = dwExit;
        winsim::RegisterAgent(script);
        ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
        winsim::WaitForProcesses();

        BOOL bResult = TRUE;
        EXPECT_EQ(ShadowVolume(260, &bResult), u"");
        EXPECT_FALSE(bResult);
        if constexpr (kTraced) {
            EXPECT_EQ(Code(), dwCode);
            EXPECT_EQ(
                LastCall("BOOL CQXVssVista::GetShadowVolume(",
                         {"SysWOW64", "ERROR : PALDRO.exe ended - " + std::to_string(dwCode)}),
                (std::vector<std::string>{"SysWOW64",
                                          "ERROR : PALDRO.exe ended - " + std::to_string(dwCode),
                                          "RETURNED 0"}));
        }
        EXPECT_FALSE(m_pVss->Stop());
        EXPECT_TRACED_CODE(dwCode);
        EXPECT_EQ(StateOf(), kClosed);
        ExpectNothingHeld();
    }
}

// ---- Start's failures -----------------------------------------------------------------------

// Whether an agent waited for "PALDRO event" when Start gave up (Racing: Start did not wait, so
// the agent may not even have opened the objects yet).
enum class AgentWaited { No, Yes, Racing };

struct FailureCase {
    const char* name = "";
    // Sets the machine up; gives back the agent's log when there is an agent.
    std::function<std::shared_ptr<winsim::AgentLog>()> arrange = {};
    DWORD code = 0;                       // traced build
    std::vector<std::string> trace = {};  // Start's records after its entry, traced build
    AgentWaited agentWaited = AgentWaited::No;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<winsim::AgentLog> NoAgent() { return nullptr; }

std::function<std::shared_ptr<winsim::AgentLog>()> ForceThen(winsim::ForcedResult forced) {
    return [forced] {
        winsim::Force(forced);
        return winsim::RegisterAgent();
    };
}

const FailureCase kFailures[] = {
    {.name = "SecurityDescriptor",
     .arrange = ForceThen({.call = "ConvertStringSecurityDescriptorToSecurityDescriptorW",
                           .result = FALSE,
                           .lastError = ERROR_INVALID_PARAMETER}),
     .code = ERROR_INVALID_PARAMETER,
     .trace = {"SysWOW64", "ERROR : Security descriptor of the shared objects failed",
               "RETURNED 0"}},
    {.name = "Mapping",
     .arrange =
         ForceThen({.call = "CreateFileMappingW", .result = 0, .lastError = ERROR_ACCESS_DENIED}),
     .code = ERROR_ACCESS_DENIED,
     .trace = {"SysWOW64", "CreateFileMapping", "ERROR : CreateFileMapping failed", "RETURNED 0"}},
    {.name = "FirstView",
     .arrange =
         ForceThen({.call = "MapViewOfFile", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY}),
     .code = ERROR_NOT_ENOUGH_MEMORY,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : MapViewOfFile failed",
               "RETURNED 0"}},
    {.name = "DllEvent",
     .arrange = ForceThen({.call = "CreateEventW", .result = 0, .lastError = ERROR_ACCESS_DENIED}),
     .code = ERROR_ACCESS_DENIED,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : CreateEvent failed",
               "RETURNED 0"}},
    {.name = "AgentEvent",
     .arrange = ForceThen(
         {.call = "CreateEventW", .result = 0, .lastError = ERROR_INVALID_HANDLE, .nth = 2}),
     .code = ERROR_INVALID_HANDLE,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : CreateEvent failed",
               "RETURNED 0"}},
    {.name = "AgentNotFound",
     .arrange = NoAgent,
     .code = ERROR_FILE_NOT_FOUND,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "ERROR : Cannot launch PALDRO.exe - 2", "Error: 2", "RETURNED 0"}},
    // A PALDRO.exe that is there but cannot be started: its error, and no looking further.
    {.name = "AgentCannotStart",
     .arrange = ForceThen(
         {.call = "CreateProcessW", .result = FALSE, .lastError = 193}),  // ERROR_BAD_EXE_FORMAT
     .code = 193,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "ERROR : Cannot launch PALDRO.exe - 193", "Error: 193", "RETURNED 0"}},
    {.name = "ViewAfterSignal",
     .arrange =
         [] {
             winsim::AgentScript script;
             // The library's next view is the one after the signal.
             script.beforeSignal = [] {
                 winsim::Force(
                     {.call = "MapViewOfFile", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY});
             };
             return winsim::RegisterAgent(script);
         },
     .code = ERROR_NOT_ENOUGH_MEMORY,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : MapViewOfFile failed",
               "RETURNED 0"},
     .agentWaited = AgentWaited::Yes},
    {.name = "AgentReportsFailure",
     .arrange =
         [] {
             winsim::AgentScript script;
             script.returnCode = 0x80042306;  // the provider vetoed the snapshot
             script.deviceName.reset();
             return winsim::RegisterAgent(script);
         },
     .code = 0x80042306,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "Return code of PALDRO.exe /start: 2147754758", "Error: 2147754758", "RETURNED 0"},
     .agentWaited = AgentWaited::Yes},
    {.name = "AgentEndsWithoutSignalling",
     .arrange =
         [] {
             winsim::AgentScript script;
             script.ending = winsim::AgentScript::Ending::ExitWithoutSignal;
             return winsim::RegisterAgent(script);
         },
     .code = ERROR_PROCESS_ABORTED,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "ERROR : PALDRO.exe ended without signalling - 1067", "Error: 1067", "RETURNED 0"}},
    {.name = "AgentEndsWithoutSignallingWithItsCode",
     .arrange =
         [] {
             winsim::AgentScript script;
             script.ending = winsim::AgentScript::Ending::ExitWithoutSignal;
             script.exitCode = 42;
             return winsim::RegisterAgent(script);
         },
     .code = 42,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "ERROR : PALDRO.exe ended without signalling - 42", "Error: 42", "RETURNED 0"}},
    {.name = "WaitFails",
     .arrange = ForceThen({.call = "WaitForMultipleObjects",
                           .result = static_cast<int64_t>(WAIT_FAILED),
                           .lastError = ERROR_INVALID_HANDLE}),
     .code = ERROR_INVALID_HANDLE,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "ERROR : Waiting for PALDRO.exe failed - 6", "Error: 6", "RETURNED 0"},
     .agentWaited = AgentWaited::Racing},
};

class StartFailureTest : public AgentExchangeTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// A failed Start gives its exchange up at once: an agent still waiting is told to abort, and
// nothing is left open for another exchange to wait on. Afterwards GetShadowVolume and Stop
// find no exchange, as before Start.
TEST_P(StartFailureTest, FailsAndGivesItsExchangeUp) {
    const FailureCase& c = GetParam();
    std::shared_ptr<winsim::AgentLog> agent = c.arrange();

    EXPECT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_TRACED_CODE(c.code);
    ExpectStartTrace(c.trace);
    EXPECT_EQ(StateOf(), kClosed);
    ExpectNothingHeld();
    if (agent && c.agentWaited == AgentWaited::Yes) {
        std::vector<winsim::AgentRun> runs = agent->Runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(runs[0].stopReceived);
        EXPECT_EQ(runs[0].finishWord, kAbort);
    }

    for (int i = 0; i < 2; ++i) {
        BOOL bResult = TRUE;
        EXPECT_EQ(ShadowVolume(260, &bResult), std::u16string(260, u'#'));
        EXPECT_FALSE(bResult);
        EXPECT_TRACED_CODE(2u);
        EXPECT_FALSE(m_pVss->Stop());
        EXPECT_FALSE(winsim::RedirectionDisabled());
        EXPECT_TRACED_CODE(2u);
    }
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Steps, StartFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Stop ------------------------------------------------------------------------------------

// The word to complete cannot be written: Stop fails, and the agent, signalled all the same,
// finds no word and aborts rather than complete a backup nobody confirmed.
TEST_F(AgentExchangeTest, StopWithoutAViewFailsAndTheAgentAborts) {
    auto agent = winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    winsim::Force({.call = "MapViewOfFile", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY});
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_FALSE(winsim::RedirectionDisabled());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(
            LastCall("CQXVssVista::Stop(", {"SYSWOW64", "ERROR : MapViewOfFile failed"}),
            (std::vector<std::string>{"SYSWOW64", "ERROR : MapViewOfFile failed", "RETURNED 0"}));
    }
    EXPECT_EQ(StateOf(), kClosed);
    ExpectNothingHeld();
    EXPECT_TRUE(agent->Runs()[0].stopReceived);
    EXPECT_EQ(agent->Runs()[0].finishWord, 0u);
}

// Stop with no exchange open, before any Start or after a Stop: nothing to end, and the two
// builds differ in what they ask first.
TEST_F(AgentExchangeTest, StopWithNoExchangeFindsNothing) {
    struct Case {
        const char* pszName = "";
        bool bStartAndStopFirst = false;
    } const cases[] = {{.pszName = "BeforeStart", .bStartAndStopFirst = false},
                       {.pszName = "AfterStop", .bStartAndStopFirst = true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (c.bStartAndStopFirst) {
            winsim::RegisterAgent();
            ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
            ASSERT_TRUE(m_pVss->Stop());
        }
        winsim::ClearCalls();

        EXPECT_FALSE(m_pVss->Stop());
        EXPECT_FALSE(winsim::RedirectionDisabled());
        if constexpr (kTraced) {
            EXPECT_EQ(Code(), 2u);
            EXPECT_EQ(winsim::CallsTo("Wow64DisableWow64FsRedirection").size(), 1u);
            EXPECT_EQ(
                LastCall("CQXVssVista::Stop(", {}),
                (std::vector<std::string>{"SYSWOW64", "Mapping not initialized", "RETURNED 0"}));
        } else {
            // Not started: the standalone build does not even ask about WOW64.
            EXPECT_TRUE(winsim::CallsTo("Wow64DisableWow64FsRedirection").empty());
        }
        ExpectNothingHeld();  // an agent told to finish closes its own handles
    }
}

// Releasing an object whose exchange is still open gives the snapshot up, in both builds' way:
// the standalone build completes it through Stop, the traced one completes nothing and tells
// its agent to abort, so that no later exchange waits on objects nobody will close.
TEST_F(AgentExchangeTest, ReleaseWithAnOpenExchangeEndsIt) {
    auto agent = winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ReleaseObject();
    ExpectNothingLeft();
    std::vector<winsim::AgentRun> runs = agent->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].stopReceived);
    EXPECT_EQ(runs[0].finishWord, kStandalone ? kComplete : kAbort);
}

// ---- Start twice -----------------------------------------------------------------------------

// A traced Start repeated before Stop ends the first exchange first: its agent is told to
// abort, and the second exchange's objects are new ones. The standalone build keeps the first.
TEST_F(AgentExchangeTest, SecondStartEndsTheFirstExchange) {
    auto agent = winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::vector<HANDLE> first = Access::Handles(Object());
    winsim::ClearCalls();

    EXPECT_TRUE(m_pVss->Start(u"D:\\", 2));
    if constexpr (kTraced) {
        // The first agent is signalled before the second exchange opens its objects.
        std::vector<std::string> names = winsim::CallNames();
        auto at = [&](const std::string& name) { return FirstCallIndex(names, name); };
        EXPECT_LT(at("SetEvent"), at("CreateFileMappingW"));
        // The first set of handles is gone: closing one again fails.
        for (HANDLE h : first) {
            SCOPED_TRACE(testing::Message() << h);
            EXPECT_FALSE(CloseHandle(h));
        }
        std::vector<winsim::AgentRun> runs = agent->Runs();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_TRUE(runs[0].ended);
        EXPECT_EQ(runs[0].finishWord, kAbort);
        EXPECT_EQ(runs[1].volume, u"D:\\");
        EXPECT_EQ(runs[1].backupMode, 2);
    } else {
        // Still started: nothing happens.
        EXPECT_TRUE(winsim::CallsTo("CreateProcessW").empty());
        EXPECT_EQ(agent->Runs().size(), 1u);
    }

    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
    EXPECT_EQ(agent->Runs().back().finishWord, kComplete);
}

// ---- One exchange at a time --------------------------------------------------------------------

// Names another process made first (a squatter, another host): Start touches nothing of theirs,
// starts no agent, and after its wait answers ERROR_BUSY. Whatever of the names they hold.
struct SquatCase {
    const char* name = "";
    bool mapping = false;  // which names the other process holds
    bool dllEvent = false;
    bool agentEvent = false;
    std::vector<std::string> trace = {};  // Start's records after its entry, traced build
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

const SquatCase kSquats[] = {
    {.name = "All",
     .mapping = true,
     .dllEvent = true,
     .agentEvent = true,
     .trace = {"SysWOW64", "CreateFileMapping",
               "VSS Shared x64 in use by another exchange: waiting",
               "ERROR : VSS Shared x64 in use by another exchange", "RETURNED 0"}},
    {.name = "Mapping",
     .mapping = true,
     .trace = {"SysWOW64", "CreateFileMapping",
               "VSS Shared x64 in use by another exchange: waiting",
               "ERROR : VSS Shared x64 in use by another exchange", "RETURNED 0"}},
    {.name = "DllEvent",
     .dllEvent = true,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "VSS Shared x64 in use by another exchange: waiting",
               "ERROR : VSS Shared x64 in use by another exchange", "RETURNED 0"}},
    {.name = "AgentEvent",
     .agentEvent = true,
     .trace = {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
               "VSS Shared x64 in use by another exchange: waiting",
               "ERROR : VSS Shared x64 in use by another exchange", "RETURNED 0"}},
};

class SquatTest : public AgentExchangeTest, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(SquatTest, NamesHeldByAnotherProcessAreLeftAloneAndStartIsRefused) {
    const SquatCase& c = GetParam();
    auto agent = winsim::RegisterAgent();
    // The squatter, of the host's own user: a forged answer in its block, and its
    // "QXVssVistaDll event" set as if an agent had answered.
    std::vector<HANDLE> squatted;
    HANDLE hDllEvent = nullptr, hAgentEvent = nullptr;
    winsim::RunAsProcess(
        u"squatter.exe", u"S-1-5-21-3623811015-3361044348-30300820-1013", false, [&] {
            if (c.mapping) {
                HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                              16384, u"VSS Shared x64");
                auto* p =
                    static_cast<SHARED_BLOCK*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 16380));
                p->nBackupMode = 77;
                p->dwReturnCode = 0;
                std::memcpy(p->szShadowVolume, u"forged", sizeof(u"forged"));
                UnmapViewOfFile(p);
                squatted.push_back(h);
            }
            if (c.dllEvent) {
                hDllEvent = CreateEventW(nullptr, TRUE, TRUE, u"QXVssVistaDll event");
                squatted.push_back(hDllEvent);
            }
            if (c.agentEvent) {
                hAgentEvent = CreateEventW(nullptr, TRUE, FALSE, u"PALDRO event");
                squatted.push_back(hAgentEvent);
            }
        });
    ClockJumpsAhead();
    winsim::ClearCalls();

    EXPECT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRACED_CODE(ERROR_BUSY);
    ExpectStartTrace(c.trace);
    EXPECT_TRUE(winsim::Launches().empty());
    EXPECT_TRUE(agent->Runs().empty());
    EXPECT_TRUE(winsim::CallsTo("SetEvent").empty());
    EXPECT_EQ(StateOf(), kClosed);
    // Theirs as they left it: their answer, their event's state; only their handles open.
    if (c.mapping) {
        HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, u"VSS Shared x64");
        auto* p = static_cast<const SHARED_BLOCK*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 16380));
        EXPECT_EQ(p->nBackupMode, 77);
        EXPECT_EQ(std::u16string(p->szShadowVolume), u"forged");
        UnmapViewOfFile(p);
        CloseHandle(h);
    }
    if (c.dllEvent) {
        EXPECT_EQ(WaitForSingleObject(hDllEvent, 0), WAIT_OBJECT_0) << "reset";
    }
    if (c.agentEvent) {
        EXPECT_EQ(WaitForSingleObject(hAgentEvent, 0), WAIT_TIMEOUT) << "set";
    }
    const bool abHeld[3] = {c.mapping, c.dllEvent, c.agentEvent};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(winsim::OpenHandlesNamed(kExchangeNames[i]), abHeld[i] ? 1 : 0) << i;
    BOOL bResult = TRUE;
    ShadowVolume(260, &bResult);
    EXPECT_FALSE(bResult);

    for (HANDLE h : squatted) CloseHandle(h);
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Holders, SquatTest, ::testing::ValuesIn(kSquats),
                         [](const ::testing::TestParamInfo<SquatCase>& info) {
                             return std::string(info.param.name);
                         });

// An exchange that ends while Start waits (another host's Stop, an agent done completing) is
// followed by this one: Start gets its own objects and works.
TEST_F(AgentExchangeTest, StartWaitsForAnExchangeThatEnds) {
    auto agent = winsim::RegisterAgent();
    HANDLE hOther = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16384,
                                       u"VSS Shared x64");
    ASSERT_NE(hOther, nullptr);
    std::thread ending([hOther] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CloseHandle(hOther);
    });

    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    ending.join();
    ExpectStartTrace({"SysWOW64", "CreateFileMapping",
                      "VSS Shared x64 in use by another exchange: waiting",
                      "Return code of PALDRO.exe /start: 0", "Error: 0", "RETURNED 1"});
    EXPECT_GE(winsim::CallsTo("Sleep").size(), 1u);
    EXPECT_EQ(agent->Runs().size(), 1u);
    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
}

// A host backing up several volumes calls Start right after Stop, while the first agent still
// completes its backup and holds the objects: the second Start waits for it and works.
TEST_F(AgentExchangeTest, StartRightAfterStopWaitsForTheCompletingAgent) {
    winsim::AgentScript script;
    script.holdAfterStopMs = 1500;
    script.deviceFromVolume = true;
    auto agent = winsim::RegisterAgent(script);

    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    ASSERT_TRUE(m_pVss->Stop());
    ASSERT_TRUE(m_pVss->Start(u"D:\\", 1));
    std::vector<winsim::AgentRun> runs = agent->Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].ended) << "the second agent started while the first held the objects";
    EXPECT_EQ(runs[0].finishWord, kComplete);
    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(260, &bResult), std::u16string(kDevice) + u"D:\\");
    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
}

// Two hosts' threads start at once, each with its own volume, and the agent names its answer
// after the volume it read: each gets the name of its own snapshot, or is refused; an answer is
// never another's, and each Stop completes its own backup.
TEST_F(AgentExchangeTest, TwoExchangesAtOnceNeverCross) {
    winsim::AgentScript script;
    script.deviceFromVolume = true;
    auto agent = winsim::RegisterAgent(script);
    const std::u16string volumes[2] = {u"C:\\", u"D:\\"};
    int nCorrect = 0, nRefused = 0, nCrossed = 0;
    for (int iRun = 0; iRun < 200; ++iRun) {
        std::atomic<int> nReady{0};
        struct Outcome {
            BOOL bStarted = FALSE;
            DWORD dwCode = 0;
            std::u16string device;
            BOOL bStopped = FALSE;
        } outcomes[2];
        auto host = [&](int i) {
            CQXVss* pVss = GetVSSVista();
            ++nReady;
            while (nReady < 2) std::this_thread::yield();
            Outcome& o = outcomes[i];
            o.bStarted = pVss->Start(volumes[i].c_str(), 1);
            o.dwCode = CodeOf(pVss);
            if (o.bStarted) {
                WCHAR szDevice[MAX_PATH] = {};
                if (pVss->GetShadowVolume(szDevice, MAX_PATH)) o.device = szDevice;
                o.bStopped = pVss->Stop();
            }
            pVss->Release();
        };
        std::thread a(host, 0), b(host, 1);
        a.join();
        b.join();
        for (int i = 0; i < 2; ++i) {
            const Outcome& o = outcomes[i];
            if (!o.bStarted) {
                ++nRefused;
                if constexpr (kTraced) {
                    EXPECT_EQ(o.dwCode, static_cast<DWORD>(ERROR_BUSY));
                }
            } else if (o.device == std::u16string(kDevice) + volumes[i] && o.bStopped) {
                ++nCorrect;
            } else {
                ++nCrossed;
                ADD_FAILURE() << "run " << iRun << ", host " << i << ": "
                              << winsim::Narrow(o.device) << ", Stop " << o.bStopped;
            }
        }
    }
    std::printf("[ race     ] %d correct, %d refused, %d crossed\n", nCorrect, nRefused, nCrossed);
    EXPECT_EQ(nCrossed, 0);
    // (The log file is not counted: releasing an object closes the traced build's logger.)
    ExpectNothingLeft();
    // Every agent was told to complete, once.
    for (const winsim::AgentRun& run : agent->Runs()) EXPECT_EQ(run.finishWord, kComplete);
}

}  // namespace
