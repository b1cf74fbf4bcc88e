// The library's WOW64 path with the real agent: a 32-bit host on the simulated 64-bit Windows
// calls Start, GetShadowVolume and Stop, the library starts PALDRO.exe, and the agent's own code
// (libPaldro, the library's sources compiled as the agent) drives the scripted VSS. Seen from
// the host (results, outcome codes), from VSS (the calls it received) and from the machine (what
// is still held once everybody has finished).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StepFailures.h"
#include "VssObjectTest.h"
#include "agent/AgentCodes.h"
#include "agent/SimulatedAgent.h"
#include "bridge/SharedBlock.h"

namespace {

const std::u16string kDevice = u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

// The exit codes of the agents that ran, in order.
class AgentExits {
public:
    void Add(DWORD dwCode) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Codes.push_back(dwCode);
    }
    std::vector<DWORD> Codes() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Codes;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<DWORD> m_Codes;
};

// How often the agent (any thread but the host's) signalled "QXVssVistaDll event": it answered.
size_t AgentAnswers() {
    size_t n = 0;
    for (const winsim::Call& call : winsim::CallsTo("SetEvent"))
        n += call.thread != std::this_thread::get_id() ? 1 : 0;
    return n;
}

// Runs f on a view of the whole block "VSS Shared x64" (while somebody holds it).
void WithBlock(const std::function<void(SHARED_BLOCK&)>& f) {
    HANDLE hMapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"VSS Shared x64");
    ASSERT_NE(hMapping, nullptr);
    auto* pBlock = static_cast<SHARED_BLOCK*>(
        MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, QX_SHARED_VIEW_SIZE));
    ASSERT_NE(pBlock, nullptr);
    f(*pBlock);
    UnmapViewOfFile(pBlock);
    CloseHandle(hMapping);
}

const char16_t kOtherUser[] = u"S-1-5-21-3623811015-3361044348-30300820-1099";

// A host under WOW64 (no trace log) and one object.
class AgentTest : public VssObjectTest {
protected:
    AgentTest() : VssObjectTest({.bWow64 = true, .bLog = false}) {}

    // The real agent as "PALDRO.exe" on a 64-bit machine whose host runs under WOW64, its exit
    // codes recorded; pfnBefore runs in the agent's process before the agent does.
    void InstallAgent(std::function<void()> pfnBefore = {}) {
        winsim::ProcessFunction program = qxagent::SimulatedProgram();
        std::shared_ptr<AgentExits> exits = m_Exits;
        winsim::RegisterProgram(u"PALDRO.exe",
                                [program, exits, pfnBefore](const winsim::ProcessLaunch& launch) {
                                    if (pfnBefore) pfnBefore();
                                    DWORD dwCode = program(launch);
                                    exits->Add(dwCode);
                                    return dwCode;
                                });
    }

    std::shared_ptr<AgentExits> m_Exits = std::make_shared<AgentExits>();
};

// ---- A whole backup through the agent ----------------------------------------------------------

struct ModeCase {
    int iMode = 1;
    VSS_BACKUP_TYPE type = VSS_BT_FULL;  // what SetBackupState receives
};

class FullCycleTest : public AgentTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FullCycleTest, AgentTakesHoldsAndCompletesTheShadowCopy) {
    const ModeCase& c = GetParam();
    // The way the sample host sets the machine up.
    qxagent::InstallOnSimulatedMachine();

