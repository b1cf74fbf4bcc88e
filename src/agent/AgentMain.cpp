// PALDRO.exe /start: the agent's steps of the hand-shake with the library.
//   1. open "VSS Shared x64", "QXVssVistaDll event" and "PALDRO event" (started by hand: the
//      system error code, at once);
//   2. find the process that started it, to be watched;
//   3. read the request, and serve it only when the block is the starter's (its owner, the
//      requester named in it); take the shadow copy with the native sequence;
//   4. write dwReturnCode (and szShadowVolume), flush, signal "QXVssVistaDll event";
//   5. wait for "PALDRO event" and the word with it (complete the backup and exit 0, or abort
//      it), or the starter's end (abort it).
// A step that fails still answers, so the library never waits on an agent that gave up.
#include "agent/AgentMain.h"

#include "agent/AgentCodes.h"
#include "agent/AgentLink.h"
#include "agent/AgentSnapshot.h"
#include "agent/StartingProcess.h"
#include "vss/VssSteps.h"

QX_LIB_BEGIN

namespace {

const char kUsage[] =
    "PALDRO.exe: the 64-bit agent of the Quorel shadow-copy library.\r\n"
    "\r\n"
    "Usage: PALDRO.exe /start\r\n"
    "\r\n"
    "  /start  takes the shadow copy that the library in the 32-bit process that started\r\n"
    "          this one asked for in \"VSS Shared x64\", and completes it on \"PALDRO event\"\r\n"
    "          (or aborts it when that process ends first).\r\n"
    "\r\n"
    "The library starts it; started by hand it finds no request and ends at once.\r\n";

void PrintUsage() {
    DWORD dwWritten = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), kUsage, sizeof(kUsage) - 1, &dwWritten, NULL);
}

// "/start", in any case.
bool IsStart(LPCWSTR pszArgument) {
    const char kStart[] = "/start";
    size_t i = 0;
    for (; kStart[i] != 0; ++i) {
        WCHAR ch = pszArgument[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<WCHAR>(ch - 'A' + 'a');
        if (ch != static_cast<WCHAR>(kStart[i])) return false;
    }
    return pszArgument[i] == 0;
}

// A refusal or a failed snapshot: answered like any other code, and the agent ends with it.
DWORD Refuse(CQXAgentLink& link, DWORD dwCode) {
    const DWORD dwError = link.Answer(dwCode, NULL);
    return dwError != 0 ? dwError : dwCode;
}

DWORD RunStart() {
    CQXAgentLink link;
    DWORD dwError = link.Open();
    if (dwError != 0) return dwError;

    CQXStartingProcess starter;
    if (!starter.Find()) return Refuse(link, QX_AGENT_NO_STARTER);

    AGENT_REQUEST request;
    dwError = link.ReadRequest(request);
    if (dwError != 0) return Refuse(link, dwError);
    // Another's block gets no answer: nothing of the snapshot is told to whoever made it.
    if (!link.IsTrusted(starter.Handle(), starter.Id(), request)) return QX_AGENT_UNTRUSTED_BLOCK;

    CQXAgentSnapshot snapshot;
    WCHAR szDevice[QX_SHARED_DEVICE_CHARS] = {};
    dwError =
        snapshot.Take(request.szVolume, request.nBackupMode, szDevice, QX_SHARED_DEVICE_CHARS);
    if (dwError != 0) return Refuse(link, dwError);
    dwError = link.Answer(0, szDevice);
    if (dwError != 0) return dwError;  // the snapshot is aborted on the way out

    switch (link.WaitForStop(starter.Handle(), &dwError)) {
        case CQXAgentLink::Ending::Complete:
            return snapshot.Complete();
        case CQXAgentLink::Ending::GiveUp:
            snapshot.Abort();
            return QX_AGENT_GIVEN_UP;
        case CQXAgentLink::Ending::StarterEnded:
            snapshot.Abort();
            return QX_AGENT_STARTER_ENDED;
        case CQXAgentLink::Ending::WaitFailed:
        default:
            snapshot.Abort();
            return dwError;
    }
}

}  // namespace

DWORD QXAgentMain(int argc, const WCHAR* const* argv) {
    if (argc != 2 || argv == NULL || argv[1] == NULL || !IsStart(argv[1])) {
        PrintUsage();
        return QX_AGENT_USAGE;
    }
    // The owners have released what they held by the time an exception arrives here; what is
    // left is to end with a code the library cannot take for success.
    try {
        return RunStart();
    } catch (...) {
        return QXCodeOfCaughtException();
    }
}

QX_LIB_END
