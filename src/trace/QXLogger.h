// QX_LOGGER: the traced build's process-wide trace log.
//
// Declared for both builds so that the trace facade compiles everywhere; only the traced
// build defines it.
#pragma once

#include <cstdarg>
#include <deque>

#include "QXOwners.h"
#include "QXPlatform.h"
#include "QXString.h"

// Record kinds; each is also its bit in the "LogLevel" mask.
enum : DWORD {
    QX_TRACE_ERROR = 1,
    QX_TRACE_WARNING = 2,
    QX_TRACE_FUNCTION = 4,
    QX_TRACE_MESSAGE = 8,
    QX_TRACE_KIND16 = 16,
    QX_TRACE_KIND32 = 32,
};

// The characters of one write to the log (QXLogLine.h).
class CQXLogLine;

// The module's name in records. Its owner may set it at any time: each change is counted, so
// that a record's prefix made with it is known to be out of date by a number, not by comparing
// texts at every record. A name is set whole, never edited in place.
class CQXModuleName : public CQXString {
public:
    CQXModuleName() noexcept : m_nChanges(0) {}
    CQXModuleName(const CQXModuleName&) = delete;
    CQXModuleName& operator=(const CQXModuleName& str) noexcept {
        return *this = static_cast<const CQXString&>(str);
    }
    CQXModuleName& operator=(const CQXString& str) noexcept {
        CQXString::operator=(str);
        ++m_nChanges;
        return *this;
    }
    CQXModuleName& operator=(LPCWSTR pszText) noexcept {
        CQXString::operator=(pszText);
        ++m_nChanges;
        return *this;
    }
    CQXModuleName& operator=(WCHAR ch) = delete;
    CQXModuleName& operator+=(LPCWSTR pszText) = delete;
    int Format(LPCWSTR pszFormat, ...) = delete;

    DWORD Changes() const { return m_nChanges; }

private:
    DWORD m_nChanges;
};

class QX_LOGGER {
public:
    // Reads "QX_LOG.INI" from the current directory and opens the log file.
    QX_LOGGER();
    // Writes the closing summary when the file is open, then closes it.
    virtual ~QX_LOGGER();
    // One logger owns the file: a copy would close it twice.
    QX_LOGGER(const QX_LOGGER&) = delete;
    QX_LOGGER& operator=(const QX_LOGGER&) = delete;

    // Formats are 8-bit texts; %s takes a wide (UTF-16) string. Nothing leaves them as an
    // exception: a record that cannot be built (memory, text conversion) is dropped whole, and
    // the function stack stays consistent.
    int TraceEnter(const char* pszFormat, ...) noexcept;
    int TraceReturn(int iValue) noexcept;
    int TraceMessage(const char* pszFormat, ...) noexcept;
    int TraceError(const char* pszFormat, ...) noexcept;

    // Prefixes, filters, counts and writes one record; 1 when the kind is enabled.
    int WriteRecord(DWORD dwKind, CQXString strText) noexcept;
    // Appends strLine and CR LF at the end of the file, when one is open. Always 1.
    int WriteLine(CQXString strLine) noexcept;
    // A file is open: records can reach it. Without one, a message has no effect at all.
    bool IsWriting() const noexcept { return m_hFile != INVALID_HANDLE_VALUE; }

    CQXModuleName m_strModuleName;

private:
    void ReadConfiguration();
    void OpenLogFile(const CQXString& strFileName);
    CQXString GetHostName();
    void WriteSummary() noexcept;
    CQXString FormatTimeStamp(__time64_t tNow) noexcept;

    // TraceEnter, TraceMessage and TraceError: the text formatted, then the record of dwKind.
    int Trace(DWORD dwKind, const char* pszFormat, va_list args) noexcept;
    // Pushes the function that szFormat (widened, or null) enters, leaving the format as it
    // was; false when its name cannot be had, the level then being counted in m_nUntracked.
    bool EnterFunction(WCHAR* szFormat) noexcept;
    void LeaveFunction() noexcept;
    // Whether a record of dwKind is taken (an enabled record kind); counts it when it is.
    bool Accept(DWORD dwKind) noexcept;
    // Starts a record's line: names, function, tag. False when the record is not to be written
    // (no file, its function not known, a piece without memory).
    bool BeginRecord(DWORD dwKind, CQXLogLine& line) noexcept;
    // Ends the line with CR LF and appends it to the file in one write, under the file's lock.
    void Write(CQXLogLine& line) noexcept;
    // The file's lock, taken for its opening and for each write (empty when there is none).
    CQXMutexHold Lock() noexcept;

    HANDLE m_hFile;
    BOOL m_bOpened;
    // The named mutex that every logger writing to the same file takes (see Lock).
    CQXHandle m_hLock;
    CQXString m_strHostName;
    CQXString m_strCurrent;
    // A record's prefix (host::module::function : ) as last put together, for the records that
    // follow while the function and the module's name (m_nPrefixModule: its changes then) stay.
    static constexpr size_t kPrefixChars = 512;
    bool m_bPrefixKept;
    WCHAR m_szPrefix[kPrefixChars];
    size_t m_cchPrefix;
    DWORD m_nPrefixModule;
    std::deque<CQXString> m_stackFunctions;
    // Entered functions whose names the stack could not take (it could not grow), innermost
    // ones; functions entered inside them are not pushed either, so each return pops the right
    // level. While there are any, the function part of a record is not known and records are
    // dropped.
    DWORD m_nUntracked;
    DWORD m_dwLogLevel;
    DWORD m_nErrors;
    DWORD m_nWarnings;

    friend struct QX_LOGGERTestAccess;
};

// One use of the process-wide logger. While it lives it holds the one lock that guards the
// logger's creation, each record and the logger's deletion (objects on several threads share
// the logger, and one of them may delete it at any time), and it marks the calling thread as
// inside tracing. Not reentrant: nothing the logger does uses the trace again.
class CQXLoggerLock {
public:
    CQXLoggerLock() noexcept;
    ~CQXLoggerLock();
    CQXLoggerLock(const CQXLoggerLock&) = delete;
    CQXLoggerLock& operator=(const CQXLoggerLock&) = delete;

    // The logger, made on first use; throws what its creation throws.
    QX_LOGGER* Get();
    // The same, or null when it cannot be made: the record at hand is then dropped.
    QX_LOGGER* TryGet() noexcept;
    // The logger if one exists, without making one.
    QX_LOGGER* Peek() const noexcept;
    // Deletes the logger, if any (writing its summary), and clears the pointer.
    void Delete() noexcept;
};

// Calling thread: true while it is inside the trace (a CQXLoggerLock lives). What is allocated
// there serves the log only.
bool IsInsideTracing() noexcept;

// The process-wide logger, made on first use. For a single thread: the lock is held only
// while it is looked up.
QX_LOGGER* GetLogger();
// Deletes the process-wide logger, if any, and clears the pointer.
void DeleteLogger() noexcept;
// The process-wide logger if one exists, without making one.
QX_LOGGER* PeekLogger() noexcept;