    ASSERT_TRUE(m_pVss->Start(u"C:\\", c.iMode));
    EXPECT_TRACED_CODE(0);
    // The agent runs as a native 64-bit process, started by the host.
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, u"PALDRO.exe /start");
    EXPECT_EQ(launches[0].parentProcessId, winsim::HostProcessId());

    // What VSS received from the agent: the native sequence with the mode's type, every
    // component added, and the snapshot held, not yet completed.
    std::vector<std::string> calls = BackupCalls();
    std::vector<winsim::Call> states = winsim::CallsTo("IVssBackupComponents::SetBackupState");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].args,
              (std::vector<std::string>{"true", "true", std::to_string(c.type), "false"}));
    std::vector<winsim::Call> volumes = winsim::CallsTo("IVssBackupComponents::AddToSnapshotSet");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].args[0], "C:\\");
    EXPECT_EQ(CountOf(calls, "AddComponent"), 6u);
    EXPECT_EQ(CountOf(calls, "DoSnapshotSet"), 1u);
    EXPECT_EQ(CountOf(calls, "BackupComplete"), 0u);
    EXPECT_EQ(winsim::LiveComObjects(), 1) << "the agent holds the backup components";

    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(MAX_PATH, &bResult), kDevice);
    EXPECT_TRUE(bResult);

    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
    calls = BackupCalls();
    EXPECT_EQ(CountOf(calls, "SetBackupSucceeded"), 6u);
    EXPECT_EQ(CountOf(calls, "BackupComplete"), 1u);
    EXPECT_EQ(CountOf(calls, "AbortBackup"), 0u);
    // The agent balanced its COM initialisation and released what VSS handed out.
    EXPECT_EQ(winsim::CallsTo("CoInitializeEx").size(), 1u);
    EXPECT_EQ(winsim::CallsTo("VssFreeSnapshotPropertiesInternal").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, FullCycleTest,
                         ::testing::Values(ModeCase{.iMode = 1, .type = VSS_BT_FULL},
                                           ModeCase{.iMode = 2, .type = VSS_BT_INCREMENTAL},
                                           ModeCase{.iMode = 3, .type = VSS_BT_DIFFERENTIAL},
                                           ModeCase{.iMode = -1, .type = VSS_BT_FULL},
                                           ModeCase{.iMode = 7, .type = VSS_BT_FULL}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return "Mode" + std::to_string(info.index);
                         });

// A host running as LocalSystem (a service) owns the block as LocalSystem: the agent serves it.
TEST_F(AgentTest, AHostRunningAsLocalSystemIsServed) {
    winsim::SetHostUser(u"S-1-5-18");
    InstallAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    BOOL bResult = FALSE;
    EXPECT_EQ(ShadowVolume(MAX_PATH, &bResult), kDevice);
    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
    EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{0});
}

// ---- A step of the snapshot fails in the agent ------------------------------------------------

// The native Start's steps failing in the agent (the same table): the host reads the code the
// native Start records.
class StepFailureTest : public AgentTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailureTest, TheStepsCodeReachesTheHostAndNothingIsHeld) {
    const StepFailure& c = GetParam();
    InstallAgent();
    ArrangeFailure(c);

    EXPECT_FALSE(m_pVss->Start(u"C:\\", c.iMode));
    EXPECT_TRACED_CODE(c.dwCode);
    for (const winsim::Call& call : CallsTo("IVssBackupComponents::SetBackupState"))
        EXPECT_EQ(call.args.at(2), std::to_string(c.iMode));
    // The agent answered (it did not just end) and ended with the same code, without waiting.
    EXPECT_EQ(AgentAnswers(), 1u);
    winsim::WaitForProcesses();
    EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{c.dwCode});

    std::vector<std::string> calls = BackupCalls();
    EXPECT_EQ(CountOf(calls, "AbortBackup"), c.bSetStarted ? 1u : 0u);
    EXPECT_EQ(CountOf(calls, "BackupComplete"), 0u);

    // The failed Start closed its side at once: nothing is left for Stop.
    ExpectNothingHeld();
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_TRACED_CODE(QX_NO_SHARED_MEMORY);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepFailureTest, ::testing::ValuesIn(StepFailures()),
                         StepFailureName);

// An answer that cannot be written is not signalled: the library would take whatever the block
// holds (0 in a new mapping) for success. The agent ends with the system's code instead, which
// the library reports from the agent's end, and gives the snapshot up.
TEST_F(AgentTest, AnAnswerThatCannotBeWrittenIsNotSignalled) {
    InstallAgent();
    // The library's view for the request, the agent's for reading it, then the one to answer.
    winsim::Force(
        {.call = "MapViewOfFile", .result = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY, .nth = 3});

    EXPECT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRACED_CODE(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(AgentAnswers(), 0u);
    winsim::WaitForProcesses();
    EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{ERROR_NOT_ENOUGH_MEMORY});
    std::vector<std::string> calls = BackupCalls();
    EXPECT_EQ(CountOf(calls, "DoSnapshotSet"), 1u);
    EXPECT_EQ(CountOf(calls, "AbortBackup"), 1u);
    EXPECT_EQ(CountOf(calls, "BackupComplete"), 0u);

    m_pVss->Stop();
    ExpectNothingHeld();
}

