// Figure 4 under Wine: Start and Stop on the WOW64 path against a bare launch of the same agent.
// A 32-bit program (Google Benchmark has no mingw-w64 build, so it times itself with
// QueryPerformanceCounter) that runs, in turns, the two sides of one exchange with PALDRO.exe:
//   library  GetVSSVista, then Start and Stop timed, then Release;
//   bare     what the library cannot do without: the mapping with the request and both events,
//            owned by the process's user and open to it, LocalSystem and the Administrators
//            alone (the agent serves no other block), PALDRO.exe created the same way by its
//            full path in the native system directory (redirection off, the same command line,
//            start-up information, flags and directory), the wait for its signal or its end,
//            the return code read, then the word to complete written and "PALDRO event" set,
//            and every handle closed.
// Both sides then wait, untimed, for the agent to end, so no turn overlaps the last one's agent.
// The turns alternate which side goes first; one untimed turn of each comes first.
//
// usage: wow64launch.exe <Quorel.dll> <turns>
// Prints "library_ms <median>", "bare_ms <median>" and "ratio <library / bare>"; exits 0 only
// when every turn on both sides had the agent answer 0.
#include "SharedBlock.h"  // with the platform's headers, Toolhelp's included
#include "QXVss.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

double g_dTicksPerMs = 1;

double NowMs() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / g_dTicksPerMs;
}

// Waits until no PALDRO.exe is left running (at most 30 s each); false when one is still there.
bool WaitForAgents() {
    for (int iRound = 0; iRound < 100; ++iRound) {
        HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (hSnapshot == INVALID_HANDLE_VALUE) return false;
        DWORD dwAgent = 0;
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL bEntry = Process32FirstW(hSnapshot, &entry); bEntry && dwAgent == 0;
             bEntry = Process32NextW(hSnapshot, &entry))
            if (_wcsicmp(entry.szExeFile, L"PALDRO.exe") == 0) dwAgent = entry.th32ProcessID;
        CloseHandle(hSnapshot);
        if (dwAgent == 0) return true;
        HANDLE hAgent = OpenProcess(SYNCHRONIZE, FALSE, dwAgent);
        if (hAgent != NULL) {
            const DWORD dwWait = WaitForSingleObject(hAgent, 30000);
            CloseHandle(hAgent);
            if (dwWait == WAIT_TIMEOUT) return false;
        } else {
            Sleep(1);  // ending: gone from the list soon
        }
    }
    return false;
}

// The library's side: the agent's code, 0 for success.
DWORD LibraryTurn(PFN_GETVSSVISTA pfnGet, double* pdMs) {
    CQXVss* pVss = pfnGet();
    if (pVss == NULL) return ERROR_OUTOFMEMORY;
    const double dStart = NowMs();
    const BOOL bStarted = pVss->Start(L"C:\\", 1);
    const BOOL bStopped = pVss->Stop();
    *pdMs = NowMs() - dStart;
    pVss->Release();
    return bStarted && bStopped ? 0 : ERROR_GEN_FAILURE;
}

// A handle closed at the end of its scope.
struct CHandle {
    HANDLE m_h = NULL;
    CHandle() = default;
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    ~CHandle() {
        if (m_h != NULL) CloseHandle(m_h);
    }
};

// The descriptor the agent trusts: owned by this process's user. Null when it cannot be made.
PSECURITY_DESCRIPTOR OwnDescriptor() {
    HANDLE hToken = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return NULL;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } tokenUser;
    DWORD cb = 0;
    const BOOL bUser = GetTokenInformation(hToken, TokenUser, &tokenUser, sizeof tokenUser, &cb);
    CloseHandle(hToken);
    LPWSTR pszSid = NULL;
    if (!bUser || !ConvertSidToStringSidW(tokenUser.user.User.Sid, &pszSid)) return NULL;
    WCHAR szSddl[512];
    swprintf(szSddl, 512, L"O:%lsD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;%ls)", pszSid, pszSid);
    LocalFree(pszSid);
    PSECURITY_DESCRIPTOR pDescriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(szSddl, SDDL_REVISION_1, &pDescriptor,
                                                              NULL))
        return NULL;
    return pDescriptor;
}

