// winsim's PALDRO.exe: a scriptable 64-bit agent for the WOW64 exchange. It talks to the library
// only through the platform, as the real one does: it opens "VSS Shared x64",
// "QXVssVistaDll event" and "PALDRO event" by name, reads the request from the block at its
// agreed offsets, writes its answer and signals.
//
//     auto agent = std::make_shared<winsim::AgentLog>();
//     winsim::RegisterProgram(u"PALDRO.exe", winsim::MakeAgent({}, agent));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <winsim/control.h>

namespace winsim {

// Offsets of the block as the agent was built against them, in bytes.
inline constexpr size_t kAgentModeOffset = 0;
inline constexpr size_t kAgentVolumeOffset = 4;
inline constexpr size_t kAgentVolumeChars = 260;
inline constexpr size_t kAgentFinishOffset = 524;     // what to do on "PALDRO event"
inline constexpr size_t kAgentRequesterOffset = 528;  // the process id of the library's host
inline constexpr size_t kAgentReturnCodeOffset = 8200;
inline constexpr size_t kAgentDeviceOffset = 8204;
inline constexpr size_t kAgentDeviceChars = 4088;
inline constexpr size_t kAgentViewBytes = 16380;
inline constexpr size_t kAgentMappingBytes = 16384;

struct AgentScript {
    enum class Ending {
        Signal,             // writes its answer, signals, then waits for "PALDRO event"
        ExitWithoutSignal,  // reads the request and ends with exitCode, writing nothing
    };
    Ending ending = Ending::Signal;
    uint32_t returnCode = 0;  // written at dwReturnCode; nonzero: the agent reports a failure
    // Written at szShadowVolume with its terminator; nullopt: the field is left as it is.
    std::optional<std::u16string> deviceName =
        u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
    // The device name is deviceName followed by the volume the agent read, so that an answer
    // shows which request it belongs to.
    bool deviceFromVolume = false;
    // The name fills the whole field, padded with 'x' and cut at its end, with no terminator;
    // the 4 bytes after the view (the end of the mapping) get "yy", so a reader that runs past
    // the field finds more text rather than a lucky zero.
    bool fillField = false;
    DWORD exitCode = 0;
    // How long the agent waits for "PALDRO event" before it gives up and ends.
    DWORD stopWaitMs = 10000;
    // How long it goes on holding the named objects after "PALDRO event" (completing a backup
    // takes its time), before it ends.
    DWORD holdAfterStopMs = 0;
    // Runs on the agent's thread after its answer is written and before it signals: the place
    // to force a failure of the library's next call.
    std::function<void()> beforeSignal;
};

// What one run of the agent saw and did.
struct AgentRun {
    ProcessLaunch launch;
    bool opened = false;  // the mapping and both events opened, the view mapped
    DWORD openError = 0;  // last-error of the first of those that failed
    int32_t backupMode = 0;
    std::u16string volume;          // szVolume up to its terminator, never past the field
    bool volumeTerminated = false;  // a terminator within the field
    bool signalled = false;         // it signalled "QXVssVistaDll event"
    bool stopReceived = false;      // "PALDRO event" came within stopWaitMs
    uint32_t finishWord = 0;        // what the block said to do when it came
    uint32_t requesterId = 0;       // the process id the library wrote into the request
    bool ended = false;             // the agent's function has returned
};

// Shared between a test and its agents; every member is safe to call from any thread.
class WINSIM_API AgentLog {
public:
    std::vector<AgentRun> Runs() const;

    // Used by the agent.
    size_t Begin(const ProcessLaunch& launch);
    void Update(size_t index, const std::function<void(AgentRun&)>& change);

private:
    mutable std::mutex m_Mutex;
    std::vector<AgentRun> m_Runs;
};

// The agent as a program for RegisterProgram.
WINSIM_API ProcessFunction MakeAgent(AgentScript script, std::shared_ptr<AgentLog> log);

// Registers MakeAgent(script, log) as "PALDRO.exe" and gives the log back.
WINSIM_API std::shared_ptr<AgentLog> RegisterAgent(AgentScript script = {},
                                                   bool inNativeSystemDir = true);

}  // namespace winsim
