// CQXAgentLink: the agent's side of the exchange with the library. It opens what the library
// created ("VSS Shared x64", "QXVssVistaDll event", "PALDRO event"), reads the request, writes
// the answer and signals, and waits for the library's word to finish.
#pragma once

#include "QXExport.h"
#include "QXOwners.h"
#include "bridge/SharedBlock.h"

QX_LIB_BEGIN

class CQXAgentLink {
public:
    // What ended the wait for "PALDRO event": the library's word to complete or to give the
    // snapshot up, the starter's end, or a failed wait.
    enum class Ending { Complete, GiveUp, StarterEnded, WaitFailed };

    // Opens the mapping and both events. The system error code of the first that cannot be
    // opened (nothing is there when the agent is started by hand), or 0.
    DWORD Open();

    // Reads the request out of the block (see QXReadAgentRequest); 0 or the code that refuses it.
    DWORD ReadRequest(AGENT_REQUEST& request);

    // Whether the block is the starter's to give: the request names the starter's process, and
    // the mapping is owned by the starter's user, LocalSystem or the Administrators (a block
    // another user's process made first could choose the volume and read the answer). FALSE
    // too when that cannot be told.
    BOOL IsTrusted(HANDLE hStarter, DWORD dwStarterId, const AGENT_REQUEST& request) const;

    // Writes dwReturnCode and the device name (the empty name for null) into the block, flushes
    // it, and only then signals "QXVssVistaDll event". Answers 0 once signalled. When the block
    // cannot be written it does not signal, since the library would read whatever the block
    // holds as the answer, and answers the system error code: the agent then ends with it, and
    // the library, which watches the agent's process too, reports that code instead.
    DWORD Answer(DWORD dwReturnCode, LPCWSTR pszShadowVolume);

    // Waits for "PALDRO event" or the end of hStarter, whichever comes first; the event wins
    // when both have come, and the word the library wrote before it says how to finish. Only
    // QX_FINISH_COMPLETE completes. *pdwError receives the system error code of a failed wait.
    Ending WaitForStop(HANDLE hStarter, DWORD* pdwError);

private:
    CQXHandle m_hMapping;
    CQXHandle m_hDllEvent;
    CQXHandle m_hAgentEvent;
};

QX_LIB_END