// ---- The host ends before Stop ------------------------------------------------------------------

TEST_F(AgentTest, HostEndingBeforeStopMakesTheAgentAbort) {
    InstallAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_EQ(winsim::LiveComObjects(), 1);

    winsim::EndHostProcess();
    winsim::WaitForProcesses();
    EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{QX_AGENT_STARTER_ENDED});
    // Aborted, then released: the shadow copy is gone without being completed.
    std::vector<std::string> calls = BackupCalls();
    ASSERT_EQ(CountOf(calls, "AbortBackup"), 1u);
    EXPECT_EQ(calls.back(), "AbortBackup");
    EXPECT_EQ(CountOf(calls, "SetBackupSucceeded"), 0u);
    EXPECT_EQ(CountOf(calls, "BackupComplete"), 0u);
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    // The agent let go of its handles; only the (ended) host's are left.
    for (const char16_t* pszName : kExchangeNames)
        EXPECT_EQ(winsim::OpenHandlesNamed(pszName), 1) << winsim::Narrow(pszName);

    // Its snapshot went with it: nothing is completed, and Stop says so with the agent's code.
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_TRACED_CODE(QX_AGENT_STARTER_ENDED);
    ExpectNothingHeld();
}

// ---- Finishing is the library's word ------------------------------------------------------------

// A traced Start repeated before Stop gives the first snapshot up: its agent aborts the backup
// and completes nothing, and the second snapshot is completed by Stop. The standalone build
// keeps the first snapshot and starts no second agent.
TEST_F(AgentTest, RepeatedStartAbortsTheFirstSnapshot) {
    InstallAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    if constexpr (kTraced) {
        // The first agent has aborted by the time the second exchange could open its objects.
        std::vector<std::string> calls = BackupCalls();
        EXPECT_EQ(CountOf(calls, "AbortBackup"), 1u);
        EXPECT_EQ(CountOf(calls, "SetBackupSucceeded"), 0u);
        EXPECT_EQ(CountOf(calls, "BackupComplete"), 0u);
        EXPECT_EQ(CountOf(calls, "DoSnapshotSet"), 2u);
    } else {
        EXPECT_EQ(winsim::Launches().size(), 1u);
    }

    EXPECT_TRUE(m_pVss->Stop());
    ExpectNothingHeld();
    std::vector<std::string> calls = BackupCalls();
    EXPECT_EQ(CountOf(calls, "BackupComplete"), 1u);
    EXPECT_EQ(CountOf(calls, "AbortBackup"), kTraced ? 1u : 0u);
    if constexpr (kTraced) {
        EXPECT_EQ(m_Exits->Codes(), (std::vector<DWORD>{QX_AGENT_GIVEN_UP, 0}));
    } else {
        EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{0});
    }
}

// Only the word "complete" completes: a word the agent does not know, or none, aborts.
TEST_F(AgentTest, AnyWordButCompleteAborts) {
    for (DWORD dwWord : {DWORD(QX_FINISH_NONE), DWORD(0x12345678), DWORD(QX_FINISH_ABORT)}) {
        SCOPED_TRACE(dwWord);
        RenewObject();
        m_Exits = std::make_shared<AgentExits>();
        InstallAgent();
        ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));

        // Somebody with the host's rights writes the word and signals, instead of Stop.
        WithBlock([&](SHARED_BLOCK& block) { block.dwFinish = dwWord; });
        HANDLE hEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PALDRO event");
        ASSERT_NE(hEvent, nullptr);
        SetEvent(hEvent);
        CloseHandle(hEvent);
        winsim::WaitForProcesses();

        EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{QX_AGENT_GIVEN_UP});
        std::vector<std::string> calls = BackupCalls();
        EXPECT_EQ(CountOf(calls, "AbortBackup"), 1u);
        EXPECT_EQ(CountOf(calls, "SetBackupSucceeded"), 0u);
        EXPECT_EQ(CountOf(calls, "BackupComplete"), 0u);
        // The host's Stop finds the agent gone: no backup was completed.
        EXPECT_FALSE(m_pVss->Stop());
        ExpectNothingHeld();
    }
}

// ---- The agent's end is the snapshot's end ---------------------------------------------------

