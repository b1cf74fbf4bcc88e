// QX_LOGGER: the traced build's trace log. The bytes it writes are read by people and by tools
// that parse the log, so every line keeps exactly the shape they expect.
#include "QXLogger.h"

#include "QXOwners.h"
#include "QXText.h"

#include <cstring>
#include <string>

namespace {

// The process-wide logger; made on first use, deleted by the shadow-copy object's destructor.
// Read and changed only under g_LoggerLock.
QX_LOGGER* g_pLogger = NULL;
// Guards the logger's creation, each record and its deletion (CQXLoggerLock). Statically
// initialised: nothing has to run before the first object is made.
SRWLOCK g_LoggerLock = SRWLOCK_INIT;
// How many CQXLoggerLock live on this thread (IsInsideTracing).
thread_local int t_nInsideTracing = 0;

// Text buffers of the configuration and of formatting, in characters.
constexpr DWORD kPathChars = 2048;
constexpr int kFormatChars = 4096;
// A record line that fits here (prefix, text and line end; nearly every one) is put together on
// the stack: a record then costs no allocation besides the two calls that write it.
constexpr size_t kLineChars = 2048;
constexpr DWORD kDefaultLogLevel = 63;

inline void QXFindClose(HANDLE hFind) { ::FindClose(hFind); }
// A search from FindFirstFileW, which answers INVALID_HANDLE_VALUE on failure.
typedef CQXUniqueAny<HANDLE, QXFindClose, static_cast<uintptr_t>(-1)> CQXFindHandle;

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

// Widens an 8-bit format into szFormat (kFormatChars characters). False when it cannot be
// widened whole: the record it belongs to cannot be built.
bool WidenFormat(const char* pszFormat, WCHAR* szFormat) noexcept {
    szFormat[0] = 0;
    if (pszFormat == NULL) return true;
    if (::MultiByteToWideChar(CP_ACP, 0, pszFormat, -1, szFormat, kFormatChars) != 0) return true;
    szFormat[kFormatChars - 1] = 0;
    return false;
}

// A string's characters for PutRecord: null when it is out of memory, as its text does not say.
const WCHAR* TextOf(const CQXString& str) {
    return str.IsOutOfMemory() ? NULL : static_cast<LPCWSTR>(str);
}

// Flags, width, precision and size of a directive: what may stand between "%" and its type.
bool IsDirectivePart(WCHAR ch) {
    switch (ch) {
        case TEXT('-'):
        case TEXT('+'):
        case TEXT(' '):
        case TEXT('#'):
        case TEXT('.'):
        case TEXT('*'):
        case TEXT('l'):
        case TEXT('h'):
        case TEXT('w'):
        case TEXT('I'):
            return true;
        default:
            return ch >= TEXT('0') && ch <= TEXT('9');
    }
}

// Whether a text formatted from szFormat may hold a NUL before its end. Only a character
// conversion can put one there (%c or %C, after any flags, width, precision and size); anything
// that might be one counts as one.
bool MayPutNul(const WCHAR* szFormat) {
    for (const WCHAR* pch = szFormat; *pch != 0; ++pch) {
        if (*pch != TEXT('%')) continue;
        ++pch;
        while (IsDirectivePart(*pch)) ++pch;
        if (*pch == TEXT('c') || *pch == TEXT('C')) return true;
        if (*pch == 0) break;
    }
    return false;
}

// Puts the arguments into a widened format, in szText (kFormatChars characters); wvsprintfW
// stops at 1,024 characters with the terminator, so longer texts are cut there. The text's
// length (up to its first NUL, as a string made from it holds), or -1 when it cannot be built.
int PutArguments(const WCHAR* szFormat, va_list args, WCHAR* szText) noexcept {
    szText[0] = 0;
    int iLen = ::wvsprintfW(szText, szFormat, args);
    if (iLen < 0) return -1;
    const int iEnd = iLen < kFormatChars ? iLen : kFormatChars - 1;
    szText[iEnd] = 0;
    // Measured only where it could be shorter: every record's text would otherwise be read twice.
    return MayPutNul(szFormat) ? static_cast<int>(QXTextLength(szText)) : iEnd;
}

// The same into a string. False when the text cannot be built.
bool PutArguments(const WCHAR* szFormat, va_list args, CQXString& strText) noexcept {
    WCHAR szText[kFormatChars];
    if (PutArguments(szFormat, args, szText) < 0) return false;
    strText = szText;
    return !strText.IsOutOfMemory();
}

// Appends a line of cchLine characters with one seek to the end and one write.
void WriteAtEnd(HANDLE hFile, const WCHAR* pchLine, size_t cchLine) noexcept {
    try {
        // Others may append to the shared file between our lines: always write at its end.
        ::SetFilePointer(hFile, 0, NULL, FILE_END);
        DWORD dwWritten = 0;
        ::WriteFile(hFile, pchLine, static_cast<DWORD>(2 * cchLine), &dwWritten, NULL);
    } catch (...) {
        // Tracing never takes the host down; a lost line is not retried.
    }
}

// A line longer than the stack's buffer, put together on the heap: without the memory for all
// of it, it is dropped whole (false). Every piece ends at its length with a NUL.
bool AppendLongLine(HANDLE hFile, const WCHAR* const* apchPieces, int nPieces) noexcept {
    CQXString strLine;
    for (int i = 0; i < nPieces; ++i) strLine += apchPieces[i];
    strLine += TEXT("\r\n");
    if (strLine.IsOutOfMemory()) return false;
    WriteAtEnd(hFile, strLine, strLine.GetLength());
    return true;
}

// Keeps the calling thread's last-error code as the caller left it: the logger's own calls (a
// write that fails, a format that cannot be widened) must hand no code of theirs to the caller,
// nor to a later error record that appends the system's text for it.
class CLastErrorKept {
public:
    CLastErrorKept() : m_dwError(::GetLastError()) {}
    CLastErrorKept(const CLastErrorKept&) = delete;
    CLastErrorKept& operator=(const CLastErrorKept&) = delete;
    ~CLastErrorKept() { ::SetLastError(m_dwError); }

