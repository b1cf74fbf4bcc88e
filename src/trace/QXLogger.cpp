// QX_LOGGER: the traced build's trace log. The bytes it writes are read by people and by tools
// that parse the log, so every line keeps exactly the shape they expect. Other processes may
// write to the same file: each record, and the summary, goes to its end in one write.
#include "QXLogger.h"

#include "QXLogLine.h"
#include "QXText.h"

#include <cstdint>
#include <cstring>
#include <string>

// Text buffers of the configuration and of formatting, in characters.
constexpr DWORD kPathChars = 2048;
constexpr int kFormatChars = 4096;

WCHAR* CQXLogLine::LongRoom(size_t cch) noexcept {
    try {
        if (m_strLong.empty()) {
            // Room for what usually follows (the text, the line end): one allocation.
            m_strLong.reserve(2 * (m_cch + cch));
            m_strLong.assign(m_szShort, m_cch);
        }
        m_strLong.resize(m_cch + cch);
        return &m_strLong[m_cch];
    } catch (...) {
        m_bFailed = true;
        return NULL;
    }
}

namespace {

// The process-wide logger; made on first use, deleted by the shadow-copy object's destructor.
// Read and changed only under g_LoggerLock.
QX_LOGGER* g_pLogger = NULL;
// Guards the logger's creation, each record and its deletion (CQXLoggerLock). Statically
// initialised: nothing has to run before the first object is made.
SRWLOCK g_LoggerLock = SRWLOCK_INIT;
// How many CQXLoggerLock live on this thread (IsInsideTracing).
thread_local int t_nInsideTracing = 0;

constexpr DWORD kDefaultLogLevel = 63;

// The file's lock is held for one write, or for the file's opening: far below a second, even on
// a slow share. A holder that keeps it longer has hung, or squats on the name; waiting without
// end would stop the host's backup with it. So a logger waits this long once, then writes
// without the lock for the rest of its life: its lines still go to the end of the file in one
// write each, whole where the system's appending is atomic (Windows), possibly mixed with the
// holder's where it is not (Wine). A holder that ended while holding it (a crash) left it
// abandoned: the next wait takes it at once.
constexpr DWORD kLockWaitMs = 2000;
// "Global\QX_LOG-" and 16 hexadecimal digits.
constexpr size_t kLockNameChars = 32;

// One of the six kinds: a single bit of the level's six.
bool IsRecordKind(DWORD dwKind) {
    return dwKind != 0 && (dwKind & (dwKind - 1)) == 0 && dwKind <= QX_TRACE_KIND32;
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

// A record's format, widened. Plain ASCII is widened here, each byte the character of its value,
// as every ANSI code page has it: every format of the library is ASCII, and the system's
// conversion weighed a fifth of a record's own work. Any other format (or one too long for the
// buffer) goes through the system's conversion, and is not widened when that fails. A null
// format is the empty one.
class CWideFormat {
public:
    explicit CWideFormat(const char* pszFormat) noexcept : m_bWidened(true) {
        if (pszFormat == NULL) pszFormat = "";
        const size_t cch = std::strlen(pszFormat);
        unsigned char uBits = 0;  // of the byte's width: the compiler vectorises the loop then
        if (cch < kFormatChars) {
            for (size_t i = 0; i <= cch; ++i) {
                const unsigned char ch = static_cast<unsigned char>(pszFormat[i]);
                uBits |= ch;
                m_szFormat[i] = ch;
            }
        }
        if (cch >= kFormatChars || uBits >= 0x80)
            m_bWidened =
                ::MultiByteToWideChar(CP_ACP, 0, pszFormat, -1, m_szFormat, kFormatChars) != 0;
    }
    CWideFormat(const CWideFormat&) = delete;
    CWideFormat& operator=(const CWideFormat&) = delete;

    // The widened format, or null when it could not be widened whole.
    WCHAR* Get() { return m_bWidened ? m_szFormat : NULL; }

private:
    WCHAR m_szFormat[kFormatChars];
    bool m_bWidened;
};

// The name of the file's lock: the same for every process that writes to the file under the
// same path. A path may be longer than a name can be, so the name holds the path's hash, with
// case and the kind of slash not counted, as in file names. Two paths that share a hash share
// a lock, which costs them nothing but waits.
LPCWSTR LockName(const CQXString& strPath, WCHAR (&szName)[kLockNameChars]) {
    uint64_t uHash = 14695981039346656037ull;  // 64-bit FNV-1a
    for (const WCHAR* pch = strPath; *pch != 0; ++pch) {
        WCHAR ch = *pch;
        if (ch >= TEXT('a') && ch <= TEXT('z')) ch = static_cast<WCHAR>(ch - TEXT('a') + TEXT('A'));
        if (ch == TEXT('/')) ch = TEXT('\\');
        uHash = (uHash ^ static_cast<uint16_t>(ch)) * 1099511628211ull;
    }
    QXCopyText(szName, kLockNameChars, TEXT("Global\\QX_LOG-"));
    WCHAR* pch = szName + QXTextLength(szName);
    for (int iShift = 60; iShift >= 0; iShift -= 4)
        *pch++ = TEXT("0123456789ABCDEF")[(uHash >> iShift) & 0xF];
    *pch = 0;
    return szName;
}

// Opens the log for appending: the system puts every write at the end of the file, where other
// processes append too. A file that is not there is created with the byte-order mark; an
// existing one, even an empty one, gets none.
CQXFileHandle OpenForAppending(const CQXString& strFileName) {
    const DWORD dwAccess = GENERIC_READ | FILE_APPEND_DATA;
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    WIN32_FIND_DATAW findData;
    CQXFindHandle hFind(::FindFirstFileW(strFileName, &findData));
    if (!hFind) {
        CQXFileHandle hFile(
            ::CreateFileW(strFileName, dwAccess, dwShare, NULL, CREATE_NEW, 0, NULL));
        if (hFile) {
            // Little-endian UTF-16 whatever the machine: the mark is these two bytes.
            static const BYTE kBom[2] = {0xFF, 0xFE};
            DWORD dwWritten = 0;
            ::WriteFile(hFile.get(), kBom, sizeof(kBom), &dwWritten, NULL);
            return hFile;
        }
        // Made meanwhile by someone who does not take the lock: appended to as it is.
        if (::GetLastError() != ERROR_FILE_EXISTS) return hFile;
    }
    return CQXFileHandle(::CreateFileW(strFileName, dwAccess, dwShare, NULL, OPEN_ALWAYS, 0, NULL));
}

// The current directory with a backslash at its end; empty when there is none, or when it is
// too long for its buffer or for the memory at hand.
CQXString CurrentDirectory() {
    WCHAR szDirectory[kPathChars];
    szDirectory[0] = 0;
    const DWORD dwLen = ::GetCurrentDirectoryW(kPathChars, szDirectory);
    if (dwLen == 0 || dwLen >= kPathChars) return CQXString();
    CQXString strDirectory(szDirectory);
    if (szDirectory[dwLen - 1] != TEXT('\\')) strDirectory += TEXT("\\");
    return strDirectory;
}

// Presence means openable for reading and writing: a read-only INI names no log file.
bool IsIniPresent(const CQXString& strIniPath) {
    CQXFileHandle hIni(::CreateFileW(strIniPath, GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, NULL));
    return hIni.is_valid();
}

// The log file the INI names, below the directory unless it names a drive; empty (no file) when
// the name cannot be built whole.
CQXString LogFileName(const CQXString& strDirectory, const CQXString& strIniPath) {
    CQXString strDefault = strDirectory + TEXT("QXFramework.LOG");
    WCHAR szValue[kPathChars];
    szValue[0] = 0;
    ::GetPrivateProfileStringW(TEXT("LOG"), TEXT("OutputFileNameQX"), strDefault, szValue,
                               kPathChars, strIniPath);
    szValue[kPathChars - 1] = 0;
    CQXString strLogName(szValue);
    DWORD dwPos = 0;
    if (!strLogName.IsOutOfMemory() && !strLogName.Find(TEXT(":\\"), &dwPos, 0))
        strLogName = strDirectory + strLogName;
    if (strDefault.IsOutOfMemory() || strLogName.IsOutOfMemory()) return CQXString();
    return strLogName;
}

// Appends what the system says of dwError: " : " and its US English text as it gives it, or
// " (Error n)" when it has none. False when that cannot be built: the record is then dropped.
bool AppendSystemText(DWORD dwError, CQXLogLine& line) noexcept {
    if (dwError == 0) return true;
    LPWSTR pszMessage = NULL;
    // Inserts are left as they stand: we have no arguments to give the system.
    const DWORD dwChars = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        NULL, dwError, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<LPWSTR>(&pszMessage), 0, NULL);
    CQXLocalMemory hMessage(pszMessage);
    if (dwChars != 0 && pszMessage != NULL) {
        line << TEXT(" : ");
        line.Append(pszMessage, QXTextLength(pszMessage));
        return true;
    }
    CQXString strCode;
    if (strCode.Format(TEXT(" (Error %d)"), static_cast<int>(dwError)) < 0) return false;
    line << strCode;
    return true;
}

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

// ---- The file ---------------------------------------------------------------------------------

QX_LOGGER::QX_LOGGER()
    : m_hFile(INVALID_HANDLE_VALUE),
      m_bOpened(FALSE),
      m_bPrefixKept(false),
      m_cchPrefix(0),
      m_nPrefixModule(0),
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
    // No directory, or no memory for the INI's path: neither the INI nor the default log name
    // can be built, so nothing is logged and the level keeps its default.
    m_dwLogLevel = kDefaultLogLevel;
    const CQXString strDirectory = CurrentDirectory();
    if (strDirectory.IsEmpty()) return;
    const CQXString strIniPath = strDirectory + TEXT("QX_LOG.INI");
    if (strIniPath.IsOutOfMemory()) return;