// An agent killed once it has answered takes the shadow copy with it: the host is told so by
// GetShadowVolume and Stop, with the agent's exit code, instead of a name of nothing.
TEST_F(AgentTest, AnAgentKilledAfterAnsweringFailsGetShadowVolumeAndStop) {
    InstallAgent();
    ASSERT_TRUE(m_pVss->Start(u"C:\\", 1));
    std::vector<winsim::ProcessLaunch> launches = winsim::Launches();
    ASSERT_EQ(launches.size(), 1u);
    HANDLE hAgent = OpenProcess(PROCESS_TERMINATE, FALSE, launches[0].processId);
    ASSERT_NE(hAgent, nullptr);
    ASSERT_TRUE(TerminateProcess(hAgent, 9));
    CloseHandle(hAgent);

    BOOL bResult = TRUE;
    EXPECT_EQ(ShadowVolume(MAX_PATH, &bResult), u"");
    EXPECT_FALSE(bResult);
    EXPECT_TRACED_CODE(9);
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_TRACED_CODE(9);
    ExpectNothingHeld();
    EXPECT_EQ(CountOf(BackupCalls(), "BackupComplete"), 0u);
}

// ---- The agent refuses before it touches VSS -------------------------------------------------

struct Refusal {
    const char* name = "";
    std::function<void()> inAgent = {};  // runs in the agent's process before the agent
    std::function<void()> arrange = {};  // runs before Start
    DWORD code = 0;
    bool answered = true;  // a block the agent cannot trust is not written into
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Overwrites szVolume with 260 characters and no terminator, and puts a terminated name right
// behind the field, where a reader that ran on would find it.
void UnterminatedVolume() {
    HANDLE hMapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"VSS Shared x64");
    auto* pBlock =
        static_cast<SHARED_BLOCK*>(MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 16380));
    for (WCHAR& ch : pBlock->szVolume) ch = u'v';
    std::memcpy(pBlock->reserved, u"D:\\", sizeof(u"D:\\"));
    UnmapViewOfFile(pBlock);
    CloseHandle(hMapping);
}

const Refusal kRefusals[] = {
    {.name = "UnterminatedVolume", .inAgent = UnterminatedVolume, .code = ERROR_INVALID_NAME},
    {.name = "StarterEndedBeforeTheAgentLooked",
     .inAgent = [] { winsim::EndHostProcess(); },
     .code = QX_AGENT_NO_STARTER},
    // The id now names a newer, unrelated process: it is not taken for the starter.
    {.name = "StartersIdHandedToAnotherProcess",
     .inAgent = [] { winsim::EndHostProcess(1, true); },
     .code = QX_AGENT_NO_STARTER},
    {.name = "NoProcessList",
     .arrange =
         [] {
             winsim::Force({.call = "CreateToolhelp32Snapshot",
                            .result = -1,
                            .lastError = ERROR_ACCESS_DENIED});
         },
     .code = QX_AGENT_NO_STARTER},
    {.name = "StarterCannotBeOpened",
     .arrange =
         [] {
             winsim::Force({.call = "OpenProcess", .result = 0, .lastError = ERROR_ACCESS_DENIED});
         },
     .code = QX_AGENT_NO_STARTER},
    // The block was made by another user than the one that started the agent (the host's user
    // is another by the time the agent looks).
    {.name = "BlockOfAnotherUser",
     .inAgent = [] { winsim::SetHostUser(kOtherUser, false); },
     .code = QX_AGENT_UNTRUSTED_BLOCK,
     .answered = false},
    // The request was written for another process than the agent's starter.
    {.name = "RequestOfAnotherProcess",
     .inAgent = [] { WithBlock([](SHARED_BLOCK& block) { block.dwRequesterId += 4; }); },
     .code = QX_AGENT_UNTRUSTED_BLOCK,
     .answered = false},
    // Whose block it is cannot be told: it is not trusted.
    {.name = "OwnerUnknown",
     .arrange = [] { winsim::Force({.call = "GetSecurityInfo", .result = ERROR_ACCESS_DENIED}); },
     .code = QX_AGENT_UNTRUSTED_BLOCK,
     .answered = false},
};

class RefusalTest : public AgentTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, AnswersWithItsCodeAndTouchesNoVss) {
    const Refusal& c = GetParam();
    InstallAgent(c.inAgent);
    if (c.arrange) c.arrange();

