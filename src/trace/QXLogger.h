// QX_LOGGER: the traced build's process-wide trace log.
//
// Declared for both builds so that the trace facade compiles everywhere; only the traced
// build defines it.
#pragma once

#include <cstdarg>
#include <deque>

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

class QX_LOGGER {
public:
    // Reads "QX_LOG.INI" from the current directory and opens the log file.
    QX_LOGGER();
    // Writes the closing summary when the file is open, then closes it.
    virtual ~QX_LOGGER();
    // One logger owns the file: a copy would close it twice.
    QX_LOGGER(const QX_LOGGER&) = delete;
    QX_LOGGER& operator=(const QX_LOGGER&) = delete;

    // Formats are 8-bit texts; %s takes a wide (UTF-16) string.
    int TraceEnter(const char* pszFormat, ...);
    int TraceReturn(int iValue);
    int TraceMessage(const char* pszFormat, ...);
    int TraceError(const char* pszFormat, ...);

    // Prefixes, filters, counts and writes one record; 1 when the kind is enabled.
    int WriteRecord(DWORD dwKind, CQXString strText);
    // Appends strLine and CR LF at the end of the file, when one is open. Always 1.
    int WriteLine(CQXString strLine);

    CQXString m_strModuleName;

private:
    void ReadConfiguration();
    void OpenLogFile(const CQXString& strFileName);
    CQXString GetHostName();
    void WriteSummary();
    CQXString FormatTimeStamp(__time64_t tNow);
    // Widens the 8-bit format and puts the arguments in (cut at 1,023 characters).
    static CQXString FormatText(const char* pszFormat, va_list args, CQXString* pstrWideFormat);

    HANDLE m_hFile;
    BOOL m_bOpened;
    CQXString m_strHostName;
    CQXString m_strCurrent;
    std::deque<CQXString> m_stackFunctions;
    DWORD m_dwLogLevel;
    DWORD m_nErrors;
    DWORD m_nWarnings;

    friend struct QX_LOGGERTestAccess;
};

// The process-wide logger, made on first use.
QX_LOGGER* GetLogger();
// Deletes the process-wide logger, if any, and clears the pointer (the object's destructor).
void DeleteLogger();
// The process-wide logger if one exists, without making one.
QX_LOGGER* PeekLogger();
