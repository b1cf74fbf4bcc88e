// The exchange with the 64-bit agent under WOW64, seen from the host (results, outcome codes,
// the trace log), from the agent (what it read, whether it was told to finish) and from the
// machine (what stays open, redirection).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LogReader.h"
#include "OutcomeCode.h"
#include "TestSupport.h"
#include "QXConfig.h"
#include "vss/VssVista.h"

#include <winsim/agent.h>

QX_LIB_BEGIN
// The object's side of the exchange, for the state table.
struct CQXVssVistaTestAccess {
    static bool MappingOpen(const CQXVssVista& o) { return o.m_hMapping != NULL; }
    static bool DllEventOpen(const CQXVssVista& o) { return o.m_hDllEvent != NULL; }
    static bool AgentEventOpen(const CQXVssVista& o) { return o.m_hAgentEvent != NULL; }
    static bool ViewOpen(const CQXVssVista& o) { return o.m_pView != NULL; }
    static BOOL SnapshotDone(const CQXVssVista& o) { return o.m_bSnapshotDone; }
    static size_t WriterCount(const CQXVssVista& o) { return o.m_Writers.size(); }
    static std::vector<HANDLE> Handles(const CQXVssVista& o) {
        return {o.m_hMapping, o.m_hDllEvent, o.m_hAgentEvent};
    }
};
QX_LIB_END

namespace {

using Access = QX_LIB CQXVssVistaTestAccess;
using QX_LIB CQXVssVista;

const char16_t kDevice[] = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

class AgentExchangeTest : public WinsimTest {
protected:
    void SetUp() override {
        WinsimTest::SetUp();
        // An empty configuration logs everything to QXFramework.LOG here (traced build).
        WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
        winsim::SetWow64(true);
        m_pVss = GetVSSVista();
        ASSERT_NE(m_pVss, nullptr);
        m_nBaseHandles = winsim::OpenHandles();
    }
    void TearDown() override {
        if (m_pVss != nullptr) {
            // Lets any agent still waiting finish, then ends the object's life.
            m_pVss->Stop();
            m_pVss->Release();
        }
        WinsimTest::TearDown();
    }

    CQXVssVista& Object() const { return *static_cast<CQXVssVista*>(m_pVss); }
    DWORD Code() const { return CodeOf(m_pVss); }

    // The log's record texts without the module and function parts; empty lines (the line
    // after a return, the end of a system message) left out.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (std::string line : ReadLogLines(PathOf("QXFramework.LOG"))) {
            if (StartsWith(line, "Quorel::")) line.erase(0, 8);
            for (const char* pszFunction :
                 {"BOOL CQXVssVista::Start : ", "BOOL CQXVssVista::GetShadowVolume : ",
                  "CQXVssVista::Stop : "}) {
                if (StartsWith(line, pszFunction)) line.erase(0, std::string(pszFunction).size());
            }
            if (!line.empty()) texts.push_back(line);
        }
        return texts;
    }

    // The records of the last call of one operation, from its entry to its return. An error
    // record carries the system's text after its own, " : <message>" or " (Error <code>)";
    // that part is cut off where the expected record is an error record.
    std::vector<std::string> LastCall(const std::string& strEnter,
                                      const std::vector<std::string>& expected) const {
        std::vector<std::string> texts = Texts();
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

    struct State {
        bool mapping, dllEvent, agentEvent;
        bool operator==(const State& o) const {
            return mapping == o.mapping && dllEvent == o.dllEvent && agentEvent == o.agentEvent;
        }
    };
    State StateOf() const {
        EXPECT_FALSE(Access::ViewOpen(Object())) << "no view stays mapped between operations";
        return {Access::MappingOpen(Object()), Access::DllEventOpen(Object()),
                Access::AgentEventOpen(Object())};
    }

    std::u16string ShadowVolume(DWORD dwLen, BOOL* pbResult) {
        // One more than the host says, terminated, so an untouched buffer reads as '#'s.
        std::vector<WCHAR> buffer(dwLen + 1, u'#');
        buffer[dwLen] = 0;
        *pbResult = m_pVss->GetShadowVolume(buffer.data(), dwLen);
        return std::u16string(buffer.data());
    }

    // Everything the library and its agents held is given back; only what the object held
    // before the exchange (the traced build's log file) stays open.
    void ExpectNothingOpen() const {
        winsim::WaitForProcesses();
        for (const char16_t* pszName :
             {u"VSS Shared x64", u"QXVssVistaDll event", u"PALDRO event"}) {
            EXPECT_EQ(winsim::OpenHandlesNamed(pszName), 0) << winsim::Narrow(pszName);
        }
        EXPECT_EQ(winsim::OpenHandles(), m_nBaseHandles);
        EXPECT_EQ(winsim::MappedViews(), 0);
    }

    CQXVss* m_pVss = nullptr;
    long m_nBaseHandles = 0;
};

