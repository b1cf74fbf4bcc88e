// quorel-host: the sample backup host, and a small tool that runs a command while a shadow copy
// of a volume exists. It loads a build of Quorel as a backup program does (LoadLibraryW, then
// GetProcAddress for "GetVSSVista"), takes a shadow copy, shows each operation's result and the
// device name, optionally exposes the copy or runs a command, and completes the backup.
//
// The interface's slot order differs between the builds, so the host is compiled once per
// build: QX_STANDALONE=1 for the standalone build, 0 for the traced one. `--help` tells the rest.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "QXOutcome.h"
#include "QXPlatform.h"
#include "QXVss.h"
#if !defined(_WIN32)
#include "agent/SimulatedAgent.h"
#endif

namespace {

typedef std::basic_string<WCHAR> CWideText;

const char* const kBuildName = QX_BUILD_STANDALONE ? "standalone" : "traced";
#if defined(_WIN32)
const WCHAR kLibraryFileName[] = TEXT("Quorel.dll");
#else
const WCHAR kLibraryFileName[] = TEXT("Quorel.so");
#endif
const char kDeviceVariable[] = "QUOREL_SHADOW_DEVICE";
// What the system's command interpreter answers for a command it cannot find.
#if defined(_WIN32)
const char kNotFoundCode[] = "cmd.exe: 9009";
const int kCommandNotFound = 9009;
#else
const char kNotFoundCode[] = "sh: 127";
const int kCommandNotFound = 127;
#endif
// On the simulated machine the host can also be a 32-bit program on 64-bit Windows; on a real
// machine, Windows decides that.
#if defined(_WIN32)
const bool kSimulatedMachine = false;
#else
const bool kSimulatedMachine = true;
#endif

// Exit codes; with --exec, once the command ran, the host exits with the command's own code.
enum {
    kExitOk = 0,
    kExitFailed = 1,       // an operation of the library failed
    kExitUsage = 2,        // the command line is wrong
    kExitNoLibrary = 3,    // the library could not be loaded, or made no object
    kExitNoCommand = 4,    // the command of --exec could not be run
    kExitOtherBuild = 5,   // the library is not the build this host was compiled for
    kExitCommandCode = -1  // (not a code: the exit code is the command's own)
};

// What the last line on standard error says of a nonzero exit code, so that a script tells the
// host's own failure from a command's exit code of the same value.
const char* ExitReason(int iKind) {
    switch (iKind) {
        case kExitFailed:
            return "an operation of the library failed";
        case kExitUsage:
            return "the command line is wrong";
        case kExitNoLibrary:
            return "the library could not be loaded, or made no object";
        case kExitNoCommand:
            return "the command could not be run";
        case kExitOtherBuild:
            return "the library is not the build this host was compiled for";
        default:
            return "the command's own exit code";
    }
}

const struct {
    const char* pszName;
    int iMode;
} kModes[] = {{"undefined", QX_BACKUP_UNDEFINED},
              {"full", QX_BACKUP_FULL},
              {"incremental", QX_BACKUP_INCREMENTAL},
              {"differential", QX_BACKUP_DIFFERENTIAL}};

std::string Narrow(const WCHAR* pszText);

void PrintUsage() {
    std::printf(
        "usage: quorel-host [options] [LIBRARY]\n"
        "\n"
        "Takes a shadow copy of a volume with the %s build of Quorel, shows its device name\n"
        "and completes the backup.\n"
        "\n"
        "  LIBRARY            the Quorel library to load (default: %s in this program's "
        "folder)\n"
        "  --volume VOLUME    the volume to shadow, e.g. D:\\ (default C:\\)\n"
        "  --mode MODE        full (default), incremental, differential, undefined, or a number\n"
        "                     (0 undefined, 1 full, 2 incremental, 3 differential; any other\n"
        "                     number is taken as full)\n"
        "  --expose PATH      also expose the shadow copy at PATH\n"
        "  --exec COMMAND     run COMMAND with the command interpreter while the shadow copy\n"
        "                     exists, its device name in the environment variable\n"
        "                     %s; then complete the backup\n"
        "  --print-device     print nothing but the device name (failures go to standard error)\n"
        "%s"
        "  -h, --help, /?     show this help\n"
        "\n"
        "%s"
        "\n"
        "Exit codes:\n"
        "  0  every operation succeeded\n"
        "  1  an operation of the library failed (Start, GetShadowVolume, Expose or Stop)\n"
        "  2  the command line is wrong\n"
        "  3  the library could not be loaded, or made no object\n"
        "  4  the command interpreter of --exec could not be started\n"
        "  5  the library is not the %s build this host was compiled for\n"
        "  With --exec, once the command ran: the command's exit code, or 1 when the command\n"
        "  succeeded and Stop failed. A command that the interpreter cannot find has run: its\n"
        "  code is the interpreter's (%s). For any code but 0, the host's last line\n"
        "  on standard error says whose it is, e.g. \"quorel-host: exit 3: the command's own\n"
        "  exit code\".\n",
        kBuildName, Narrow(kLibraryFileName).c_str(), kDeviceVariable,
        kSimulatedMachine
            ? "  --wow64            make the simulated machine a 64-bit Windows on which this "
              "host\n"
              "                     runs under WOW64: the calls go to the 64-bit agent PALDRO.exe\n"
            : "",
        QX_BUILD_STANDALONE
            ? "The standalone build records no outcome codes: each result is TRUE or FALSE.\n"
            : "Each result shows the outcome code the library recorded, with its name.\n",
        kBuildName, kNotFoundCode);
}

CWideText Widen(const std::string& strText) {
    int cch = ::MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), -1, NULL, 0);
    if (cch <= 1) return CWideText();
    CWideText text(static_cast<size_t>(cch), 0);
    ::MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), -1, &text[0], cch);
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