    const CQXString strLogName =
        IsIniPresent(strIniPath) ? LogFileName(strDirectory, strIniPath) : CQXString();
    // Read even without a usable INI, so that a read-only one still sets the level.
    m_dwLogLevel = ::GetPrivateProfileIntW(TEXT("LOG"), TEXT("LogLevel"),
                                           static_cast<INT>(kDefaultLogLevel), strIniPath);
    OpenLogFile(strLogName);
}

void QX_LOGGER::OpenLogFile(const CQXString& strFileName) {
    if (strFileName.IsEmpty()) return;
    m_nErrors = 0;
    m_nWarnings = 0;

    // Loggers of other processes may open the file at the same moment: under the lock, one of
    // them finds it missing and creates it with its mark, the others find it there.
    WCHAR szLockName[kLockNameChars];
    m_hLock.reset(::CreateMutexW(NULL, FALSE, LockName(strFileName, szLockName)));
    // Owned from the moment it is opened until the logger takes it: a construction that fails
    // on the way (the host name) closes it again.
    CQXFileHandle hFile;
    {
        CQXMutexHold hold = Lock();
        hFile = OpenForAppending(strFileName);
    }
    if (!hFile) {
        m_hLock.reset();
        return;
    }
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

CQXMutexHold QX_LOGGER::Lock() noexcept {
    if (!m_hLock) return CQXMutexHold();
    const DWORD dwWait = ::WaitForSingleObject(m_hLock.get(), kLockWaitMs);
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED) return CQXMutexHold(m_hLock.get());
    // Held too long, or not to be waited for: not asked for again (see kLockWaitMs).
    m_hLock.reset();
    return CQXMutexHold();
}