// ---- The whole hand-shake -------------------------------------------------------------------

class HandShakeTest : public AgentExchangeTest, public ::testing::WithParamInterface<int> {};

TEST_P(HandShakeTest, AgentTakesTheSnapshotAndIsToldToFinish) {
    const int iMode = GetParam();
    auto agent = winsim::RegisterAgent();

    ASSERT_TRUE(m_pVss->Start(u"C:\\", iMode));
    EXPECT_FALSE(winsim::RedirectionDisabled());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 0u);
    }

    // What the agent read: the mode unchanged, the volume whole.
    std::vector<winsim::AgentRun> runs = agent->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].opened);
    EXPECT_EQ(runs[0].backupMode, iMode);
    EXPECT_EQ(runs[0].volume, u"C:\\");
    EXPECT_TRUE(runs[0].volumeTerminated);
    EXPECT_TRUE(runs[0].signalled);

    // How it was started.
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].applicationName, u"");
    EXPECT_EQ(launches[0].commandLine, u"PALDRO.exe /start");
    EXPECT_EQ(launches[0].currentDirectory, WinDir());
    EXPECT_EQ(launches[0].creationFlags, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(launches[0].startupFlags, static_cast<DWORD>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(launches[0].showWindow, SW_HIDE);
    EXPECT_EQ(launches[0].startupSize, sizeof(STARTUPINFOW));
    EXPECT_EQ(launches[0].inheritHandles, FALSE);
    EXPECT_TRUE(launches[0].redirectionDisabled);
    EXPECT_EQ(StateOf(), (State{true, true, true}));

    ExpectStartTrace({"SysWOW64", "CreateFileMapping", "MapViewOfFile",
                      "Return code of PALDRO.exe /start: 0", "Error: 0", "RETURNED 1"});
    // The snapshot is the agent's: the library neither touches COM nor asks VSS, and keeps no
    // writers or snapshot of its own.
    std::vector<std::string> comCalls;
    for (const std::string& name : winsim::CallNames())
        if (StartsWith(name, "Co") || StartsWith(name, "IVss") || StartsWith(name, "CreateVss"))
            comCalls.push_back(name);
    EXPECT_EQ(comCalls, std::vector<std::string>{});
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    EXPECT_EQ(Access::WriterCount(Object()), 0u);

    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(300, &bResult), kDevice);
    EXPECT_TRUE(bResult);
    EXPECT_EQ(ShadowVolume(5, &bResult), u"\\\\?\\");
    EXPECT_TRUE(bResult);
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 0u);
        EXPECT_EQ(
            LastCall("BOOL CQXVssVista::GetShadowVolume(", {}),
            (std::vector<std::string>{"SysWOW64", "Shadow Copy Volume: \\\\?\\", "RETURNED 1"}));
    }

    // Exposing is the agent's business: the library has no shadow copy of its own.
    EXPECT_FALSE(m_pVss->Expose(u"X:\\"));
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 0x10000101u);
    }

    EXPECT_TRUE(m_pVss->Stop());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 0u);
        EXPECT_EQ(LastCall("CQXVssVista::Stop(", {}),
                  (std::vector<std::string>{"SYSWOW64", "RETURNED 1"}));
    }
    EXPECT_EQ(Access::WriterCount(Object()), 0u);
    EXPECT_FALSE(winsim::RedirectionDisabled());
    EXPECT_EQ(StateOf(), (State{false, false, false}));
    ExpectNothingOpen();
    runs = agent->Runs();
    EXPECT_TRUE(runs[0].stopReceived);
    EXPECT_TRUE(runs[0].ended);
}

INSTANTIATE_TEST_SUITE_P(Modes, HandShakeTest, ::testing::Values(1, 0, 7, -1));

