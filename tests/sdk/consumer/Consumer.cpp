// A host as a project outside Quorel's tree builds it: it links Quorel::Traced or
// Quorel::Standalone (the installed package on Windows, the in-tree target on the simulated
// platform), includes QXVss.h and nothing else of Quorel, calls GetVSSVista through the import
// library, and runs one backup. What the target must carry shows here: without the include
// folder it does not compile, without its build's QX_STANDALONE it calls the wrong slots.
//
//   consumer <expected device name> <traced|standalone>
// Prints one line per step and exits 0 when every step answered as a host expects.
#include <cstdio>
#include <cstring>
#include <string>

#include "QXVss.h"

// The host's own wide literals: wchar_t on Windows, the simulated platform's 16-bit characters
// elsewhere.
#if defined(_WIN32)
#define HOST_TEXT(text) L##text
#else
#define HOST_TEXT(text) u##text
#endif

namespace {

int g_nFailures = 0;

void Check(bool bOk, const char* pszWhat) {
    std::printf("%s %s\n", bOk ? "ok" : "FAILED:", pszWhat);
    if (!bOk) ++g_nFailures;
}

// Device names are ASCII.
std::string Ascii(const WCHAR* pszText) {
    std::string text;
    for (; *pszText != 0; ++pszText) text += static_cast<char>(*pszText);
    return text;
}

#if QX_BUILD_STANDALONE
DWORD CodeOf(CQXVss*) { return QX_OK; }  // the standalone build records no codes
#else
// The traced build's outcome code, read both ways the header offers; they must agree.
DWORD CodeOf(CQXVss* pVss) {
    DWORD dwAtOffset = 0;
    std::memcpy(&dwAtOffset, reinterpret_cast<const char*>(pVss) + QX_OUTCOME_CODE_OFFSET,
                sizeof(dwAtOffset));
    Check(dwAtOffset == pVss->m_Error.GetError(), "the code at the offset is m_Error's");
    return pVss->m_Error.GetError();
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer <expected device name> <traced|standalone>\n");
        return 2;
    }
    const std::string strDevice = argv[1];
    const bool bStandalone = std::strcmp(argv[2], "standalone") == 0;
    Check(bStandalone == (QX_BUILD_STANDALONE != 0), "compiled for the build it links");

    CQXVss* pVss = GetVSSVista();
    Check(pVss != NULL, "GetVSSVista made an object");
    if (pVss == NULL) return 1;

    Check(pVss->Start(HOST_TEXT("C:\\"), QX_BACKUP_FULL) != 0, "Start");
    WCHAR szDevice[260] = {};
    Check(pVss->GetShadowVolume(szDevice, 260) != 0 && CodeOf(pVss) == QX_OK, "GetShadowVolume");
    std::printf("device %s\n", Ascii(szDevice).c_str());
    Check(Ascii(szDevice) == strDevice, "the device name is the machine's");
    Check(pVss->Stop() != 0 && CodeOf(pVss) == QX_OK, "Stop");
    // Nothing is left to complete: the traced build says why in its outcome code.
    Check(pVss->Stop() == 0 && CodeOf(pVss) == (QX_BUILD_STANDALONE ? QX_OK : QX_NO_SHADOW_COPY),
          "a second Stop is refused");
    Check(pVss->GetShadowVolume(szDevice, 260) == 0 &&
              CodeOf(pVss) == (QX_BUILD_STANDALONE ? QX_OK : QX_NO_SHADOW_COPY),
          "no device name after Stop");
    pVss->Release();
    std::printf("%s\n", g_nFailures == 0 ? "consumer passed" : "consumer failed");
    return g_nFailures == 0 ? 0 : 1;
}
