// What the test host does with the platform itself, besides calling Quorel: ending the agent as
// a kill would, and squatting on the exchange's names as another process might. Written with
// the platform's own calls, so that the Wine host (<windows.h>) and its winsim twin (winsim's
// headers) include it after their platform header and do the same.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace qxwine {

// Ends every running PALDRO.exe with dwExitCode and waits for each to end: " ended=<count>".
inline std::string KillAgents(DWORD dwExitCode) {
    int nEnded = 0;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) return " no process list";
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bEntry = Process32FirstW(hSnapshot, &entry); bEntry;
         bEntry = Process32NextW(hSnapshot, &entry)) {
        const WCHAR kName[] = {'P', 'A', 'L', 'D', 'R', 'O', '.', 'E', 'X', 'E', 0};
        bool bAgent = true;
        for (size_t i = 0; bAgent && i < sizeof(kName) / sizeof(kName[0]); ++i) {
            WCHAR ch = entry.szExeFile[i];
            if (ch >= 'a' && ch <= 'z') ch = static_cast<WCHAR>(ch - 'a' + 'A');
            bAgent = ch == kName[i];
        }
        if (!bAgent) continue;
        HANDLE hAgent = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        if (hAgent == NULL) continue;
        if (TerminateProcess(hAgent, dwExitCode) && WaitForSingleObject(hAgent, 10000) == 0)
            ++nEnded;
        CloseHandle(hAgent);
    }
    CloseHandle(hSnapshot);
    return " ended=" + std::to_string(nEnded);
}

// Makes "VSS Shared x64" (with a forged answer: return code 0, the device "forged", mode 77),
// "QXVssVistaDll event" (set) and "PALDRO event", creates the file "squatting", holds them for
// dwMs and describes what they hold then:
// " made=<n of 3> mode=<n> volume=<text> finish=<hex> requester=<n> dll-event=<set|clear>
// agent-event=<set|clear>". utf8 turns the block's volume into text.
template <class TUtf8>
std::string SquatOnTheExchange(DWORD dwMs, TUtf8 utf8) {
    const WCHAR kMapping[] = {'V', 'S', 'S', ' ', 'S', 'h', 'a', 'r',
                              'e', 'd', ' ', 'x', '6', '4', 0};
    const WCHAR kDllEvent[] = {'Q', 'X', 'V', 's', 's', 'V', 'i', 's', 't', 'a',
                               'D', 'l', 'l', ' ', 'e', 'v', 'e', 'n', 't', 0};
    const WCHAR kAgentEvent[] = {'P', 'A', 'L', 'D', 'R', 'O', ' ', 'e', 'v', 'e', 'n', 't', 0};
    const WCHAR kMarker[] = {'s', 'q', 'u', 'a', 't', 't', 'i', 'n', 'g', 0};
    const WCHAR kForged[] = {'f', 'o', 'r', 'g', 'e', 'd', 0};

    int nMade = 0;
    HANDLE hMapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 16384, kMapping);
    nMade += hMapping != NULL && GetLastError() != ERROR_ALREADY_EXISTS ? 1 : 0;
    BYTE* pBlock =
        hMapping != NULL
            ? static_cast<BYTE*>(MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 16380))
            : NULL;
    if (pBlock != NULL) {
        const int nMode = 77;
        const DWORD dwCode = 0;
        std::memcpy(pBlock, &nMode, 4);
        std::memcpy(pBlock + 8200, &dwCode, 4);
        std::memcpy(pBlock + 8204, kForged, sizeof(kForged));
    }
    HANDLE hDllEvent = CreateEventW(NULL, TRUE, TRUE, kDllEvent);
    nMade += hDllEvent != NULL && GetLastError() != ERROR_ALREADY_EXISTS ? 1 : 0;
    HANDLE hAgentEvent = CreateEventW(NULL, TRUE, FALSE, kAgentEvent);
    nMade += hAgentEvent != NULL && GetLastError() != ERROR_ALREADY_EXISTS ? 1 : 0;
    HANDLE hMarker = CreateFileW(kMarker, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
    if (hMarker != INVALID_HANDLE_VALUE) CloseHandle(hMarker);

    Sleep(dwMs);

    std::string text = " made=" + std::to_string(nMade);
    if (pBlock != NULL) {
        int nMode = 0;
        DWORD dwFinish = 0, dwRequester = 0;
        std::memcpy(&nMode, pBlock, 4);
        std::memcpy(&dwFinish, pBlock + 524, 4);
        std::memcpy(&dwRequester, pBlock + 528, 4);
        WCHAR szVolume[261] = {};
        std::memcpy(szVolume, pBlock + 4, 520);
        char szFinish[16];
        std::snprintf(szFinish, sizeof szFinish, "%08lX", static_cast<unsigned long>(dwFinish));
        text += " mode=" + std::to_string(nMode) + " volume=" + utf8(szVolume) +
                " finish=" + szFinish + " requester=" + std::to_string(dwRequester);
        UnmapViewOfFile(pBlock);
    }
    auto state = [](HANDLE h) {
        return h == NULL ? std::string("none") : WaitForSingleObject(h, 0) == 0 ? "set" : "clear";
    };
    text += " dll-event=" + state(hDllEvent) + " agent-event=" + state(hAgentEvent);
    for (HANDLE h : {hMapping, hDllEvent, hAgentEvent})
        if (h != NULL) CloseHandle(h);
    return text;
}

}  // namespace qxwine
