// QX_LOGGER: the traced build's trace log. The bytes it writes are read by people and by tools
// that parse the log, so every line keeps exactly the shape they expect.
#include "QXLogger.h"

#include "QXOwners.h"

#include <string>

namespace {

// The process-wide logger; made by GetLogger, deleted by the shadow-copy object's destructor.
QX_LOGGER* g_pLogger = NULL;

// Text buffers of the configuration and of formatting, in characters.
constexpr DWORD kPathChars = 2048;
constexpr int kFormatChars = 4096;
constexpr DWORD kDefaultLogLevel = 63;

inline void QXFindClose(HANDLE hFind) { ::FindClose(hFind); }
inline void QXLocalFree(HLOCAL hMem) { ::LocalFree(hMem); }
// A search from FindFirstFileW, which answers INVALID_HANDLE_VALUE on failure.
typedef CQXUniqueAny<HANDLE, QXFindClose, static_cast<uintptr_t>(-1)> CQXFindHandle;
// A buffer that FormatMessageW allocated for us.
typedef CQXUniqueAny<HLOCAL, QXLocalFree> CQXLocalMemory;

bool IsRecordKind(DWORD dwKind) {
    switch (dwKind) {
        case QX_TRACE_ERROR:
        case QX_TRACE_WARNING:
        case QX_TRACE_FUNCTION:
        case QX_TRACE_MESSAGE:
        case QX_TRACE_KIND16:
        case QX_TRACE_KIND32:
            return true;
        default:
            return false;
    }
}

LPCWSTR TagOf(DWORD dwKind) {
    if (dwKind == QX_TRACE_ERROR) return TEXT("ERROR : ");
    if (dwKind == QX_TRACE_WARNING) return TEXT("WARNING : ");
    return TEXT("");
}

}  // namespace

QX_LOGGER* GetLogger() {
    if (g_pLogger == NULL) g_pLogger = new QX_LOGGER();
    return g_pLogger;
}

void DeleteLogger() {
    QX_LOGGER* pLogger = g_pLogger;
    g_pLogger = NULL;
    delete pLogger;
}

QX_LOGGER* PeekLogger() { return g_pLogger; }

QX_LOGGER::QX_LOGGER()
    : m_hFile(INVALID_HANDLE_VALUE),
      m_bOpened(FALSE),
      m_dwLogLevel(0),
      m_nErrors(0),
      m_nWarnings(0) {
    ReadConfiguration();
}

