// quorel-host: a small backup host. It loads a build of Quorel the way a backup program does
// (LoadLibraryW, then GetProcAddress for "GetVSSVista"), takes a shadow copy of one volume,
// prints each operation's result and the snapshot's device name, and completes the backup.
//
// The interface's slot order differs between the builds, so the host is compiled once per
// build: QX_STANDALONE=1 for the standalone build, 0 for the traced one.
//
//   quorel-host <path to Quorel library> [--mode N] [--volume V] [--expose PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXPlatform.h"
#include "QXVss.h"

namespace {

typedef std::basic_string<WCHAR> CWideText;

const char* const kBuildName = QX_BUILD_STANDALONE ? "standalone" : "traced";

CWideText Widen(const char* pszText) {
    int cch = ::MultiByteToWideChar(CP_UTF8, 0, pszText, -1, NULL, 0);
    if (cch <= 1) return CWideText();
    CWideText text(static_cast<size_t>(cch), 0);
    ::MultiByteToWideChar(CP_UTF8, 0, pszText, -1, &text[0], cch);
    text.resize(static_cast<size_t>(cch - 1));
    return text;
}

std::string Narrow(const WCHAR* pszText) {
    int cb = ::WideCharToMultiByte(CP_UTF8, 0, pszText, -1, NULL, 0, NULL, NULL);
    if (cb <= 1) return std::string();
    std::string text(static_cast<size_t>(cb), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, pszText, -1, &text[0], cb, NULL, NULL);
    text.resize(static_cast<size_t>(cb - 1));
    return text;
}

// One line per operation; the traced build also shows the outcome code it recorded.
template <class TVss>
void PrintResult(const char* pszOperation, BOOL bResult, TVss* pVss) {
    if constexpr (QX_BUILD_STANDALONE) {
        std::printf("%s: %s\n", pszOperation, bResult ? "TRUE" : "FALSE");
    } else {
        unsigned long ulCode = pVss->m_Error.GetError();
        std::printf("%s: %s (code %lu, 0x%08lX)\n", pszOperation, bResult ? "TRUE" : "FALSE",
                    ulCode, ulCode);
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: quorel-host-%s <path to Quorel library> [--mode N] [--volume V] "
                 "[--expose PATH]\n",
                 kBuildName);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const char* pszLibrary = argv[1];
    int iMode = 1;  // full backup
    CWideText strVolume = TEXT("C:\\");
    CWideText strExpose;
    for (int i = 2; i < argc; ++i) {
        if (i + 1 >= argc) return Usage();
        if (std::strcmp(argv[i], "--mode") == 0)
            iMode = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--volume") == 0)
            strVolume = Widen(argv[++i]);
        else if (std::strcmp(argv[i], "--expose") == 0)
            strExpose = Widen(argv[++i]);
        else
            return Usage();
    }

    std::printf("Quorel %s build: %s\n", kBuildName, pszLibrary);
    HMODULE hLibrary = ::LoadLibraryW(Widen(pszLibrary).c_str());
    if (hLibrary == NULL) {
        std::printf("LoadLibraryW failed: %lu\n", static_cast<unsigned long>(::GetLastError()));
        return 2;
    }
    // Through void*: FARPROC's declared type has nothing to do with the export's real one.
    PFN_GETVSSVISTA pfnGetVSSVista = reinterpret_cast<PFN_GETVSSVISTA>(
        reinterpret_cast<void*>(::GetProcAddress(hLibrary, "GetVSSVista")));
    if (pfnGetVSSVista == NULL) {
        std::printf("GetProcAddress(GetVSSVista) failed: %lu\n",
                    static_cast<unsigned long>(::GetLastError()));
        ::FreeLibrary(hLibrary);
        return 2;
    }
    CQXVss* pVss = pfnGetVSSVista();
    if (pVss == NULL) {
        std::printf("GetVSSVista: no object\n");
        ::FreeLibrary(hLibrary);
        return 2;
    }

    std::printf("Volume: %s, mode %d\n", Narrow(strVolume.c_str()).c_str(), iMode);
    bool bFailed = false;
    BOOL bResult = pVss->Start(strVolume.c_str(), iMode);
    PrintResult("Start", bResult, pVss);
    if (!bResult) {
        bFailed = true;
    } else {
        WCHAR szDevice[MAX_PATH] = {};
        bResult = pVss->GetShadowVolume(szDevice, MAX_PATH);
        PrintResult("GetShadowVolume", bResult, pVss);
        if (bResult)
            std::printf("Device name: %s\n", Narrow(szDevice).c_str());
        else
            bFailed = true;

        if (!strExpose.empty()) {
            bResult = pVss->Expose(strExpose.c_str());
            PrintResult("Expose", bResult, pVss);
            if (!bResult) bFailed = true;
        }

        bResult = pVss->Stop();
        PrintResult("Stop", bResult, pVss);
        if (!bResult) bFailed = true;
    }
    pVss->Release();
    std::printf("Release\n");
    ::FreeLibrary(hLibrary);
    return bFailed ? 1 : 0;
}