    EXPECT_FALSE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRACED_CODE(c.code);
    EXPECT_EQ(AgentAnswers(), c.answered ? 1u : 0u);
    winsim::WaitForProcesses();
    EXPECT_EQ(m_Exits->Codes(), std::vector<DWORD>{c.code});
    EXPECT_TRUE(winsim::CallsTo("CoInitializeEx").empty());
    EXPECT_TRUE(winsim::CallsTo("CreateVssBackupComponentsInternal").empty());
    // The host's buffer gets no name from a refused request.
    BOOL bResult = TRUE;
    ShadowVolume(MAX_PATH, &bResult);
    EXPECT_FALSE(bResult);

    EXPECT_FALSE(m_pVss->Stop());
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

// ---- Bad starts: no request to serve ----------------------------------------------------------

struct BadStart {
    const char* name = "";
    const char16_t* commandLine = u"";
    int objects = 0;  // how many of the mapping, "QXVssVistaDll event", "PALDRO event" exist
    DWORD exitCode = 0;
    bool usage = false;  // the usage is printed and nothing is opened
};

void PrintTo(const BadStart& c, std::ostream* os) { *os << c.name; }

const BadStart kBadStarts[] = {
    {.name = "NoArgument",
     .commandLine = u"PALDRO.exe",
     .objects = 3,
     .exitCode = QX_AGENT_USAGE,
     .usage = true},
    {.name = "Question",
     .commandLine = u"PALDRO.exe /?",
     .objects = 3,
     .exitCode = QX_AGENT_USAGE,
     .usage = true},
    {.name = "Unknown",
     .commandLine = u"PALDRO.exe /stop",
     .objects = 3,
     .exitCode = QX_AGENT_USAGE,
     .usage = true},
    {.name = "ExtraArgument",
     .commandLine = u"PALDRO.exe /start now",
     .objects = 3,
     .exitCode = QX_AGENT_USAGE,
     .usage = true},
    {.name = "ByHandNothingThere",
     .commandLine = u"PALDRO.exe /start",
     .objects = 0,
     .exitCode = ERROR_FILE_NOT_FOUND},
    {.name = "ByHandUpperCase",
     .commandLine = u"PALDRO.exe /START",
     .objects = 0,
     .exitCode = ERROR_FILE_NOT_FOUND},
    {.name = "OnlyTheMapping",
     .commandLine = u"PALDRO.exe /start",
     .objects = 1,
     .exitCode = ERROR_FILE_NOT_FOUND},
    {.name = "NoPaldroEvent",
     .commandLine = u"PALDRO.exe /start",
     .objects = 2,
     .exitCode = ERROR_FILE_NOT_FOUND},
};

class BadStartTest : public AgentTest, public ::testing::WithParamInterface<BadStart> {};

TEST_P(BadStartTest, EndsAtOnceTouchingNothing) {
    const BadStart& c = GetParam();
    InstallAgent();
    // Started by hand, from a 64-bit process: nothing hides the native system directory.
    winsim::SetWow64(false);
    std::vector<HANDLE> objects;
    if (c.objects >= 1)
        objects.push_back(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                             16384, u"VSS Shared x64"));
    if (c.objects >= 2)
        objects.push_back(CreateEventW(nullptr, TRUE, FALSE, u"QXVssVistaDll event"));
    if (c.objects >= 3) objects.push_back(CreateEventW(nullptr, TRUE, FALSE, u"PALDRO event"));
    winsim::ClearCalls();

    testing::internal::CaptureStdout();
    std::u16string strLine = c.commandLine;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    BOOL bStarted = CreateProcessW(nullptr, strLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info);
    if (!bStarted) testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bStarted);
    // It does not wait for anybody: its process ends on its own.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD dwExit = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &dwExit));
    EXPECT_EQ(dwExit, c.exitCode);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    winsim::WaitForProcesses();
    std::string strOutput = testing::internal::GetCapturedStdout();

    EXPECT_EQ(strOutput.find("Usage: PALDRO.exe /start") != std::string::npos, c.usage)
        << strOutput;
    EXPECT_EQ(winsim::CallsTo("OpenFileMappingW").empty(), c.usage);
    EXPECT_TRUE(winsim::CallsTo("SetEvent").empty());
    EXPECT_TRUE(winsim::CallsTo("CoInitializeEx").empty());
    for (HANDLE h : objects) CloseHandle(h);
    ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStartTest, ::testing::ValuesIn(kBadStarts),
                         [](const ::testing::TestParamInfo<BadStart>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