// The agent is built against these exact objects: names, sizes, access and event kinds.
TEST_F(AgentExchangeTest, ObjectsAreMadeAsTheAgentExpectsThem) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    BOOL bResult = FALSE;
    ShadowVolume(260, &bResult);
    ASSERT_TRUE(m_pVss->Stop());

    std::vector<winsim::Call> mappings = winsim::CallsTo("CreateFileMappingW");
    ASSERT_EQ(mappings.size(), 1u);
    ASSERT_EQ(mappings[0].args.size(), 6u);
    EXPECT_EQ(mappings[0].args[1], "NULL");
    EXPECT_EQ(mappings[0].args[2], std::to_string(PAGE_READWRITE));
    EXPECT_EQ(mappings[0].args[3], "0");
    EXPECT_EQ(mappings[0].args[4], "16384");
    EXPECT_EQ(mappings[0].args[5], "VSS Shared x64");

    // Every view, the library's and the agent's: the whole block, 4 bytes short of the mapping.
    std::vector<winsim::Call> views = winsim::CallsTo("MapViewOfFile");
    EXPECT_EQ(views.size(), 5u);  // Start twice, the agent, GetShadowVolume, Stop
    for (const winsim::Call& view : views) {
        ASSERT_EQ(view.args.size(), 5u);
        EXPECT_EQ(view.args[1], std::to_string(FILE_MAP_ALL_ACCESS));
        EXPECT_EQ(view.args[2], "0");
        EXPECT_EQ(view.args[3], "0");
        EXPECT_EQ(view.args[4], "16380");
    }
    for (const winsim::Call& flush : winsim::CallsTo("FlushViewOfFile")) {
        ASSERT_EQ(flush.args.size(), 2u);
        EXPECT_EQ(flush.args[1], "16380");
    }
    EXPECT_EQ(winsim::CallsTo("FlushViewOfFile").size(), views.size());

    // Manual-reset events, created unsignalled and reset again at once.
    std::vector<winsim::Call> events = winsim::CallsTo("CreateEventW");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].args, (std::vector<std::string>{"NULL", "1", "0", "QXVssVistaDll event"}));
    EXPECT_EQ(events[1].args, (std::vector<std::string>{"NULL", "1", "0", "PALDRO event"}));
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

TEST_F(AgentExchangeTest, LongVolumeReachesTheAgentCutTo259) {
    auto agent = winsim::RegisterAgent();
    std::u16string strVolume(300, u'v');
    strVolume[258] = u'L';  // the last character that fits

    ASSERT_TRUE(m_pVss->Start(strVolume.c_str(), 1));

    std::vector<winsim::AgentRun> runs = agent->Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].volume, strVolume.substr(0, 259));
    EXPECT_TRUE(runs[0].volumeTerminated);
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

// ---- The name field --------------------------------------------------------------------------

TEST_F(AgentExchangeTest, NameWithoutTerminatorIsCutAtTheFieldsEnd) {
    winsim::AgentScript script;
    script.deviceName = std::u16string(kDevice);
    script.fillField = true;  // 4,088 characters and no terminator
    winsim::RegisterAgent(script);
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    std::u16string strField = kDevice;
    strField.resize(4088, u'x');
    struct Case {
        DWORD dwLen;
        std::u16string expected;
    } cases[] = {
        {6000, strField},                  // larger than the field: the field, terminated
        {4089, strField},                  // exactly the field and its terminator
        {4088, strField.substr(0, 4087)},  // one short
        {10, strField.substr(0, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwLen);
        // The host's buffer is one longer than it says, to see nothing lands past the NUL.
        std::vector<WCHAR> buffer(c.dwLen + 1, u'#');
        EXPECT_TRUE(m_pVss->GetShadowVolume(buffer.data(), c.dwLen));
        auto itNul = std::find(buffer.begin(), buffer.end(), u'\0');
        ASSERT_NE(itNul, buffer.end()) << "no terminator";
        EXPECT_EQ(std::u16string(buffer.begin(), itNul), c.expected);
        for (auto it = itNul + 1; it != buffer.end(); ++it) ASSERT_EQ(*it, u'#');
    }
}

TEST_F(AgentExchangeTest, HostBufferLargerThanTheFieldGetsTheWholeName) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(8192, &bResult), kDevice);
    EXPECT_TRUE(bResult);
}

TEST_F(AgentExchangeTest, ZeroLengthWritesNothing) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    WCHAR szBuffer[4] = {u'#', u'#', u'#', 0};
    EXPECT_TRUE(m_pVss->GetShadowVolume(szBuffer, 0));
    EXPECT_EQ(std::u16string(szBuffer), u"###");
    if constexpr (kTraced) {
        // Nothing was written, so nothing of the host's buffer is shown.
        EXPECT_EQ(LastCall("BOOL CQXVssVista::GetShadowVolume(", {}),
                  (std::vector<std::string>{"SysWOW64", "Shadow Copy Volume: ", "RETURNED 1"}));
    }
}