// A whole decimal number within int's range, or false.
bool ParseInt(const std::string& strText, int& iValue) {
    size_t i = (!strText.empty() && strText[0] == '-') ? 1 : 0;
    if (i == strText.size()) return false;
    long long llValue = 0;
    for (; i < strText.size(); ++i) {
        if (strText[i] < '0' || strText[i] > '9') return false;
        llValue = llValue * 10 + (strText[i] - '0');
        if (llValue > 2147483648LL) return false;
    }
    if (strText[0] == '-') llValue = -llValue;
    if (llValue > 2147483647LL) return false;
    iValue = static_cast<int>(llValue);
    return true;
}

bool ParseMode(const std::string& strText, int& iMode) {
    for (const auto& mode : kModes) {
        if (strText == mode.pszName) {
            iMode = mode.iMode;
            return true;
        }
    }
    return ParseInt(strText, iMode);
}

const char* ModeName(int iMode) {
    for (const auto& mode : kModes)
        if (iMode == mode.iMode) return mode.pszName;
    return "taken as full";
}

struct CHostOptions {
    std::string strLibrary;  // empty: Quorel beside this program
    std::string strVolume = "C:\\";
    int iMode = QX_BACKUP_FULL;
    std::string strExpose;
    std::string strCommand;
    bool bExec = false;
    bool bPrintDevice = false;
    bool bWow64 = false;
    bool bHelp = false;
};

// Fills options from the arguments; an empty result, or what is wrong with them.
std::string ParseArguments(const std::vector<std::string>& args, CHostOptions& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& strArg = args[i];
        if (strArg == "-h" || strArg == "--help" || strArg == "/?") {
            options.bHelp = true;
            continue;
        }
        if (strArg == "--print-device") {
            options.bPrintDevice = true;
            continue;
        }
        if (kSimulatedMachine && strArg == "--wow64") {
            options.bWow64 = true;
            continue;
        }
        const bool bTakesValue = strArg == "--mode" || strArg == "--volume" ||
                                 strArg == "--expose" || strArg == "--exec";
        if (bTakesValue) {
            if (i + 1 >= args.size()) return strArg + " needs a value";
            const std::string& strValue = args[++i];
            if (strValue.empty()) return strArg + " needs a value that is not empty";
            if (strArg == "--mode") {
                if (!ParseMode(strValue, options.iMode)) return "bad mode '" + strValue + "'";
            } else if (strArg == "--volume") {
                options.strVolume = strValue;
            } else if (strArg == "--expose") {
                options.strExpose = strValue;
            } else {
                options.strCommand = strValue;
                options.bExec = true;
            }
            continue;
        }
        if (strArg.size() > 1 && strArg[0] == '-') return "unknown option '" + strArg + "'";
        if (!options.strLibrary.empty()) return "more than one library: '" + strArg + "'";
        options.strLibrary = strArg;
    }
    return std::string();
}

