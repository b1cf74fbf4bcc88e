// CQXAgentExchange: the library's side of one exchange with the 64-bit agent PALDRO.exe. It owns
// what the exchange is made of (the mapping "VSS Shared x64", the events "QXVssVistaDll event"
// and "PALDRO event", the agent's process) from the moment its own create made them until the
// exchange ends, and ends it on every way out: a snapshot nobody will complete is given up.
#pragma once

#include "QXConfig.h"
#include "QXOwners.h"
#include "SharedBlock.h"

QX_LIB_BEGIN

class CQXAgentExchange {
public:
    // How long Open waits while another exchange holds the names before it gives up: the agent
    // of a backup that just ended still holds them while it completes (BackupComplete lets each
    // writer act on the finished backup, which takes seconds, rarely tens of seconds).
    static constexpr DWORD kBusyWaitMs = 60000;
    static constexpr DWORD kBusyRetryMs = 20;

    CQXAgentExchange() = default;
    CQXAgentExchange(const CQXAgentExchange&) = delete;
    CQXAgentExchange& operator=(const CQXAgentExchange&) = delete;
    // An exchange still open when its owner goes is given up: its agent aborts the backup.
    ~CQXAgentExchange() { GiveUp(); }

    // Any of the exchange's objects is held.
    bool IsOpen() const {
        return m_hMapping.is_valid() || m_hDllEvent.is_valid() || m_hAgentEvent.is_valid() ||
               m_hProcess.is_valid();
    }
    // The address of the block while a step has it mapped, null between steps.
    LPVOID View() const { return m_View.get(); }

    // ---- Start's steps, in order. Each answers 0 or the system error code of what failed.
    // Makes the mapping with the request and both events, as this exchange's own: a name that
    // already exists belongs to another exchange (another host, an agent still completing) or
    // to a squatter, and nothing of it is touched; Open tries again until kBusyWaitMs have
    // passed, then answers ERROR_BUSY. The objects admit only LocalSystem, the Administrators
    // and this process's user.
    DWORD Open(int iBackupMode, LPCWSTR pszVolume);
    // Starts PALDRO.exe /start from the folder of the library's own module, or else from the
    // native system directory (the caller has switched redirection off); never from anywhere
    // the platform's search would look besides. ERROR_FILE_NOT_FOUND when it is in neither.
    DWORD Launch(LPCWSTR pszCurrentDirectory);
    // Waits for the agent's signal or its end. 0 once it signalled; the agent's exit code
    // (QX_AGENT_ENDED for 0) when it ended without signalling.
    DWORD AwaitAnswer();
    // Reads the agent's return code out of the block.
    DWORD ReadReturnCode(DWORD& dwReturnCode);

    // ---- While the agent holds the snapshot.
    // Copies the device name into a buffer of cchDevice characters; dwResult is
    // QXReadAgentDevice's answer. FALSE when the block cannot be mapped.
    BOOL ReadDevice(WCHAR* pszDevice, DWORD cchDevice, DWORD& dwResult);
    // 0 while the agent runs. Once it has ended, its exit code (QX_AGENT_ENDED for 0), and the
    // wait's error code when that cannot be told: the snapshot exists only while its agent runs,
    // and is not taken to exist when that is not known. Traces the agent's end.
    DWORD CheckAgent();

    // ---- The end: the word, then the signal.
    // Writes what the agent must do on "PALDRO event" (QX_FINISH_COMPLETE or QX_FINISH_ABORT)
    // into the block. 0, or the system error code of a view that could not be mapped.
    DWORD WriteFinishWord(DWORD dwFinish);
    // Signals "PALDRO event" and closes everything, the agent's process included; the agent
    // acts on the word written before (with none, it aborts). 0, or SetEvent's error code, with
    // which the agent was not told anything.
    DWORD SignalAndClose();
    // Gives the exchange up, if one is open: the word to abort, the signal, everything closed.
    void GiveUp();

private:
    // The code of an agent that has ended: its exit code, QX_AGENT_ENDED for 0 or when the code
    // cannot be read.
    DWORD EndedAgentCode() const;
    // One attempt of Open; ERROR_ALREADY_EXISTS when another exchange holds a name.
    DWORD TryOpen(LPSECURITY_ATTRIBUTES pAttributes, int iBackupMode, LPCWSTR pszVolume,
                  bool bTrace);
    friend class CQXBlockView;
    friend struct CQXAgentExchangeTestAccess;

    CQXHandle m_hMapping;
    CQXHandle m_hDllEvent;    // the agent sets it once its answer is in the block
    CQXHandle m_hAgentEvent;  // the library sets it once the word to finish is in the block
    CQXHandle m_hProcess;     // the agent, watched from its launch to the exchange's end
    CQXMappedView m_View;     // mapped by one step at a time (CQXBlockView)
};

QX_LIB_END