TEST_F(AgentExchangeTest, GetShadowVolumeWithoutAViewEmptiesTheBuffer) {
    winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    winsim::Force({"MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY});
    BOOL bResult = TRUE;
    EXPECT_EQ(ShadowVolume(260, &bResult), u"");
    EXPECT_FALSE(bResult);
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 2u);
        EXPECT_EQ(LastCall("BOOL CQXVssVista::GetShadowVolume(", {}),
                  (std::vector<std::string>{"SysWOW64", "No buffer mapped", "RETURNED 0"}));
    }
    // The exchange itself is untouched.
    EXPECT_EQ(StateOf(), (State{true, true, true}));
    EXPECT_EQ(ShadowVolume(260, &bResult), kDevice);
}

// ---- Start's failures -----------------------------------------------------------------------

struct FailureCase {
    const char* name;
    // Sets the machine up; gives back the agent's log when there is an agent.
    std::function<std::shared_ptr<winsim::AgentLog>()> arrange;
    DWORD code;                      // traced build
    std::vector<std::string> trace;  // Start's records after its entry, traced build
    bool mapping, events;            // what the object keeps open afterwards
    int agentWaits;  // an agent is left waiting for "PALDRO event": 1 yes, 0 no, -1 racing
    BOOL stopResult;
    DWORD stopCode;  // traced build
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
    {"Mapping",
     ForceThen({"CreateFileMappingW", 0, ERROR_ACCESS_DENIED}),
     ERROR_ACCESS_DENIED,
     {"SysWOW64", "CreateFileMapping", "ERROR : CreateFileMapping failed", "RETURNED 0"},
     false,
     false,
     false,
     FALSE,
     2},
    {"FirstView",
     ForceThen({"MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY}),
     ERROR_NOT_ENOUGH_MEMORY,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : MapViewOfFile failed",
      "RETURNED 0"},
     false,
     false,
     false,
     FALSE,
     2},
    {"DllEvent",
     ForceThen({"CreateEventW", 0, ERROR_ACCESS_DENIED}),
     ERROR_ACCESS_DENIED,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : CreateEvent failed", "RETURNED 0"},
     false,
     false,
     false,
     FALSE,
     2},
    {"AgentEvent",
     ForceThen({"CreateEventW", 0, ERROR_INVALID_HANDLE, 2}),
     ERROR_INVALID_HANDLE,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : CreateEvent failed", "RETURNED 0"},
     false,
     false,
     false,
     FALSE,
     2},
    {"AgentNotFound",
     NoAgent,
     ERROR_FILE_NOT_FOUND,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : Cannot launch PALDRO.exe - 2",
      "Error: 2", "RETURNED 0"},
     true,
     true,
     false,
     TRUE,
     0},
    {"ViewAfterSignal",
     [] {
         winsim::AgentScript script;
         // The library's next view is the one after the signal.
         script.beforeSignal = [] { winsim::Force({"MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY}); };
         return winsim::RegisterAgent(script);
     },
     ERROR_NOT_ENOUGH_MEMORY,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : MapViewOfFile failed",
      "RETURNED 0"},
     false,
     true,
     true,
     FALSE,
     2},
    {"AgentReportsFailure",
     [] {
         winsim::AgentScript script;
         script.returnCode = 0x80042306;  // the provider vetoed the snapshot
         script.deviceName.reset();
         return winsim::RegisterAgent(script);
     },
     0x80042306,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
      "Return code of PALDRO.exe /start: 2147754758", "Error: 2147754758", "RETURNED 0"},
     true,
     true,
     true,
     TRUE,
     0},
    {"AgentEndsWithoutSignalling",
     [] {
         winsim::AgentScript script;
         script.ending = winsim::AgentScript::Ending::ExitWithoutSignal;
         return winsim::RegisterAgent(script);
     },
     ERROR_PROCESS_ABORTED,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
      "ERROR : PALDRO.exe ended without signalling - 1067", "Error: 1067", "RETURNED 0"},
     true,
     true,
     false,
     TRUE,
     0},
    {"AgentEndsWithoutSignallingWithItsCode",
     [] {
         winsim::AgentScript script;
         script.ending = winsim::AgentScript::Ending::ExitWithoutSignal;
         script.exitCode = 42;
         return winsim::RegisterAgent(script);
     },
     42,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile",
      "ERROR : PALDRO.exe ended without signalling - 42", "Error: 42", "RETURNED 0"},
     true,
     true,
     false,
     TRUE,
     0},
    {"WaitFails",
     ForceThen({"WaitForMultipleObjects", static_cast<int64_t>(WAIT_FAILED), ERROR_INVALID_HANDLE}),
     ERROR_INVALID_HANDLE,
     {"SysWOW64", "CreateFileMapping", "MapViewOfFile", "ERROR : Waiting for PALDRO.exe failed - 6",
      "Error: 6", "RETURNED 0"},
     // Start did not wait, so the agent may not even have opened the objects yet.
     true,
     true,
     -1,
     TRUE,
     0},
};