    DWORD Value() const { return m_dwError; }
    // The code to leave instead (TraceError clears it).
    void Leave(DWORD dwError) { m_dwError = dwError; }

private:
    DWORD m_dwError;
};

}  // namespace

CQXLoggerLock::CQXLoggerLock() noexcept {
    ::AcquireSRWLockExclusive(&g_LoggerLock);
    ++t_nInsideTracing;
}

CQXLoggerLock::~CQXLoggerLock() {
    --t_nInsideTracing;
    ::ReleaseSRWLockExclusive(&g_LoggerLock);
}

QX_LOGGER* CQXLoggerLock::Get() {
    if (g_pLogger == NULL) g_pLogger = new QX_LOGGER();
    return g_pLogger;
}

QX_LOGGER* CQXLoggerLock::TryGet() noexcept {
    try {
        return Get();
    } catch (...) {
        return NULL;
    }
}

QX_LOGGER* CQXLoggerLock::Peek() const noexcept { return g_pLogger; }

void CQXLoggerLock::Delete() noexcept {
    QX_LOGGER* pLogger = g_pLogger;
    g_pLogger = NULL;
    delete pLogger;
}

bool IsInsideTracing() noexcept { return t_nInsideTracing > 0; }

QX_LOGGER* GetLogger() {
    CQXLoggerLock lock;
    return lock.Get();
}

void DeleteLogger() noexcept {
    CQXLoggerLock lock;
    lock.Delete();
}

QX_LOGGER* PeekLogger() noexcept {
    CQXLoggerLock lock;
    return lock.Peek();
}