void QX_LOGGER::Write(CQXLogLine& line) noexcept {
    line << TEXT("\r\n");
    // A line without the memory for all of it is dropped whole, never written in part.
    if (m_hFile == INVALID_HANDLE_VALUE || line.Failed()) return;
    try {
        CQXMutexHold hold = Lock();
        DWORD dwWritten = 0;
        ::WriteFile(m_hFile, line.Data(), static_cast<DWORD>(line.Length() * sizeof(WCHAR)),
                    &dwWritten, NULL);
    } catch (...) {
        // Tracing never takes the host down; a lost line is not retried.
    }
}

int QX_LOGGER::WriteLine(CQXString strLine) noexcept {
    CQXLogLine line;
    line << strLine;
    Write(line);
    return 1;
}

void QX_LOGGER::WriteSummary() noexcept {
    CLastErrorKept lastError;
    const CQXString strTime = FormatTimeStamp(::_time64(NULL));
    // One write, so that no other process's line comes between the summary's lines: an empty
    // line; the time stamp, bare in a log without errors or warnings, otherwise after the
    // module's name and followed by the counts; an empty line (Write's line end).
    const bool bClean = m_nErrors == 0 && m_nWarnings == 0;
    CQXLogLine line;
    line << TEXT("\r\n");
    // A time stamp that could not be made leaves its line out.
    if (!strTime.IsOutOfMemory()) {
        if (!bClean) line << m_strModuleName << TEXT(" ");
        line << TEXT("-> ") << strTime << TEXT("\r\n");
    }
    CQXString strCounts;
    if (!bClean &&
        strCounts.Format(TEXT("-> %u error(s), %u warning(s)"), m_nErrors, m_nWarnings) >= 0)
        line << strCounts << TEXT("\r\n");
    Write(line);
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

// ---- Records ----------------------------------------------------------------------------------

bool QX_LOGGER::Accept(DWORD dwKind) noexcept {
    if ((dwKind & m_dwLogLevel) != dwKind || !IsRecordKind(dwKind)) return false;
    if (dwKind == QX_TRACE_ERROR) ++m_nErrors;
    if (dwKind == QX_TRACE_WARNING) ++m_nWarnings;
    return true;
}

bool QX_LOGGER::BeginRecord(DWORD dwKind, CQXLogLine& line) noexcept {
    if (m_hFile == INVALID_HANDLE_VALUE || m_nUntracked != 0) return false;
    // Checked first: an empty part is left out, while one out of memory drops the record.
    if (m_strHostName.IsOutOfMemory() || m_strModuleName.IsOutOfMemory()) return false;
    if (m_bPrefixKept && m_nPrefixModule == m_strModuleName.Changes()) {
        line.Append(m_szPrefix, m_cchPrefix);
    } else {
        if (!m_strHostName.IsEmpty()) line << m_strHostName << TEXT("::");
        if (!m_strModuleName.IsEmpty()) line << m_strModuleName << TEXT("::");
        line << m_strCurrent;
        // Kept for the records that follow, when it fits (a longer one is put together each
        // time).
        m_bPrefixKept = !line.Failed() && line.Length() <= kPrefixChars;
        if (m_bPrefixKept) {
            m_cchPrefix = line.Length();
            m_nPrefixModule = m_strModuleName.Changes();
            std::memcpy(m_szPrefix, line.Data(), m_cchPrefix * sizeof(WCHAR));
        }
    }
    if (dwKind == QX_TRACE_ERROR) line << TEXT("ERROR : ");
    if (dwKind == QX_TRACE_WARNING) line << TEXT("WARNING : ");
    return true;
}

int QX_LOGGER::WriteRecord(DWORD dwKind, CQXString strText) noexcept {
    if (!Accept(dwKind)) return 0;
    CQXLogLine line;
    if (BeginRecord(dwKind, line)) {
        line << strText;
        Write(line);
    }
    return 1;
}

int QX_LOGGER::Trace(DWORD dwKind, const char* pszFormat, va_list args) noexcept {
    // A disabled kind costs nothing and changes nothing, the last-error code included.
    if ((m_dwLogLevel & dwKind) == 0) return 0;
    // The caller's code, whatever the formatting's own calls do to the thread's.
    CLastErrorKept lastError;
    CWideFormat format(pszFormat);
    // A level whose name is not known has no record of its own.
    if (dwKind == QX_TRACE_FUNCTION && !EnterFunction(format.Get())) return 1;

    Accept(dwKind);
    CQXLogLine line;
    // The arguments are put in for a record that is written only, straight into its line.
    if (format.Get() != NULL && BeginRecord(dwKind, line)) {
        if (dwKind == QX_TRACE_FUNCTION) line << TEXT("ENTER ");
        if (line.Print(format.Get(), args) &&
            (dwKind != QX_TRACE_ERROR || AppendSystemText(lastError.Value(), line)))
            Write(line);
    }
    if (dwKind == QX_TRACE_ERROR) lastError.Leave(0);
    return 1;
}

int QX_LOGGER::TraceEnter(const char* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    const int iResult = Trace(QX_TRACE_FUNCTION, pszFormat, args);
    va_end(args);
    return iResult;
}

int QX_LOGGER::TraceMessage(const char* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    const int iResult = Trace(QX_TRACE_MESSAGE, pszFormat, args);
    va_end(args);
    return iResult;
}

int QX_LOGGER::TraceError(const char* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    const int iResult = Trace(QX_TRACE_ERROR, pszFormat, args);
    va_end(args);
    return iResult;
}

int QX_LOGGER::TraceReturn(int iValue) noexcept {
    if ((m_dwLogLevel & QX_TRACE_FUNCTION) == 0) return iValue;
    CLastErrorKept lastError;
    CQXString strText;
    const bool bText = strText.Format(TEXT("RETURNED %d"), iValue) >= 0;
    Accept(QX_TRACE_FUNCTION);
    CQXLogLine line;
    // The empty line belongs to the return record: written with it, never alone.
    if (bText && BeginRecord(QX_TRACE_FUNCTION, line)) {
        line << strText << TEXT("\r\n");
        Write(line);
    }
    LeaveFunction();
    return iValue;
}

bool QX_LOGGER::EnterFunction(WCHAR* szFormat) noexcept {
    if (szFormat != NULL && m_nUntracked == 0) {
        // The name comes from the format, so arguments holding "(" cannot change it; the format
        // is left whole for them.
        WCHAR* pch = szFormat;
        while (*pch != 0 && *pch != TEXT('(')) ++pch;
        const WCHAR chCut = *pch;
        *pch = 0;
        const CQXString strName(szFormat);
        *pch = chCut;
        if (!strName.IsOutOfMemory()) {
            try {
                m_stackFunctions.push_back(strName);
                m_strCurrent = strName + TEXT(" : ");
                m_bPrefixKept = false;
                return true;
            } catch (...) {
                // The stack cannot grow: this level is counted instead.
            }
        }
    }
    // A level without a known name, or inside one: its records are dropped, and its return
    // pops nothing from the stack.
    ++m_nUntracked;
    return false;
}

void QX_LOGGER::LeaveFunction() noexcept {
    if (m_nUntracked != 0)
        --m_nUntracked;
    else if (!m_stackFunctions.empty())
        m_stackFunctions.pop_back();
    m_strCurrent = m_stackFunctions.empty() ? CQXString() : m_stackFunctions.back() + TEXT(" : ");
    m_bPrefixKept = false;
}