// The library beside this program, as a full path: no other folder is searched for it.
CWideText DefaultLibrary() {
    WCHAR szPath[MAX_PATH] = {};
    DWORD cch = ::GetModuleFileNameW(NULL, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) return kLibraryFileName;
    CWideText strPath(szPath, cch);
    size_t nSlash = strPath.find_last_of(TEXT("\\/"));
    strPath.resize(nSlash == CWideText::npos ? 0 : nSlash + 1);
    return strPath + kLibraryFileName;
}

// Runs strCommand through the system's command interpreter with the device name in its
// environment. False when it could not be run; otherwise its exit code is in iExitCode (on
// Windows any 32-bit value, a crash's status included).
bool RunCommand(const std::string& strCommand, const std::string& strDevice, int& iExitCode) {
    std::fflush(stdout);  // what the host printed comes before what the command prints
#if defined(_WIN32)
    CWideText strSetting = Widen(std::string(kDeviceVariable) + "=" + strDevice);
    if (::_wputenv(strSetting.c_str()) != 0) return false;
    errno = 0;
    iExitCode = ::_wsystem(Widen(strCommand).c_str());
    return !(iExitCode == -1 && errno != 0);
#else
    if (::setenv(kDeviceVariable, strDevice.c_str(), 1) != 0) return false;
    int iStatus = std::system(strCommand.c_str());
    if (iStatus == -1) return false;
    if (WIFEXITED(iStatus))
        iExitCode = WEXITSTATUS(iStatus);
    else if (WIFSIGNALED(iStatus))
        iExitCode = 128 + WTERMSIG(iStatus);  // as the shell shows it
    else
        return false;
    return true;
#endif
}

// What the host prints. With --print-device, standard output carries the device name alone and
// only failures are shown, on standard error.
class CReport {
public:
    explicit CReport(bool bDeviceOnly) : m_bDeviceOnly(bDeviceOnly) {}

    void Line(const char* pszFormat, ...) {
        if (m_bDeviceOnly) return;
        va_list args;
        va_start(args, pszFormat);
        std::vfprintf(stdout, pszFormat, args);
        va_end(args);
        std::fputc('\n', stdout);
    }
    void Failure(const std::string& strLine) {
        std::fprintf(m_bDeviceOnly ? stderr : stdout, "%s\n", strLine.c_str());
    }
    void Device(const std::string& strDevice) {
        if (m_bDeviceOnly)
            std::printf("%s\n", strDevice.c_str());
        else
            Line("Device name: %s", strDevice.c_str());
    }
    // One line per operation; the traced build also shows the outcome code it recorded, with
    // its name, and for a failure what the code means. (A template, so that the standalone build
    // never compiles the read of m_Error.)
    template <class TVss>
    BOOL Result(const char* pszOperation, BOOL bResult, TVss* pVss) {
        const char* pszResult = bResult ? "TRUE" : "FALSE";
        std::string strLine = std::string(pszOperation) + ": " + pszResult;
        if constexpr (!QX_BUILD_STANDALONE) {
            const DWORD dwCode = pVss->m_Error.GetError();
            char szCode[96];
            std::snprintf(szCode, sizeof(szCode), " (code %lu, 0x%08lX, %s)",
                          static_cast<unsigned long>(dwCode), static_cast<unsigned long>(dwCode),
                          QXOutcomeText(dwCode));
            strLine += szCode;
            if (!bResult) strLine += std::string(" - ") + QXOutcomeMeaning(dwCode);
        }
        if (bResult)
            Line("%s", strLine.c_str());
        else
            Failure(strLine);
        return bResult;
    }

private:
    bool m_bDeviceOnly;
};