QX_LOGGER::QX_LOGGER()
    : m_hFile(INVALID_HANDLE_VALUE),
      m_bOpened(FALSE),
      m_nUntracked(0),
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
    if (strIniPath.IsOutOfMemory()) {
        // No memory for the INI's path: the same as no directory.
        m_dwLogLevel = kDefaultLogLevel;
        return;
    }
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
        if (!strLogName.IsOutOfMemory() && !strLogName.Find(TEXT(":\\"), &dwPos, 0))
            strLogName = strDirectory + strLogName;
        // A name that could not be built whole (its default included) names no file: an
        // empty name opens nothing.
        if (strDefault.IsOutOfMemory() || strLogName.IsOutOfMemory()) strLogName = TEXT("");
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
    // Owned from the moment it is opened until the logger takes it: a construction that fails
    // on the way (the host name) closes it again.
    CQXFileHandle hFile;
    if (hFind.is_valid()) {
        hFind.reset();
        // An existing log is appended to and gets no second byte-order mark.
        hFile.reset(::CreateFileW(strFileName, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS, 0, NULL));
        if (hFile) ::SetFilePointer(hFile.get(), 0, NULL, FILE_END);
    } else {
        hFile.reset(::CreateFileW(strFileName, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_NEW, 0, NULL));
        if (hFile) {
            // Little-endian UTF-16 whatever the machine: the mark is these two bytes.
            static const BYTE kBom[2] = {0xFF, 0xFE};
            DWORD dwWritten = 0;
            ::WriteFile(hFile.get(), kBom, sizeof(kBom), &dwWritten, NULL);
        }
    }
    if (!hFile) return;

    m_strHostName = GetHostName();
    m_hFile = hFile.release();
    m_bOpened = TRUE;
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

int QX_LOGGER::WriteLine(CQXString strLine) noexcept {
    AppendLine(strLine);
    return 1;
}

bool QX_LOGGER::AppendLine(const CQXString& strLine) noexcept {
    // A line without the memory for all of it is dropped whole, never written in part.
    if (strLine.IsOutOfMemory()) return false;
    const WCHAR* apchPieces[1] = {strLine};
    const DWORD acchPieces[1] = {strLine.GetLength()};
    return AppendPieces(apchPieces, acchPieces, 1);
}

bool QX_LOGGER::AppendPieces(const WCHAR* const* apchPieces, const DWORD* acchPieces,
                             int nPieces) noexcept {
    if (m_hFile == INVALID_HANDLE_VALUE) return true;
    size_t cchLine = 2;
    for (int i = 0; i < nPieces; ++i) {
        // Counted only as far as the buffer goes, so the sum cannot wrap round.
        if (acchPieces[i] > kLineChars - cchLine)
            return AppendLongLine(m_hFile, apchPieces, nPieces);
        cchLine += acchPieces[i];
    }

    WCHAR szLine[kLineChars];
    WCHAR* pch = szLine;
    for (int i = 0; i < nPieces; ++i) {
        // The separators and tags are a few characters: not worth a call each.
        const DWORD cch = acchPieces[i];
        if (cch <= 8) {
            for (DWORD j = 0; j < cch; ++j) pch[j] = apchPieces[i][j];
        } else {
            std::memcpy(pch, apchPieces[i], cch * sizeof(WCHAR));
        }
        pch += cch;
    }
    pch[0] = TEXT('\r');
    pch[1] = TEXT('\n');
    WriteAtEnd(m_hFile, szLine, cchLine);
    return true;
}

