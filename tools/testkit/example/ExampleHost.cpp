// example-host: a small backup host. It takes a shadow copy of a volume with Quorel, prints the
// device name at which the frozen volume can be read, and completes the backup. On a failure it
// prints the operation and, with the traced build, the outcome code with its name; it exits
// with 1.
//   example-host [VOLUME]      (default C:\)
#include <cstdio>

#include "QXOutcome.h"
#include "QXVss.h"

namespace {

int Failed(const char* pszOperation, CQXVss* pVss) {
#if QX_BUILD_STANDALONE
    (void)pVss;  // the standalone build records no codes
    std::printf("%s failed\n", pszOperation);
#else
    const DWORD dwCode = pVss->m_Error.GetError();
    std::printf("%s failed: code 0x%08lX %s (%s)\n", pszOperation,
                static_cast<unsigned long>(dwCode), QXOutcomeText(dwCode),
                QXOutcomeMeaning(dwCode));
#endif
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const wchar_t* pszVolume = argc > 1 ? argv[1] : L"C:\\";
    CQXVss* pVss = GetVSSVista();
    if (pVss == NULL) {
        std::printf("GetVSSVista made no object\n");
        return 2;
    }
    int iExit = 0;
    if (!pVss->Start(pszVolume, QX_BACKUP_FULL)) {
        iExit = Failed("Start", pVss);
    } else {
        wchar_t szDevice[260];
        if (pVss->GetShadowVolume(szDevice, 260))
            std::printf("shadow copy: %ls\n", szDevice);  // read the volume's files from here
        else
            iExit = Failed("GetShadowVolume", pVss);
        if (pVss->Stop())
            std::printf("backup completed\n");
        else
            iExit = Failed("Stop", pVss);
    }
    pVss->Release();
    return iExit;
}