QX_LOGGER::~QX_LOGGER() {
    if (m_bOpened) {
        WriteSummary();
        m_bOpened = FALSE;
        ::CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

void QX_LOGGER::ReadConfiguration() {
    WCHAR szDirectory[kPathChars];
    szDirectory[0] = 0;
    DWORD dwLen = ::GetCurrentDirectoryW(kPathChars, szDirectory);
    if (dwLen == 0 || dwLen >= kPathChars) {
        // No directory, or one too long for the buffer: neither the INI nor the default log
        // name can be built, so nothing is logged and the level keeps its default.
        m_dwLogLevel = kDefaultLogLevel;
        return;
    }
    CQXString strDirectory(szDirectory);
    if (szDirectory[dwLen - 1] != TEXT('\\')) strDirectory += TEXT("\\");

    CQXString strIniPath = strDirectory + TEXT("QX_LOG.INI");
    // Presence means openable for reading and writing: a read-only INI names no log file.
    CQXFileHandle hIni(::CreateFileW(strIniPath, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, NULL));
    bool bPresent = hIni.is_valid();
    hIni.reset();

    CQXString strLogName;
    if (bPresent) {
        CQXString strDefault = strDirectory + TEXT("QXFramework.LOG");
        WCHAR szValue[kPathChars];
        szValue[0] = 0;
        ::GetPrivateProfileStringW(TEXT("LOG"), TEXT("OutputFileNameQX"), strDefault, szValue,
                                   kPathChars, strIniPath);
        szValue[kPathChars - 1] = 0;
        strLogName = szValue;
        DWORD dwPos = 0;
        if (!strLogName.Find(TEXT(":\\"), &dwPos, 0)) strLogName = strDirectory + strLogName;
    }

    // Read even without a usable INI, so that a read-only one still sets the level.
    m_dwLogLevel = ::GetPrivateProfileIntW(TEXT("LOG"), TEXT("LogLevel"),
                                           static_cast<INT>(kDefaultLogLevel), strIniPath);

    OpenLogFile(strLogName);
}

void QX_LOGGER::OpenLogFile(const CQXString& strFileName) {
    if (strFileName.IsEmpty()) return;
    m_nErrors = 0;
    m_nWarnings = 0;

    WIN32_FIND_DATAW findData;
    CQXFindHandle hFind(::FindFirstFileW(strFileName, &findData));
    if (hFind.is_valid()) {
        hFind.reset();
        // An existing log is appended to and gets no second byte-order mark.
        m_hFile = ::CreateFileW(strFileName, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL);
        if (m_hFile != INVALID_HANDLE_VALUE) ::SetFilePointer(m_hFile, 0, NULL, FILE_END);
    } else {
        m_hFile = ::CreateFileW(strFileName, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_NEW, 0, NULL);
        if (m_hFile != INVALID_HANDLE_VALUE) {
            // Little-endian UTF-16 whatever the machine: the mark is these two bytes.
            static const BYTE kBom[2] = {0xFF, 0xFE};
            DWORD dwWritten = 0;
            ::WriteFile(m_hFile, kBom, sizeof(kBom), &dwWritten, NULL);
        }
    }

    m_bOpened = m_hFile != INVALID_HANDLE_VALUE ? TRUE : FALSE;
    if (m_bOpened) m_strHostName = GetHostName();
}

CQXString QX_LOGGER::GetHostName() {
    WCHAR szPath[MAX_PATH];
    szPath[0] = 0;
    ::GetModuleFileNameW(NULL, szPath, MAX_PATH);
    // A path that fills the buffer is not terminated on older systems.
    szPath[MAX_PATH - 1] = 0;

    DWORD dwHandle = 0;
    DWORD dwSize = ::GetFileVersionInfoSizeW(szPath, &dwHandle);
    if (dwSize == 0) return CQXString();

    CQXGlobalMemory hBlock(::GlobalAlloc(GMEM_MOVEABLE, dwSize));
    if (!hBlock) return CQXString();
    CQXGlobalLock lock(hBlock.get());
    LPVOID pBlock = lock.get();
    // A block the system did not fill holds no resource to walk.
    if (pBlock == NULL || !::GetFileVersionInfoW(szPath, 0, dwSize, pBlock)) return CQXString();

    LPVOID pValue = NULL;
    UINT uLen = 0;
    if (!::VerQueryValueW(pBlock, TEXT("\\StringFileInfo\\040C04B0\\OriginalFilename"), &pValue,
                          &uLen) &&
        !::VerQueryValueW(pBlock, TEXT("\\StringFileInfo\\040904B0\\OriginalFilename"), &pValue,
                          &uLen))
        return CQXString();
    if (pValue == NULL) return CQXString();

    // The value ends at its NUL, and never runs past the length the query gave.
    const WCHAR* pszValue = static_cast<const WCHAR*>(pValue);
    std::basic_string<WCHAR> strName;
    for (UINT i = 0; i < uLen && pszValue[i] != 0; ++i) strName += pszValue[i];
    return CQXString(strName.c_str());
}

int QX_LOGGER::WriteLine(CQXString strLine) {
    if (m_hFile == INVALID_HANDLE_VALUE) return 1;
    try {
        // Others may append to the shared file between our lines: always write at its end.
        ::SetFilePointer(m_hFile, 0, NULL, FILE_END);
        strLine += TEXT("\r\n");
        DWORD dwWritten = 0;
        ::WriteFile(m_hFile, static_cast<LPCWSTR>(strLine), 2 * strLine.GetLength(), &dwWritten,
                    NULL);
    } catch (...) {
        // Tracing never takes the host down; a lost line is not retried.
    }
    return 1;
}

void QX_LOGGER::WriteSummary() {
    CQXString strTime = FormatTimeStamp(::_time64(NULL));
    WriteLine(CQXString());
    if (m_nErrors == 0 && m_nWarnings == 0) {
        WriteLine(CQXString(TEXT("-> ")) + strTime);
    } else {
        WriteLine(m_strModuleName + TEXT(" -> ") + strTime);
        CQXString strCounts;
        strCounts.Format(TEXT("-> %u error(s), %u warning(s)"), m_nErrors, m_nWarnings);
        WriteLine(strCounts);
    }
    WriteLine(CQXString());
}

CQXString QX_LOGGER::FormatTimeStamp(__time64_t tNow) {
    if (tNow < 0) return CQXString();
    struct tm* pTime = ::_localtime64(&tNow);
    if (pTime == NULL) return CQXString();
    WCHAR szTime[kFormatChars];
    szTime[0] = 0;
    if (::wcsftime(szTime, kFormatChars, TEXT("%d/%m/%Y - %H:%M:%S"), pTime) == 0) szTime[0] = 0;
    return CQXString(szTime);
}

CQXString QX_LOGGER::FormatText(const char* pszFormat, va_list args, CQXString* pstrWideFormat) {
    WCHAR szFormat[kFormatChars];
    szFormat[0] = 0;
    if (pszFormat != NULL &&
        ::MultiByteToWideChar(CP_ACP, 0, pszFormat, -1, szFormat, kFormatChars) == 0) {
        // Too long for the buffer: keep what fits rather than read past it.
        szFormat[kFormatChars - 1] = 0;
    }
    if (pstrWideFormat != NULL) *pstrWideFormat = szFormat;

    WCHAR szText[kFormatChars];
    szText[0] = 0;
    // wvsprintfW stops at 1,024 characters with the terminator: longer texts are cut there.
    int iLen = ::wvsprintfW(szText, szFormat, args);
    if (iLen < 0) iLen = 0;
    szText[iLen < kFormatChars ? iLen : kFormatChars - 1] = 0;
    return CQXString(szText);
}

int QX_LOGGER::WriteRecord(DWORD dwKind, CQXString strText) {
    CQXString strPrefix;
    if (!m_strHostName.IsEmpty()) strPrefix = m_strHostName + TEXT("::");
    if (!m_strModuleName.IsEmpty()) strPrefix += m_strModuleName + TEXT("::");

    if ((dwKind & m_dwLogLevel) != dwKind || !IsRecordKind(dwKind)) return 0;
    if (dwKind == QX_TRACE_ERROR) ++m_nErrors;
    if (dwKind == QX_TRACE_WARNING) ++m_nWarnings;

    return WriteLine(strPrefix + m_strCurrent + TagOf(dwKind) + strText);
}

int QX_LOGGER::TraceEnter(const char* pszFormat, ...) {
    if ((m_dwLogLevel & QX_TRACE_FUNCTION) == 0) return 0;

    CQXString strWideFormat;
    va_list args;
    va_start(args, pszFormat);
    CQXString strText = FormatText(pszFormat, args, &strWideFormat);
    va_end(args);

    // The name comes from the format, so arguments holding "(" cannot change it.
    DWORD dwPos = 0;
    CQXString strName =
        strWideFormat.Find(TEXT('('), &dwPos, 0) ? strWideFormat.Left(dwPos) : strWideFormat;
    m_stackFunctions.push_back(strName);
    m_strCurrent = strName + TEXT(" : ");

    return WriteRecord(QX_TRACE_FUNCTION, CQXString(TEXT("ENTER ")) + strText);
}

int QX_LOGGER::TraceReturn(int iValue) {
    if ((m_dwLogLevel & QX_TRACE_FUNCTION) == 0) return iValue;

    CQXString strText;
    strText.Format(TEXT("RETURNED %d"), iValue);
    WriteRecord(QX_TRACE_FUNCTION, strText);
    WriteLine(CQXString());

    if (!m_stackFunctions.empty()) m_stackFunctions.pop_back();
    if (m_stackFunctions.empty())
        m_strCurrent = TEXT("");
    else
        m_strCurrent = m_stackFunctions.back() + TEXT(" : ");
    return iValue;
}

int QX_LOGGER::TraceMessage(const char* pszFormat, ...) {
    if ((m_dwLogLevel & QX_TRACE_MESSAGE) == 0) return 0;

    va_list args;
    va_start(args, pszFormat);
    CQXString strText = FormatText(pszFormat, args, NULL);
    va_end(args);

    return WriteRecord(QX_TRACE_MESSAGE, strText);
}

int QX_LOGGER::TraceError(const char* pszFormat, ...) {
    // A disabled kind leaves the caller's last-error code alone.
    if ((m_dwLogLevel & QX_TRACE_ERROR) == 0) return 0;

    va_list args;
    va_start(args, pszFormat);
    CQXString strText = FormatText(pszFormat, args, NULL);
    va_end(args);

    DWORD dwError = ::GetLastError();
    if (dwError != 0) {
        LPWSTR pszMessage = NULL;
        // Inserts are left as they stand: we have no arguments to give the system.
        DWORD dwChars =
            ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, dwError, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<LPWSTR>(&pszMessage), 0, NULL);
        CQXLocalMemory hMessage(pszMessage);
        if (dwChars != 0 && pszMessage != NULL) {
            strText += TEXT(" : ");
            strText += pszMessage;
        } else {
            CQXString strCode;
            strCode.Format(TEXT(" (Error %d)"), static_cast<int>(dwError));
            strText += strCode;
        }
        ::SetLastError(0);
    }

    return WriteRecord(QX_TRACE_ERROR, strText);
}