void QX_LOGGER::WriteSummary() noexcept {
    CLastErrorKept lastError;
    CQXString strTime = FormatTimeStamp(::_time64(NULL));
    WriteLine(CQXString());
    // Converting the time stamp to a text would lose its memory failure: look at it here.
    const bool bTime = !strTime.IsOutOfMemory();
    // A log without errors or warnings gets the bare time stamp; otherwise the stamp names the
    // module and the counts follow.
    const bool bClean = m_nErrors == 0 && m_nWarnings == 0;
    CQXString strLine = bClean ? CQXString(TEXT("-> ")) : m_strModuleName + TEXT(" -> ");
    strLine += strTime;
    if (bTime) WriteLine(strLine);
    if (!bClean) {
        CQXString strCounts;
        if (strCounts.Format(TEXT("-> %u error(s), %u warning(s)"), m_nErrors, m_nWarnings) >= 0)
            WriteLine(strCounts);
    }
    WriteLine(CQXString());
}

CQXString QX_LOGGER::FormatTimeStamp(__time64_t tNow) noexcept {
    if (tNow < 0) return CQXString();
    struct tm* pTime = ::_localtime64(&tNow);
    if (pTime == NULL) return CQXString();
    WCHAR szTime[kFormatChars];
    szTime[0] = 0;
    if (::wcsftime(szTime, kFormatChars, TEXT("%d/%m/%Y - %H:%M:%S"), pTime) == 0) szTime[0] = 0;
    return CQXString(szTime);
}

int QX_LOGGER::WriteRecord(DWORD dwKind, CQXString strText) noexcept {
    return PutRecord(dwKind, TextOf(strText), strText.GetLength(), NULL);
}

int QX_LOGGER::PutRecord(DWORD dwKind, const WCHAR* pchText, DWORD cchText,
                         bool* pbWritten) noexcept {
    if (pbWritten != NULL) *pbWritten = false;
    if ((dwKind & m_dwLogLevel) != dwKind || !IsRecordKind(dwKind)) return 0;
    if (dwKind == QX_TRACE_ERROR) ++m_nErrors;
    if (dwKind == QX_TRACE_WARNING) ++m_nWarnings;

    if (pchText != NULL && WriteRecordLine(dwKind, pchText, cchText) && pbWritten != NULL)
        *pbWritten = true;
    return 1;
}

bool QX_LOGGER::WriteRecordLine(DWORD dwKind, const WCHAR* pchText, DWORD cchText) noexcept {
    if (m_nUntracked != 0) return false;
    // A string's text does not carry its memory failure along: every piece is looked at first.
    if (m_strHostName.IsOutOfMemory() || m_strModuleName.IsOutOfMemory() ||
        m_strCurrent.IsOutOfMemory())
        return false;
    static const WCHAR kSeparator[] = TEXT("::");
    const WCHAR* apchPieces[7];
    DWORD acchPieces[7];
    int nPieces = 0;
    auto add = [&](const WCHAR* pch, DWORD cch) {
        apchPieces[nPieces] = pch;
        acchPieces[nPieces] = cch;
        ++nPieces;
    };
    if (!m_strHostName.IsEmpty()) {
        add(m_strHostName, m_strHostName.GetLength());
        add(kSeparator, 2);
    }
    if (!m_strModuleName.IsEmpty()) {
        add(m_strModuleName, m_strModuleName.GetLength());
        add(kSeparator, 2);
    }
    add(m_strCurrent, m_strCurrent.GetLength());
    const WCHAR* pszTag = TagOf(dwKind);
    add(pszTag, static_cast<DWORD>(QXTextLength(pszTag)));
    add(pchText, cchText);
    return AppendPieces(apchPieces, acchPieces, nPieces);
}