// The FileDescription of a loaded module's version resource, in the first language it lists;
// false when it has none.
bool ReadDescription(HMODULE hModule, std::string& strDescription) {
    WCHAR szPath[MAX_PATH] = {};
    DWORD cch = ::GetModuleFileNameW(hModule, szPath, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) return false;
    DWORD dwHandle = 0;
    DWORD cbBlock = ::GetFileVersionInfoSizeW(szPath, &dwHandle);
    if (cbBlock == 0) return false;
    std::vector<BYTE> block(cbBlock);
    if (!::GetFileVersionInfoW(szPath, 0, cbBlock, block.data())) return false;
    WORD* pTranslation = NULL;
    UINT cbTranslation = 0;
    if (!::VerQueryValueW(block.data(), TEXT("\\VarFileInfo\\Translation"),
                          reinterpret_cast<LPVOID*>(&pTranslation), &cbTranslation) ||
        pTranslation == NULL || cbTranslation < 2 * sizeof(WORD))
        return false;
    CWideText strKey = TEXT("\\StringFileInfo\\");
    for (WORD wPart : {pTranslation[0], pTranslation[1]})
        for (int iShift = 12; iShift >= 0; iShift -= 4)
            strKey += static_cast<WCHAR>("0123456789ABCDEF"[(wPart >> iShift) & 0xF]);
    strKey += TEXT("\\FileDescription");
    WCHAR* pszValue = NULL;
    UINT cchValue = 0;
    if (!::VerQueryValueW(block.data(), strKey.c_str(), reinterpret_cast<LPVOID*>(&pszValue),
                          &cchValue) ||
        pszValue == NULL)
        return false;
    strDescription = Narrow(pszValue);
    return true;
}

// Both builds' libraries are called Quorel.dll and order their operations differently: a host
// compiled for one that calls the other calls the wrong operations. The library's description
// names its build ("... (traced build)"): anything else is refused. Empty when the library is
// this host's build, else why it is refused.
std::string CheckBuild(HMODULE hLibrary) {
    // The simulated machine gives every file the same resource; only Windows has one per file.
    if (kSimulatedMachine) return std::string();
    std::string strDescription;
    if (!ReadDescription(hLibrary, strDescription))
        return "it has no version resource that names its build, so it is no Quorel library "
               "this host can trust";
    const std::string strWanted = std::string("(") + kBuildName + " build)";
    const std::string strOther = QX_BUILD_STANDALONE ? "(traced build)" : "(standalone build)";
    auto endsWith = [&](const std::string& strEnd) {
        return strDescription.size() >= strEnd.size() &&
               strDescription.compare(strDescription.size() - strEnd.size(), strEnd.size(),
                                      strEnd) == 0;
    };
    if (endsWith(strWanted)) return std::string();
    if (endsWith(strOther))
        return "it is the " + std::string(QX_BUILD_STANDALONE ? "traced" : "standalone") +
               " build (\"" + strDescription + "\"); use the quorel-host of that build's folder";
    return "its description (\"" + strDescription + "\") names no build of Quorel";
}

