// The simulated PALDRO.exe. It goes through the platform's public calls only, so the library's
// side of the exchange is seen exactly as a separate process would see it.
#include <winsim/agent.h>

#include <cstring>

namespace winsim {

std::vector<AgentRun> AgentLog::Runs() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Runs;
}

size_t AgentLog::Begin(const ProcessLaunch& launch) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    AgentRun run;
    run.launch = launch;
    m_Runs.push_back(run);
    return m_Runs.size() - 1;
}

void AgentLog::Update(size_t index, const std::function<void(AgentRun&)>& change) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    change(m_Runs.at(index));
}

namespace {

// Closes whatever it holds when the agent ends, on every way out.
struct AgentHandles {
    HANDLE hMapping = NULL;
    HANDLE hDllEvent = NULL;
    HANDLE hAgentEvent = NULL;
    BYTE* pView = NULL;

    ~AgentHandles() {
        if (pView != NULL) UnmapViewOfFile(pView);
        if (hAgentEvent != NULL) CloseHandle(hAgentEvent);
        if (hDllEvent != NULL) CloseHandle(hDllEvent);
        if (hMapping != NULL) CloseHandle(hMapping);
    }
};

DWORD RunAgent(const AgentScript& script, AgentLog& log, const ProcessLaunch& launch) {
    size_t index = log.Begin(launch);
    AgentHandles h;

    h.hMapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"VSS Shared x64");
    if (h.hMapping != NULL)
        h.pView = static_cast<BYTE*>(
            MapViewOfFile(h.hMapping, FILE_MAP_ALL_ACCESS, 0, 0,
                          script.fillField ? kAgentMappingBytes : kAgentViewBytes));
    // Each open is tried only if the one before it succeeded, so a failure leaves every later
    // handle NULL and only hAgentEvent needs testing below.
    if (h.pView != NULL) h.hDllEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"QXVssVistaDll event");
    if (h.hDllEvent != NULL) h.hAgentEvent = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PALDRO event");
    // Whatever call failed last in the chain set the error read here. A zero error is reported as
    // ERROR_FILE_NOT_FOUND, so this path never ends with exit code 0.
    if (h.hAgentEvent == NULL) {
        DWORD dwError = GetLastError();
        log.Update(index, [&](AgentRun& run) {
            run.openError = dwError;
            run.ended = true;
        });
        return dwError != 0 ? dwError : ERROR_FILE_NOT_FOUND;
    }

    // The request, read the way the agent was built to read it.
    int32_t nMode = 0;
    std::memcpy(&nMode, h.pView + kAgentModeOffset, sizeof(nMode));
    std::u16string strVolume;
    bool bTerminated = false;
    // At most kAgentVolumeChars characters are read. If no zero character appears in the field,
    // bTerminated stays false and strVolume holds the whole field.
    for (size_t i = 0; i < kAgentVolumeChars; ++i) {
        char16_t ch = 0;
        std::memcpy(&ch, h.pView + kAgentVolumeOffset + 2 * i, sizeof(ch));
        if (ch == 0) {
            bTerminated = true;
            break;
        }
        strVolume.push_back(ch);
    }
    uint32_t uRequester = 0;
    std::memcpy(&uRequester, h.pView + kAgentRequesterOffset, sizeof(uRequester));
    log.Update(index, [&](AgentRun& run) {
        run.opened = true;
        run.backupMode = nMode;
        run.volume = strVolume;
        run.volumeTerminated = bTerminated;
        run.requesterId = uRequester;
    });

    // Ends after reading the request but before writing any reply or setting the library's event,
    // so the library sees the process end with no signal.
    if (script.ending == AgentScript::Ending::ExitWithoutSignal) {
        log.Update(index, [](AgentRun& run) { run.ended = true; });
        return script.exitCode;
    }

    std::memcpy(h.pView + kAgentReturnCodeOffset, &script.returnCode, sizeof(script.returnCode));
    if (script.deviceName) {
        std::u16string strName = *script.deviceName;
        if (script.deviceFromVolume) strName += strVolume;
        // With fillField the name is padded or cut to exactly kAgentDeviceChars with no
        // terminator, and two 'y' characters go at kAgentViewBytes; this is why the view was
        // mapped at kAgentMappingBytes in that case. Otherwise a 40-character name is cut to
        // kAgentDeviceChars - 1 characters plus a zero.
        if (script.fillField)
            strName.resize(kAgentDeviceChars, u'x');
        else
            strName = strName.substr(0, kAgentDeviceChars - 1) + u'\0';
        std::memcpy(h.pView + kAgentDeviceOffset, strName.data(), 2 * strName.size());
        if (script.fillField) std::memcpy(h.pView + kAgentViewBytes, u"yy", 4);
    }
    // The reply is flushed and the view closed before the library is woken, so the library reads
    // the reply from its own view.
    FlushViewOfFile(h.pView, kAgentViewBytes);
    UnmapViewOfFile(h.pView);
    // Cleared so that AgentHandles does not unmap this view a second time.
    h.pView = NULL;

    // Runs after the reply is in the mapping but before the library's wait can end.
    if (script.beforeSignal) script.beforeSignal();
    // Recorded before the signal: once the library's Start returns, the test may look.
    log.Update(index, [](AgentRun& run) { run.signalled = true; });
    SetEvent(h.hDllEvent);

    // stopWaitMs bounds the wait. A timeout or a failed wait leaves bStop false and finishWord 0.
    bool bStop = WaitForSingleObject(h.hAgentEvent, script.stopWaitMs) == WAIT_OBJECT_0;
    uint32_t uFinish = 0;
    if (bStop) {
        // The word was written before the event was set; a new view reads it.
        h.pView = static_cast<BYTE*>(
            MapViewOfFile(h.hMapping, FILE_MAP_ALL_ACCESS, 0, 0, kAgentViewBytes));
        // If the second mapping fails, stopReceived is still true but finishWord stays 0.
        if (h.pView != NULL) std::memcpy(&uFinish, h.pView + kAgentFinishOffset, sizeof(uFinish));
    }
    log.Update(index, [&](AgentRun& run) {
        run.stopReceived = bStop;
        run.finishWord = uFinish;
    });
    // Keeps the process alive after a stop was received, so the library's wait for the process to
    // end has to last this long.
    if (bStop && script.holdAfterStopMs != 0) Sleep(script.holdAfterStopMs);
    log.Update(index, [](AgentRun& run) { run.ended = true; });
    return script.exitCode;
}

}  // namespace

// The script is copied into the closure, so every launch runs the same script. Each launch appends
// its own run to the one shared log.
ProcessFunction MakeAgent(AgentScript script, std::shared_ptr<AgentLog> log) {
    return [script, log](const ProcessLaunch& launch) { return RunAgent(script, *log, launch); };
}

// The returned log lets the test read the runs of any later launch of PALDRO.exe.
std::shared_ptr<AgentLog> RegisterAgent(AgentScript script, bool inNativeSystemDir) {
    auto log = std::make_shared<AgentLog>();
    RegisterProgram(u"PALDRO.exe", MakeAgent(std::move(script), log), inNativeSystemDir);
    return log;
}

}  // namespace winsim