class StartFailureTest : public AgentExchangeTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, FailsLeavesTheStateAndStopCleansUp) {
    const FailureCase& c = GetParam();
    std::shared_ptr<winsim::AgentLog> agent = c.arrange();

    EXPECT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_FALSE(winsim::RedirectionDisabled());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), c.code);
    }
    ExpectStartTrace(c.trace);
    EXPECT_EQ(StateOf(), (State{c.mapping, c.events, c.events}));
    if (agent && c.agentWaits >= 0) {
        std::vector<winsim::AgentRun> runs = agent->Runs();
        EXPECT_EQ(runs.size() == 1 && !runs[0].ended, c.agentWaits == 1);
    }

    // After a failed launch the traced build still reads the block (nothing was written);
    // the standalone build knows the agent never ran.
    if (c.code == ERROR_FILE_NOT_FOUND) {
        BOOL bResult = !kTraced;
        EXPECT_EQ(ShadowVolume(260, &bResult), kTraced ? u"" : std::u16string(260, u'#'));
        EXPECT_EQ(bResult, kTraced ? TRUE : FALSE);
    }

    EXPECT_EQ(m_pVss->Stop(), c.stopResult);
    EXPECT_FALSE(winsim::RedirectionDisabled());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), c.stopCode);
    }
    EXPECT_EQ(StateOf(), (State{false, false, false}));
    ExpectNothingOpen();
    // An agent left waiting is told to finish, mapping or not.
    if (agent && c.agentWaits == 1) {
        EXPECT_TRUE(agent->Runs()[0].stopReceived);
    }

    EXPECT_FALSE(m_pVss->Stop());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), 2u);
    }
    EXPECT_FALSE(winsim::RedirectionDisabled());
}

INSTANTIATE_TEST_SUITE_P(Steps, StartFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Stop ------------------------------------------------------------------------------------

TEST_F(AgentExchangeTest, StopWithoutAViewStillClosesEverything) {
    auto agent = winsim::RegisterAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

    winsim::Force({"MapViewOfFile", 0, ERROR_NOT_ENOUGH_MEMORY});
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_FALSE(winsim::RedirectionDisabled());
    if constexpr (kTraced) {
        EXPECT_EQ(Code(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(
            LastCall("CQXVssVista::Stop(", {"SYSWOW64", "ERROR : MapViewOfFile failed"}),
            (std::vector<std::string>{"SYSWOW64", "ERROR : MapViewOfFile failed", "RETURNED 0"}));
    }
    EXPECT_EQ(StateOf(), (State{false, false, false}));
    ExpectNothingOpen();
    EXPECT_TRUE(agent->Runs()[0].stopReceived);
}

// Stop with no exchange open, before any Start or after a Stop: nothing to end, and the two
// builds differ in what they ask first.
TEST_F(AgentExchangeTest, StopWithNoExchangeFindsNothing) {
    struct Case {
        const char* pszName;
        bool bStartAndStopFirst;
    } const cases[] = {{"BeforeStart", false}, {"AfterStop", true}};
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
        winsim::WaitForProcesses();  // an agent told to finish closes its own handles
        EXPECT_EQ(winsim::OpenHandles(), m_nBaseHandles);
    }
}

// ---- Start twice -----------------------------------------------------------------------------

TEST_F(AgentExchangeTest, SecondStartEndsTheFirstExchange) {
    winsim::AgentScript script;
    script.stopWaitMs = 2000;
    auto agent = winsim::RegisterAgent(script);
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
        EXPECT_EQ(runs[1].volume, u"D:\\");
        EXPECT_EQ(runs[1].backupMode, 2);
    } else {
        // Still started: nothing happens.
        EXPECT_TRUE(winsim::CallsTo("CreateProcessW").empty());
        EXPECT_EQ(agent->Runs().size(), 1u);
    }

    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingOpen();
    winsim::WaitForProcesses();
    EXPECT_TRUE(agent->Runs().back().stopReceived);
    // The first agent was told to finish too, although its event was made and reset anew.
    if constexpr (kTraced) {
        EXPECT_TRUE(agent->Runs().front().stopReceived);
    }
}

}  // namespace