// The host's run: its exit code, and in iKind whose code it is (one of the kExit values, or
// kExitCommandCode when it is the command's own).
int Run(const std::vector<std::string>& args, int& iKind) {
    CHostOptions options;
    std::string strError = ParseArguments(args, options);
    if (!strError.empty()) {
        std::fprintf(stderr, "quorel-host: %s (see quorel-host --help)\n", strError.c_str());
        return iKind = kExitUsage;
    }
    if (options.bHelp) {
        PrintUsage();
        return iKind = kExitOk;
    }

    CReport report(options.bPrintDevice);
#if !defined(_WIN32)
    if (options.bWow64) {
        // Before the library is loaded: from its first call on, this process is a 32-bit one
        // on 64-bit Windows, and the real agent's code answers as PALDRO.exe.
        qxagent::InstallOnSimulatedMachine();
        report.Line(
            "Simulated machine: 64-bit Windows, this host under WOW64, PALDRO.exe installed");
    }
#endif
    CWideText strLibrary =
        options.strLibrary.empty() ? DefaultLibrary() : Widen(options.strLibrary);
    const std::string strLibraryName = Narrow(strLibrary.c_str());
    report.Line("Quorel %s build: %s", kBuildName, strLibraryName.c_str());
    HMODULE hLibrary = ::LoadLibraryW(strLibrary.c_str());
    if (hLibrary == NULL) {
        std::fprintf(stderr, "quorel-host: LoadLibraryW(%s) failed: %lu\n", strLibraryName.c_str(),
                     static_cast<unsigned long>(::GetLastError()));
        return iKind = kExitNoLibrary;
    }
    strError = CheckBuild(hLibrary);
    if (!strError.empty()) {
        std::fprintf(stderr,
                     "quorel-host: refused %s: this host is compiled for the %s build, and %s\n",
                     strLibraryName.c_str(), kBuildName, strError.c_str());
        ::FreeLibrary(hLibrary);
        return iKind = kExitOtherBuild;
    }
    // Through void*: FARPROC's declared type has nothing to do with the export's real one.
    PFN_GETVSSVISTA pfnGetVSSVista = reinterpret_cast<PFN_GETVSSVISTA>(
        reinterpret_cast<void*>(::GetProcAddress(hLibrary, "GetVSSVista")));
    CQXVss* pVss = pfnGetVSSVista != NULL ? pfnGetVSSVista() : NULL;
    if (pVss == NULL) {
        std::fprintf(stderr, "quorel-host: %s\n",
                     pfnGetVSSVista == NULL ? "the library has no GetVSSVista"
                                            : "GetVSSVista made no object");
        ::FreeLibrary(hLibrary);
        return iKind = kExitNoLibrary;
    }

    report.Line("Volume: %s, mode %d (%s)", options.strVolume.c_str(), options.iMode,
                ModeName(options.iMode));
    bool bFailed = false;
    bool bCommandRan = false;
    int iCommandExit = 0;
    if (!report.Result("Start", pVss->Start(Widen(options.strVolume).c_str(), options.iMode),
                       pVss)) {
        bFailed = true;
    } else {
        WCHAR szDevice[MAX_PATH] = {};
        std::string strDevice;
        if (report.Result("GetShadowVolume", pVss->GetShadowVolume(szDevice, MAX_PATH), pVss)) {
            strDevice = Narrow(szDevice);
            report.Device(strDevice);
        } else {
            bFailed = true;
        }
        if (!options.strExpose.empty() &&
            !report.Result("Expose", pVss->Expose(Widen(options.strExpose).c_str()), pVss))
            bFailed = true;

        if (options.bExec && !bFailed) {
            report.Line("Running: %s", options.strCommand.c_str());
            bCommandRan = RunCommand(options.strCommand, strDevice, iCommandExit);
            if (!bCommandRan)
                std::fprintf(stderr, "quorel-host: the command interpreter could not be started\n");
            else if (iCommandExit == kCommandNotFound)
                report.Line(
                    "Command exit code: %d (the command interpreter's code for a command "
                    "it cannot find)",
                    iCommandExit);
            else
                report.Line("Command exit code: %d", iCommandExit);
        }

        if (!report.Result("Stop", pVss->Stop(), pVss)) bFailed = true;
    }
    pVss->Release();
    report.Line("Release");
    ::FreeLibrary(hLibrary);

    if (bCommandRan && iCommandExit != 0) {
        iKind = kExitCommandCode;
        return iCommandExit;
    }
    if (bFailed) return iKind = kExitFailed;
    return iKind = (options.bExec && !bCommandRan) ? kExitNoCommand : kExitOk;
}

// The run, then a last line on standard error for any exit code but 0, which says whose it is.
int RunAndSay(const std::vector<std::string>& args) {
    int iKind = kExitOk;
    int iExit = Run(args, iKind);
    if (iExit != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "quorel-host: exit %d: %s\n", iExit, ExitReason(iKind));
    }
    return iExit;
}

}  // namespace

#if defined(_WIN32)
// The command line as UTF-16, so that volume names and commands keep every character.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
    return RunAndSay(args);
}
#else
int main(int argc, char** argv) {
    return RunAndSay(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