int QX_LOGGER::TraceEnter(const char* pszFormat, ...) noexcept {
    if ((m_dwLogLevel & QX_TRACE_FUNCTION) == 0) return 0;
    CLastErrorKept lastError;

    WCHAR szFormat[kFormatChars];
    const bool bWidened = WidenFormat(pszFormat, szFormat);
    CQXString strText;
    bool bText = false;
    if (bWidened) {
        va_list args;
        va_start(args, pszFormat);
        bText = PutArguments(szFormat, args, strText);
        va_end(args);
    }

    // The name comes from the format, so arguments holding "(" cannot change it.
    CQXString strName;
    bool bTracked = false;
    if (bWidened && m_nUntracked == 0) {
        CQXString strWideFormat(szFormat);
        DWORD dwPos = 0;
        strName =
            strWideFormat.Find(TEXT('('), &dwPos, 0) ? strWideFormat.Left(dwPos) : strWideFormat;
        if (!strName.IsOutOfMemory()) {
            try {
                m_stackFunctions.push_back(strName);
                bTracked = true;
            } catch (...) {
                // The stack cannot grow: this level is counted instead.
            }
        }
    }
    if (!bTracked) {
        // A level without a known name, or inside one: its records are dropped, and its
        // return pops nothing from the stack.
        ++m_nUntracked;
        return 1;
    }
    m_strCurrent = strName + TEXT(" : ");

    if (!bText) return PutRecord(QX_TRACE_FUNCTION, NULL, 0, NULL);
    CQXString strRecord(TEXT("ENTER "));
    strRecord += strText;
    return PutRecord(QX_TRACE_FUNCTION, TextOf(strRecord), strRecord.GetLength(), NULL);
}

int QX_LOGGER::TraceReturn(int iValue) noexcept {
    if ((m_dwLogLevel & QX_TRACE_FUNCTION) == 0) return iValue;
    CLastErrorKept lastError;

    CQXString strText;
    const bool bText = strText.Format(TEXT("RETURNED %d"), iValue) >= 0;
    bool bWritten = false;
    PutRecord(QX_TRACE_FUNCTION, bText ? TextOf(strText) : NULL, strText.GetLength(), &bWritten);
    // The empty line belongs to the return record: without it, it would stand alone.
    if (bWritten) WriteLine(CQXString());

    if (m_nUntracked != 0)
        --m_nUntracked;
    else if (!m_stackFunctions.empty())
        m_stackFunctions.pop_back();
    if (m_stackFunctions.empty())
        m_strCurrent = TEXT("");
    else
        m_strCurrent = m_stackFunctions.back() + TEXT(" : ");
    return iValue;
}

int QX_LOGGER::TraceMessage(const char* pszFormat, ...) noexcept {
    if ((m_dwLogLevel & QX_TRACE_MESSAGE) == 0) return 0;
    CLastErrorKept lastError;

    WCHAR szFormat[kFormatChars];
    WCHAR szText[kFormatChars];
    int iLen = -1;
    if (WidenFormat(pszFormat, szFormat)) {
        va_list args;
        va_start(args, pszFormat);
        iLen = PutArguments(szFormat, args, szText);
        va_end(args);
    }
    return PutRecord(QX_TRACE_MESSAGE, iLen >= 0 ? szText : NULL,
                     static_cast<DWORD>(iLen >= 0 ? iLen : 0), NULL);
}

int QX_LOGGER::TraceError(const char* pszFormat, ...) noexcept {
    // A disabled kind leaves the caller's last-error code alone.
    if ((m_dwLogLevel & QX_TRACE_ERROR) == 0) return 0;
    // The caller's code, whatever the formatting's own calls do to the thread's.
    CLastErrorKept lastError;

    WCHAR szFormat[kFormatChars];
    CQXString strText;
    bool bText = WidenFormat(pszFormat, szFormat);
    if (bText) {
        va_list args;
        va_start(args, pszFormat);
        bText = PutArguments(szFormat, args, strText);
        va_end(args);
    }

    const DWORD dwError = lastError.Value();
    if (dwError != 0) {
        // A record that is dropped anyway needs no system text.
        if (bText) {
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
                if (strCode.Format(TEXT(" (Error %d)"), static_cast<int>(dwError)) < 0 ||
                    strCode.IsOutOfMemory())
                    bText = false;
                strText += strCode;
            }
        }
    }
    lastError.Leave(0);

    return PutRecord(QX_TRACE_ERROR, bText ? TextOf(strText) : NULL, strText.GetLength(), NULL);
}