// The bare side: the same exchange with no more than it needs. The agent's code, 0 for success.
DWORD BareTurn(double* pdMs) {
    const double dStart = NowMs();
    PSECURITY_DESCRIPTOR pDescriptor = OwnDescriptor();
    if (pDescriptor == NULL) return GetLastError();
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, pDescriptor, FALSE};
    CHandle mapping, dllEvent, agentEvent;
    mapping.m_h = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                     QX_SHARED_MAPPING_SIZE, QX_SHARED_MAPPING_NAME);
    if (mapping.m_h == NULL) return GetLastError();
    SHARED_BLOCK* pBlock = static_cast<SHARED_BLOCK*>(
        MapViewOfFile(mapping.m_h, FILE_MAP_ALL_ACCESS, 0, 0, QX_SHARED_VIEW_SIZE));
    if (pBlock == NULL) return GetLastError();
    QXWriteAgentRequest(pBlock, QX_SHARED_VIEW_SIZE, 1, L"C:\\", GetCurrentProcessId());
    FlushViewOfFile(pBlock, QX_SHARED_VIEW_SIZE);
    UnmapViewOfFile(pBlock);
    dllEvent.m_h = CreateEventW(&attributes, TRUE, FALSE, QX_DLL_EVENT_NAME);
    agentEvent.m_h = CreateEventW(&attributes, TRUE, FALSE, QX_AGENT_EVENT_NAME);
    LocalFree(pDescriptor);
    if (dllEvent.m_h == NULL || agentEvent.m_h == NULL) return GetLastError();

    WCHAR szDirectory[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, szDirectory);
    WCHAR szCommandLine[MAX_PATH] = {};
    wcscpy(szCommandLine, QX_AGENT_COMMAND_LINE);
    WCHAR szAgent[MAX_PATH] = {};
    GetSystemDirectoryW(szAgent, MAX_PATH);
    wcscat(szAgent, L"\\PALDRO.exe");
    STARTUPINFOW startupInfo = {};
    startupInfo.cb = sizeof(startupInfo);
    startupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startupInfo.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION processInfo = {};
    PVOID pRedirection = NULL;
    Wow64DisableWow64FsRedirection(&pRedirection);
    const BOOL bCreated =
        CreateProcessW(szAgent, szCommandLine, NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS, NULL,
                       szDirectory, &startupInfo, &processInfo);
    Wow64RevertWow64FsRedirection(pRedirection);
    if (!bCreated) return GetLastError();
    CloseHandle(processInfo.hThread);
    CHandle process;
    process.m_h = processInfo.hProcess;

    HANDLE ahWait[2] = {dllEvent.m_h, process.m_h};
    if (WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0)
        return ERROR_PROCESS_ABORTED;
    pBlock = static_cast<SHARED_BLOCK*>(
        MapViewOfFile(mapping.m_h, FILE_MAP_ALL_ACCESS, 0, 0, QX_SHARED_VIEW_SIZE));
    DWORD dwReturnCode = ERROR_INVALID_FUNCTION;
    if (pBlock != NULL) {
        QXReadAgentReturnCode(pBlock, QX_SHARED_VIEW_SIZE, dwReturnCode);
        // The agent completes on this word, whatever it answered.
        QXWriteFinishWord(pBlock, QX_SHARED_VIEW_SIZE, QX_FINISH_COMPLETE);
        FlushViewOfFile(pBlock, QX_SHARED_VIEW_SIZE);
        UnmapViewOfFile(pBlock);
    }
    SetEvent(agentEvent.m_h);
    CloseHandle(agentEvent.m_h);
    CloseHandle(dllEvent.m_h);
    CloseHandle(mapping.m_h);
    agentEvent.m_h = dllEvent.m_h = mapping.m_h = NULL;
    *pdMs = NowMs() - dStart;
    return dwReturnCode;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::printf("usage: wow64launch.exe <Quorel.dll> <turns>\n");
        return 2;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_dTicksPerMs = static_cast<double>(frequency.QuadPart) / 1000.0;
    const int nTurns = _wtoi(argv[2]);

    BOOL bWow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &bWow64) || !bWow64) {
        std::printf("not under WOW64: the library would take its native path\n");
        return 1;
    }
    // Its framework DLLs (traced build) are found beside it.
    HMODULE hLibrary = LoadLibraryExW(argv[1], NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (hLibrary == NULL) {
        std::printf("cannot load %ls: %lu\n", argv[1], GetLastError());
        return 1;
    }
    PFN_GETVSSVISTA pfnGet = reinterpret_cast<PFN_GETVSSVISTA>(
        reinterpret_cast<void (*)()>(GetProcAddress(hLibrary, "GetVSSVista")));
    if (pfnGet == NULL) return 1;

    std::vector<double> library, bare;
    int nFailures = 0;
    for (int iTurn = -1; iTurn < nTurns; ++iTurn) {
        for (int iSide = 0; iSide < 2; ++iSide) {
            const bool bLibrary = (iSide == 0) == (iTurn % 2 == 0);
            double dMs = 0;
            const DWORD dwCode = bLibrary ? LibraryTurn(pfnGet, &dMs) : BareTurn(&dMs);
            if (dwCode != 0) {
                std::printf("%s turn %d: code %lu\n", bLibrary ? "library" : "bare", iTurn, dwCode);
                ++nFailures;
            }
            if (!WaitForAgents()) {
                std::printf("PALDRO.exe did not end\n");
                return 1;
            }
            if (iTurn >= 0) (bLibrary ? library : bare).push_back(dMs);
        }
    }
    const double dLibrary = Median(library);
    const double dBare = Median(bare);
    std::printf("library_ms %.3f\nbare_ms %.3f\nratio %.4f\n", dLibrary, dBare,
                dBare > 0 ? dLibrary / dBare : 0.0);
    return nFailures == 0 ? 0 : 1;
}
