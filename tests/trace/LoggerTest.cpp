// The traced build's trace log, as a support engineer reads it: which file the configuration
// picks, the exact lines of records and summaries, and what a trace call leaves behind.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogReader.h"
#include "TestSupport.h"
#include "trace/QXLogger.h"

// The logger's own state, for the cases where no file shows it.
struct QX_LOGGERTestAccess {
    static DWORD Level(const QX_LOGGER& logger) { return logger.m_dwLogLevel; }
    static DWORD Errors(const QX_LOGGER& logger) { return logger.m_nErrors; }
    static size_t Depth(const QX_LOGGER& logger) { return logger.m_stackFunctions.size(); }
    static BOOL Opened(const QX_LOGGER& logger) { return logger.m_bOpened; }
};

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// 14 March 2008, 17:05:09 (the simulated machine's local time is UTC).
constexpr int64_t kClock = 1205514309;
const char* const kStamp = "14/03/2008 - 17:05:09";
const std::u16string kVersion0409 = u"\\StringFileInfo\\040904B0\\OriginalFilename";
const std::u16string kVersion040C = u"\\StringFileInfo\\040C04B0\\OriginalFilename";
const char* const kFileNotFound = "The system cannot find the file specified.";

std::string LittleEndianBytes(const std::u16string& text) {
    std::string bytes;
    for (char16_t ch : text) {
        bytes += static_cast<char>(ch & 0xFF);
        bytes += static_cast<char>(ch >> 8);
    }
    return bytes;
}

Lines Concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The closing summary without error or warning records.
Lines QuietSummary() { return {"", std::string("-> ") + kStamp, ""}; }

// The closing summary after error or warning records.
Lines CountedSummary(const std::string& strModule, int nErrors) {
    return {"", strModule + " -> " + kStamp,
            "-> " + std::to_string(nErrors) + " error(s), 0 warning(s)", ""};
}

class LoggerTest : public WinsimTest {
protected:
    void SetUp() override {
        WinsimTest::SetUp();
        DeleteLogger();
        winsim::SetModuleFileName(u"C:\\Program Files\\Host\\host.exe");
        winsim::SetVersionValue(kVersion0409, u"host.exe");
        winsim::SetClock(kClock);
        winsim::SetSystemMessage(ERROR_FILE_NOT_FOUND,
                                 u"The system cannot find the file specified.\r\n");
        winsim::SetSystemMessage(ERROR_ACCESS_DENIED, u"Access is denied.\r\n");
    }
    void TearDown() override {
        DeleteLogger();
        WinsimTest::TearDown();
    }

    // An INI in the current directory; "{dir}" stands for the test folder's Windows path.
    void WriteIni(std::string strText) const {
        std::string strDir = winsim::Narrow(WinDir());
        for (size_t nPos; (nPos = strText.find("{dir}")) != std::string::npos;)
            strText.replace(nPos, 5, strDir);
        WriteTextFile("QX_LOG.INI", strText);
    }
    void WriteIniLevel(DWORD dwLevel) const {
        WriteIni("[LOG]\r\nLogLevel=" + std::to_string(dwLevel) + "\r\n");
    }
    std::string DefaultLog() const { return PathOf("QXFramework.LOG"); }
    // A logger that names its module as the shadow-copy object does.
    QX_LOGGER* QuorelLogger() const {
        QX_LOGGER* pLogger = GetLogger();
        pLogger->m_strModuleName = u"Quorel";
        return pLogger;
    }
    // Empties the test folder, which stays the current directory.
    void ClearFolder() const {
        for (const auto& entry : fs::directory_iterator(m_strDir)) {
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
            fs::remove_all(entry.path());
        }
    }
    // Every file below the test folder, relative to it, INI files left out.
    std::vector<std::string> FilesWritten() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_strDir)) {
            std::string strName = fs::relative(entry.path(), m_strDir).generic_string();
            if (entry.is_regular_file() && entry.path().filename() != "QX_LOG.INI")
                files.push_back(strName);
        }
        return files;
    }
};

// ---- The example of a failing Start under WOW64, byte for byte ------------------------------

TEST_F(LoggerTest, StartFailingUnderWow64IsWrittenByteForByte) {
    WriteIni("");
    QX_LOGGER* pLogger = QuorelLogger();
    pLogger->TraceEnter("BOOL CQXVssVista::Start(LPCTSTR pstrVolume=%s, int iBackupMode=%d)",
                        u"D:\\", 1);
    pLogger->TraceMessage("SysWOW64");
    pLogger->TraceMessage("CreateFileMapping");
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(pLogger->TraceError("CreateFileMapping failed"), 1);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(pLogger->TraceReturn(0), 0);
    DeleteLogger();
    EXPECT_EQ(PeekLogger(), nullptr);

    const std::u16string strPrefix = u"host.exe::Quorel::BOOL CQXVssVista::Start : ";
    std::u16string strExpected =
        strPrefix +
        u"ENTER BOOL CQXVssVista::Start(LPCTSTR pstrVolume=D:\\, int iBackupMode=1)\r\n" +
        strPrefix + u"SysWOW64\r\n" + strPrefix + u"CreateFileMapping\r\n" + strPrefix +
        u"ERROR : CreateFileMapping failed : Access is denied.\r\n\r\n" + strPrefix +
        u"RETURNED 0\r\n" + u"\r\n" + u"\r\n" + u"Quorel -> 14/03/2008 - 17:05:09\r\n" +
        u"-> 1 error(s), 0 warning(s)\r\n" + u"\r\n";
    EXPECT_EQ(ReadFileBytes(DefaultLog()),
              std::string("\xFF\xFE") + LittleEndianBytes(strExpected));

    // The file, the INI probe, the version block and the system message were all given back.
    EXPECT_EQ(winsim::OpenHandles(), 0);
    EXPECT_EQ(winsim::LiveAllocations(), 0);
}

// ---- Configuration: which file, which level --------------------------------------------------

struct IniCase {
    const char* pszName;
    bool bIni;               // write QX_LOG.INI
    const char* pszIni;      // its text; "{dir}" is the test folder
    bool bReadOnly;          // make the INI read-only
    const char* pszMakeDir;  // a folder to create first, or NULL
    const char* pszLog;      // the log expected below the test folder, or NULL for none
    DWORD dwLevel;           // the level expected
};

const IniCase kIniCases[] = {
    {"absent", false, "", false, NULL, NULL, 63},
    {"empty", true, "", false, NULL, "QXFramework.LOG", 63},
    {"level only", true, "[LOG]\r\nLogLevel=12\r\n", false, NULL, "QXFramework.LOG", 12},
    {"relative", true, "[LOG]\r\nOutputFileNameQX=logs\\trace.log\r\n", false, "logs",
     "logs/trace.log", 63},
    {"absolute", true, "[LOG]\r\nOutputFileNameQX={dir}\\abs\\trace.log\r\n", false, "abs",
     "abs/trace.log", 63},
    // Two backslashes hold no ":\": the name is put below the current directory.
    {"network", true, "[LOG]\r\nOutputFileNameQX=\\\\server\\x.log\r\n", false, "server",
     "server/x.log", 63},
    // The bare directory cannot be created as a file.
    {"empty name", true, "[LOG]\r\nOutputFileNameQX=\r\n", false, NULL, NULL, 63},
    {"read-only", true, "[LOG]\r\nLogLevel=8\r\n", true, NULL, NULL, 8},
};

TEST_F(LoggerTest, IniChoosesTheFileAndTheLevel) {
    for (const IniCase& c : kIniCases) {
        SCOPED_TRACE(c.pszName);
        DeleteLogger();
        ClearFolder();
        if (c.pszMakeDir != NULL) fs::create_directories(PathOf(c.pszMakeDir));
        if (c.bIni) WriteIni(c.pszIni);
        if (c.bReadOnly) {
            ASSERT_EQ(chmod(PathOf("QX_LOG.INI").c_str(), 0444), 0);
        }

        QX_LOGGER* pLogger = GetLogger();
        EXPECT_EQ(QX_LOGGERTestAccess::Level(*pLogger), c.dwLevel);
        EXPECT_EQ(QX_LOGGERTestAccess::Opened(*pLogger), c.pszLog != NULL ? TRUE : FALSE);
        pLogger->TraceMessage("hello %d", 1);
        DeleteLogger();

        if (c.pszLog == NULL) {
            EXPECT_EQ(FilesWritten(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(FilesWritten(), std::vector<std::string>{c.pszLog});
            Lines expected = (c.dwLevel & 8) ? Lines{"host.exe::hello 1"} : Lines{};
            LogContents log = ReadLog(PathOf(c.pszLog));
            EXPECT_TRUE(log.bBom);
            EXPECT_TRUE(log.bWholeLines);
            EXPECT_EQ(log.lines, Concat(expected, QuietSummary()));
        }
    }
}

TEST_F(LoggerTest, CurrentDirectoryTooLongForItsBufferLogsNothing) {
    std::string strDeep = m_strDir;
    while (winsim::ToWindowsPath(strDeep).size() < 2100) strDeep += "/" + std::string(200, 'd');
    fs::create_directories(strDeep);
    fs::current_path(strDeep);
    std::ofstream(strDeep + "/QX_LOG.INI") << "[LOG]\r\nLogLevel=8\r\n";

    QX_LOGGER* pLogger = GetLogger();
    EXPECT_EQ(QX_LOGGERTestAccess::Opened(*pLogger), FALSE);
    EXPECT_EQ(QX_LOGGERTestAccess::Level(*pLogger), 63u);
    EXPECT_EQ(pLogger->TraceEnter("A()"), 1);
    DeleteLogger();
    fs::current_path(m_strDir);
    EXPECT_EQ(FilesWritten(), std::vector<std::string>{});
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(LoggerTest, IniIsProbedForReadingAndWritingAndTheLogOpenedToAppend) {
    WriteIni("");
    GetLogger();
    std::vector<winsim::Call> opens = winsim::CallsTo("CreateFileW");
    ASSERT_EQ(opens.size(), 2u);
    // Name, access, sharing, security, disposition, attributes, template.
    const std::string strRw = std::to_string(GENERIC_READ | GENERIC_WRITE);
    const std::string strShare = std::to_string(FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(opens[0].args[0], winsim::Narrow(WinDir()) + "\\QX_LOG.INI");
    EXPECT_EQ(opens[0].args[1], strRw);
    EXPECT_EQ(opens[0].args[2], strShare);
    EXPECT_EQ(opens[0].args[4], std::to_string(OPEN_EXISTING));
    EXPECT_EQ(opens[0].args[5], std::to_string(FILE_ATTRIBUTE_NORMAL));
    // The log is opened to append: the system puts each write at the end of the file.
    EXPECT_EQ(opens[1].args[0], winsim::Narrow(WinDir()) + "\\QXFramework.LOG");
    EXPECT_EQ(opens[1].args[1], std::to_string(GENERIC_READ | FILE_APPEND_DATA));
    EXPECT_EQ(opens[1].args[2], strShare);
    EXPECT_EQ(opens[1].args[4], std::to_string(CREATE_NEW));
    EXPECT_EQ(opens[1].args[5], "0");
    // Only the log and its lock stay open.
    EXPECT_EQ(winsim::OpenHandles(), 2);
}

// ---- Levels ----------------------------------------------------------------------------------

struct LevelCase {
    DWORD dwLevel;
    Lines records;
    bool bErrorCounted;  // the summary has four lines
    DWORD dwLastErrorAfter;
};

// Records of a logger named by the shadow-copy object, in a host with a version resource.
const std::string P = "host.exe::Quorel::";

const LevelCase kLevelCases[] = {
    {0, {}, false, ERROR_FILE_NOT_FOUND},
    {4,
     {P + "A : ENTER A(int x=1)", P + "B : ENTER B()", P + "B : RETURNED 1", "",
      P + "A : RETURNED 0", ""},
     false,
     ERROR_FILE_NOT_FOUND},
    // Without entries the stack stays empty: no record has a function part.
    {59, {P + "m 2", P + "ERROR : e : " + kFileNotFound, ""}, true, 0},
    {63,
     {P + "A : ENTER A(int x=1)", P + "A : m 2", P + "A : ERROR : e : " + kFileNotFound, "",
      P + "B : ENTER B()", P + "B : RETURNED 1", "", P + "A : RETURNED 0", ""},
     true,
     0},
};

TEST_F(LoggerTest, LevelSelectsTheRecordKinds) {
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE("LogLevel " + std::to_string(c.dwLevel));
        DeleteLogger();
        fs::remove(DefaultLog());
        WriteIniLevel(c.dwLevel);

        QX_LOGGER* pLogger = QuorelLogger();
        pLogger->TraceEnter("A(int x=%d)", 1);
        pLogger->TraceMessage("m %d", 2);
        SetLastError(ERROR_FILE_NOT_FOUND);
        pLogger->TraceError("e");
        EXPECT_EQ(GetLastError(), c.dwLastErrorAfter);
        pLogger->TraceEnter("B()");
        EXPECT_EQ(pLogger->TraceReturn(1), 1);
        EXPECT_EQ(pLogger->TraceReturn(0), 0);
        EXPECT_EQ(QX_LOGGERTestAccess::Depth(*pLogger), 0u);
        DeleteLogger();

        Lines summary = c.bErrorCounted ? CountedSummary("Quorel", 1) : QuietSummary();
        EXPECT_EQ(ReadLogLines(DefaultLog()), Concat(c.records, summary));
    }
}

TEST_F(LoggerTest, DisabledKindsAnswerZeroAndEnabledOnesOne) {
    WriteIniLevel(QX_TRACE_MESSAGE);
    QX_LOGGER* pLogger = GetLogger();
    EXPECT_EQ(pLogger->TraceEnter("A()"), 0);
    EXPECT_EQ(pLogger->TraceMessage("m"), 1);
    EXPECT_EQ(pLogger->TraceError("e"), 0);
    EXPECT_EQ(pLogger->TraceReturn(-5), -5);
    EXPECT_EQ(pLogger->WriteRecord(QX_TRACE_WARNING, u"w"), 0);
    // Not a record kind, though every bit of it is enabled.
    EXPECT_EQ(pLogger->WriteRecord(0, u"none"), 0);
    EXPECT_EQ(QX_LOGGERTestAccess::Errors(*pLogger), 0u);
    EXPECT_EQ(QX_LOGGERTestAccess::Depth(*pLogger), 0u);
    EXPECT_EQ(ReadLogLines(DefaultLog()), Lines{"host.exe::m"});
}

TEST_F(LoggerTest, WarningAndUntaggedKindsWhenWritten) {
    WriteIni("");
    QX_LOGGER* pLogger = QuorelLogger();
    EXPECT_EQ(pLogger->WriteRecord(QX_TRACE_WARNING, u"w"), 1);
    EXPECT_EQ(pLogger->WriteRecord(QX_TRACE_KIND16, u"k16"), 1);
    EXPECT_EQ(pLogger->WriteRecord(QX_TRACE_KIND32, u"k32"), 1);
    DeleteLogger();
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              (Lines{P + "WARNING : w", P + "k16", P + "k32", "",
                     std::string("Quorel -> ") + kStamp, "-> 0 error(s), 1 warning(s)", ""}));
}

// ---- Function names --------------------------------------------------------------------------

TEST_F(LoggerTest, FunctionNamesComeFromTheFormatBeforeItsParenthesis) {
    WriteIni("");
    QX_LOGGER* pLogger = QuorelLogger();
    // A return with nothing entered writes its record without a function part.
    pLogger->TraceReturn(7);
    // Without "(" the whole unformatted format is the name; an argument's "(" counts for
    // nothing.
    pLogger->TraceEnter("Step %d", 3);
    pLogger->TraceEnter("BOOL Inner(LPCTSTR p=%s)", u"a(b)");
    pLogger->TraceMessage("inside");
    pLogger->TraceReturn(1);
    pLogger->TraceMessage("outer again");
    // An operation that forgets its return leaves its name on later records.
    pLogger->TraceReturn(2);
    pLogger->TraceMessage("after");
    DeleteLogger();
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              Concat({P + "RETURNED 7", "", P + "Step %d : ENTER Step 3",
                      P + "BOOL Inner : ENTER BOOL Inner(LPCTSTR p=a(b))",
                      P + "BOOL Inner : inside", P + "BOOL Inner : RETURNED 1", "",
                      P + "Step %d : outer again", P + "Step %d : RETURNED 2", "", P + "after"},
                     QuietSummary()));
}

// A record's prefix is its names' and its function's of the moment: the module's name may change
// between records, to one of the same length too.
TEST_F(LoggerTest, EachRecordCarriesTheModuleNameOfItsMoment) {
    WriteIni("");
    QX_LOGGER* pLogger = QuorelLogger();
    pLogger->TraceEnter("A()");
    pLogger->TraceMessage("one");
    pLogger->m_strModuleName = u"Qu0rel";
    pLogger->TraceMessage("two");
    pLogger->m_strModuleName = u"";
    pLogger->TraceMessage("three");
    pLogger->m_strModuleName = u"Quorel";
    pLogger->TraceReturn(0);
    pLogger->TraceMessage("four");
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              (Lines{P + "A : ENTER A()", P + "A : one", "host.exe::Qu0rel::A : two",
                     "host.exe::A : three", P + "A : RETURNED 0", "", P + "four"}));
}

// ---- TraceError --------------------------------------------------------------------------------

struct ErrorCase {
    const char* pszName;
    DWORD dwCode;
    bool bUsEnglish;
    Lines lines;
};

const ErrorCase kErrorCases[] = {
    {"no code", 0, true, {"host.exe::ERROR : open D:\\ failed 3"}},
    {"system text",
     ERROR_ACCESS_DENIED,
     true,
     {"host.exe::ERROR : open D:\\ failed 3 : Access is denied.", ""}},
    {"unknown code", 12345, true, {"host.exe::ERROR : open D:\\ failed 3 (Error 12345)"}},
    {"no US English texts",
     ERROR_ACCESS_DENIED,
     false,
     {"host.exe::ERROR : open D:\\ failed 3 (Error 5)"}},
    // An HRESULT has no system text and shows as a signed number.
    {"HRESULT", 0x80042306u, true, {"host.exe::ERROR : open D:\\ failed 3 (Error -2147212538)"}},
    // Insertion sequences are kept: we have no arguments to give the system.
    {"text with inserts", 1500, true, {"host.exe::ERROR : open D:\\ failed 3 : %1 is busy."}},
};

TEST_F(LoggerTest, TraceErrorAppendsTheSystemTextAndClearsTheCode) {
    winsim::SetSystemMessage(1500, u"%1 is busy.");
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.pszName);
        DeleteLogger();
        fs::remove(DefaultLog());
        WriteIni("");
        winsim::SetUsEnglishMessages(c.bUsEnglish);

        QX_LOGGER* pLogger = GetLogger();
        SetLastError(c.dwCode);
        EXPECT_EQ(pLogger->TraceError("open %s failed %d", u"D:\\", 3), 1);
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_EQ(QX_LOGGERTestAccess::Errors(*pLogger), 1u);
        EXPECT_EQ(ReadLogLines(DefaultLog()), c.lines);
        EXPECT_EQ(winsim::LiveAllocations(), 0);
        // The system is asked for its own US English text, inserts left alone.
        std::vector<winsim::Call> asks = winsim::CallsTo("FormatMessageW");
        ASSERT_EQ(asks.size(), c.dwCode != 0 ? 1u : 0u);
        if (c.dwCode != 0) {
            EXPECT_EQ(asks[0].args[0],
                      std::to_string(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                     FORMAT_MESSAGE_IGNORE_INSERTS));
            EXPECT_EQ(asks[0].args[2], std::to_string(c.dwCode));
            EXPECT_EQ(asks[0].args[3], "1033");
        }
        winsim::ClearCalls();
    }
}

TEST_F(LoggerTest, WithoutAFileRecordsStillCountMoveTheStackAndClearTheCode) {
    QX_LOGGER* pLogger = GetLogger();
    EXPECT_EQ(QX_LOGGERTestAccess::Opened(*pLogger), FALSE);
    EXPECT_EQ(pLogger->TraceEnter("A()"), 1);
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(pLogger->TraceError("e"), 1);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(QX_LOGGERTestAccess::Errors(*pLogger), 1u);
    EXPECT_EQ(QX_LOGGERTestAccess::Depth(*pLogger), 1u);
    DeleteLogger();
    EXPECT_EQ(FilesWritten(), std::vector<std::string>{});
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

// ---- The file across loggers -------------------------------------------------------------------

TEST_F(LoggerTest, ByteOrderMarkIsWrittenOnlyByTheLoggerThatCreatesTheFile) {
    WriteIni("");
    GetLogger()->TraceMessage("one");
    DeleteLogger();
    GetLogger()->TraceMessage("two");
    DeleteLogger();

    std::string strBytes = ReadFileBytes(DefaultLog());
    ASSERT_GE(strBytes.size(), 2u);
    EXPECT_EQ(strBytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(strBytes.find("\xFF\xFE", 2), std::string::npos);
    EXPECT_EQ(ReadLogLines(DefaultLog()), Concat(Concat({"host.exe::one"}, QuietSummary()),
                                                 Concat({"host.exe::two"}, QuietSummary())));
}

TEST_F(LoggerTest, AnExistingEmptyFileGetsNoByteOrderMark) {
    WriteIni("");
    WriteTextFile("QXFramework.LOG", "");
    GetLogger()->TraceMessage("one");
    DeleteLogger();
    LogContents log = ReadLog(DefaultLog());
    EXPECT_FALSE(log.bBom);
    EXPECT_EQ(log.lines, Concat({"host.exe::one"}, QuietSummary()));
}

TEST_F(LoggerTest, EachLineGoesToTheEndOfTheSharedFileInOneWriteUnderTheLock) {
    WriteIni("");
    QX_LOGGER* pLogger = GetLogger();
    pLogger->TraceMessage("one");
    {
        // Another process appends while the log is open.
        std::ofstream out(DefaultLog(), std::ios::binary | std::ios::app);
        out << LittleEndianBytes(u"other\r\n");
    }
    winsim::ClearCalls();
    pLogger->TraceMessage("two");
    // The text formatted, the file's lock taken, one write of the whole line with its CR LF, the
    // lock given back.
    EXPECT_EQ(winsim::CallNames(), (std::vector<std::string>{"wvsprintfW", "WaitForSingleObject",
                                                             "WriteFile", "ReleaseMutex"}));
    std::vector<winsim::Call> writes = winsim::CallsTo("WriteFile");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].args[2], std::to_string(2 * (std::string("host.exe::two").size() + 2)));
    EXPECT_EQ(ReadLogLines(DefaultLog()), (Lines{"host.exe::one", "other", "host.exe::two"}));
}

// Loggers of two processes (here: two loggers, each on its own thread) that open the log at the
// same moment: the first finds no log and creates it, and just then, before it has written the
// byte-order mark, the second opens it and would write its records. Both write to the file,
// which has one mark, at its start.
thread_local bool t_bCreator = false;

TEST_F(LoggerTest, TwoLoggersCreatingTheLogTogetherBothWriteToIt) {
    WriteIni("");
    std::atomic<bool> bCreated{false};
    // The creator's first write is the mark: the second logger starts then, and the creator
    // goes on once the second wrote (which the file's lock must prevent) or after a while.
    winsim::OnCall("WriteFile", [&] {
        if (!t_bCreator || bCreated.exchange(true)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (fs::file_size(DefaultLog()) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const int kRecords = 20;
    auto process = [&](int iProcess) {
        QX_LOGGER* pLogger = new QX_LOGGER();
        for (int i = 0; i < kRecords; ++i) pLogger->TraceMessage("p%d %d", iProcess, i);
        delete pLogger;
    };
    std::thread first([&] {
        t_bCreator = true;
        process(1);
    });
    while (!bCreated) std::this_thread::yield();
    std::thread second(process, 2);
    first.join();
    second.join();

    const LogContents log = ReadLog(DefaultLog());
    EXPECT_TRUE(log.bBom);
    EXPECT_TRUE(log.bWholeLines);
    for (const std::string& line : log.lines)
        EXPECT_EQ(line.find("\xEF\xBB\xBF"), std::string::npos) << "a second mark";
    // Each one's records in its order, and each summary whole.
    for (const std::string strProcess : {"1", "2"}) {
        Lines mine;
        for (const std::string& line : log.lines)
            if (line.rfind("host.exe::p" + strProcess + " ", 0) == 0) mine.push_back(line);
        Lines expected;
        for (int i = 0; i < kRecords; ++i)
            expected.push_back("host.exe::p" + strProcess + " " + std::to_string(i));
        EXPECT_EQ(mine, expected);
    }
    EXPECT_EQ(log.lines.size(), 2 * (kRecords + QuietSummary().size()));
    int nSummaries = 0;
    for (size_t i = 1; i + 1 < log.lines.size(); ++i) {
        if (log.lines[i] != QuietSummary()[1]) continue;
        ++nSummaries;
        EXPECT_EQ(Lines(log.lines.begin() + i - 1, log.lines.begin() + i + 2), QuietSummary());
    }
    EXPECT_EQ(nSummaries, 2);
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

// A log made between the look for it and its creation, by someone who does not take the lock,
// is appended to as it is, without a mark.
TEST_F(LoggerTest, ALogMadeByAnotherJustBeforeItsCreationIsAppendedTo) {
    WriteIni("");
    WriteTextFile("QXFramework.LOG", LittleEndianBytes(u"other\r\n"));
    winsim::Force({"FindFirstFileW", -1, ERROR_FILE_NOT_FOUND});
    GetLogger()->TraceMessage("one");
    DeleteLogger();
    const LogContents log = ReadLog(DefaultLog());
    EXPECT_FALSE(log.bBom);
    EXPECT_EQ(log.lines, Concat({"other", "host.exe::one"}, QuietSummary()));
}

// The file's lock, as another process holds it: its name, taken from the first logger's call.
class LoggerLockTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        WriteIni("");
        GetLogger();
        DeleteLogger();
        const std::vector<winsim::Call> creates = winsim::CallsTo("CreateMutexW");
        ASSERT_EQ(creates.size(), 1u);
        m_strLockName = winsim::Wide(creates[0].args[2]);
        fs::remove(DefaultLog());
        winsim::ClearCalls();
    }
    // Runs a logger's whole life: records, summary; the log's lines.
    Lines LogALife() {
        QX_LOGGER* pLogger = GetLogger();
        pLogger->TraceEnter("A()");
        pLogger->TraceMessage("m");
        pLogger->TraceReturn(1);
        DeleteLogger();
        return ReadLogLines(DefaultLog());
    }
    const Lines m_life =
        Concat({"host.exe::A : ENTER A()", "host.exe::A : m", "host.exe::A : RETURNED 1", ""},
               QuietSummary());
    std::u16string m_strLockName;
};

// A holder that keeps the lock (hung, or squatting on its name) costs a logger one bounded
// wait: then it writes without the lock, and every line still reaches the file.
TEST_F(LoggerLockTest, ALockHeldForEverIsWaitedForOnceThenLeftAlone) {
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bDone{false};
    std::thread squatter([&] {
        HANDLE hLock = CreateMutexW(NULL, TRUE, m_strLockName.c_str());
        bHeld = true;
        while (!bDone) std::this_thread::yield();
        ReleaseMutex(hLock);
        CloseHandle(hLock);
    });
    while (!bHeld) std::this_thread::yield();
    winsim::ClearCalls();

    EXPECT_EQ(LogALife(), m_life);
    // The opening's wait, with a bound; none for the records or the summary.
    const std::vector<winsim::Call> waits = winsim::CallsTo("WaitForSingleObject");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_NE(waits[0].args[1], std::to_string(INFINITE));
    EXPECT_EQ(winsim::CallsTo("ReleaseMutex").size(), 0u);
    bDone = true;
    squatter.join();
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

// A holder that ended holding the lock (a crash) left it abandoned: the logger takes it at once
// and keeps using it.
TEST_F(LoggerLockTest, ALockLeftByACrashedHolderIsTakenAndKept) {
    std::thread([&] { CreateMutexW(NULL, TRUE, m_strLockName.c_str()); }).join();
    winsim::ClearCalls();

    EXPECT_EQ(LogALife(), m_life);
    // The opening, three records and the summary: each under the lock.
    EXPECT_EQ(winsim::CallsTo("WaitForSingleObject").size(), 5u);
    EXPECT_EQ(winsim::CallsTo("ReleaseMutex").size(), 5u);
}

// Without a lock to take (its name taken by another kind of object, or no resources) the log
// is written all the same.
TEST_F(LoggerLockTest, WithoutALockTheLogIsWrittenAllTheSame) {
    HANDLE hSquatter = CreateEventW(NULL, TRUE, FALSE, m_strLockName.c_str());
    ASSERT_NE(hSquatter, nullptr);
    EXPECT_EQ(LogALife(), m_life);
    EXPECT_EQ(winsim::CallsTo("WaitForSingleObject").size(), 0u);
    CloseHandle(hSquatter);
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(LoggerTest, LoggerMadeAgainAfterDeletionHasNoModuleName) {
    WriteIni("");
    QX_LOGGER* pFirst = QuorelLogger();
    EXPECT_EQ(GetLogger(), pFirst);
    pFirst->TraceEnter("A()");
    DeleteLogger();
    EXPECT_EQ(PeekLogger(), nullptr);

    // A trace call after the object's destruction: a fresh logger, stack and counters.
    QX_LOGGER* pSecond = GetLogger();
    EXPECT_EQ(PeekLogger(), pSecond);
    EXPECT_TRUE(pSecond->m_strModuleName.IsEmpty());
    EXPECT_EQ(QX_LOGGERTestAccess::Depth(*pSecond), 0u);
    SetLastError(0);
    pSecond->TraceError("late");
    DeleteLogger();
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              Concat(Concat({P + "A : ENTER A()"}, QuietSummary()),
                     Concat({"host.exe::ERROR : late"}, CountedSummary("", 1))));
}

// ---- Summary time stamp ------------------------------------------------------------------------

TEST_F(LoggerTest, SummaryTimeStamp) {
    struct {
        int64_t tClock;
        const char* pszLine;
    } const cases[] = {
        {kClock, "-> 14/03/2008 - 17:05:09"},
        {0, "-> 01/01/1970 - 00:00:00"},
        {951782400 + 3600 * 23 + 60 * 59 + 59, "-> 29/02/2000 - 23:59:59"},
        // Before 1970 there is no time to show.
        {-1, "-> "},
    };
    WriteIni("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszLine);
        fs::remove(DefaultLog());
        winsim::SetClock(c.tClock);
        GetLogger();
        DeleteLogger();
        EXPECT_EQ(ReadLogLines(DefaultLog()), (Lines{"", c.pszLine, ""}));
    }
}

// ---- Host name ---------------------------------------------------------------------------------

TEST_F(LoggerTest, HostNameComesFromTheVersionResource) {
    struct {
        const char* pszName;
        std::optional<std::u16string> strFrench;
        std::optional<std::u16string> strEnglish;
        const char* pszLine;
    } const cases[] = {
        {"French first", u"hote.exe", u"host.exe", "hote.exe::m"},
        {"English", std::nullopt, u"host.exe", "host.exe::m"},
        // The value ends at its NUL.
        {"embedded NUL", std::nullopt, std::u16string(u"ab\0cd", 5), "ab::m"},
        {"no value", std::nullopt, std::nullopt, "m"},
    };
    WriteIni("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        DeleteLogger();
        fs::remove(DefaultLog());
        winsim::SetVersionValue(kVersion040C, c.strFrench);
        winsim::SetVersionValue(kVersion0409, c.strEnglish);
        GetLogger()->TraceMessage("m");
        EXPECT_EQ(ReadLogLines(DefaultLog()), Lines{c.pszLine});
        EXPECT_EQ(winsim::LiveAllocations(), 0);
    }
}

// ---- Records that cannot be built -------------------------------------------------------------

// A record whose text cannot be built (its format cannot be widened, its arguments cannot be
// put in) or whose line cannot be written is lost whole, never written in part; an entry whose
// function name cannot be had is not pushed, and its records and its return are dropped with it,
// so every later record carries the right function. None of it changes the caller's last-error
// code. Plain ASCII is widened by the logger itself; the message in A and B's entry go beyond it
// (E: an e acute in the simulated system's code page, UTF-8), so the system widens them, in that
// order.
struct UnbuiltCase {
    const char* pszName;
    const char* pszCall;
    unsigned nth;
    Lines lines;
};

const std::string E = "\xC3\xA9";

const UnbuiltCase kUnbuiltCases[] = {
    {"B's entry cannot be widened",
     "MultiByteToWideChar",
     2,
     {P + "A : ENTER A()", P + "A : in A " + E, P + "A : back in A", P + "A : RETURNED 0", ""}},
    {"a message cannot be widened",
     "MultiByteToWideChar",
     1,
     {P + "A : ENTER A()", P + "B : ENTER B(" + E + ")", P + "B : in B", P + "B : RETURNED 1", "",
      P + "A : back in A", P + "A : RETURNED 0", ""}},
    {"B's arguments cannot be put in",
     "wvsprintfW",
     3,
     {P + "A : ENTER A()", P + "A : in A " + E, P + "B : in B", P + "B : RETURNED 1", "",
      P + "A : back in A", P + "A : RETURNED 0", ""}},
    {"B's return cannot be formatted",
     "wvsprintfW",
     5,
     {P + "A : ENTER A()", P + "A : in A " + E, P + "B : ENTER B(" + E + ")", P + "B : in B",
      P + "A : back in A", P + "A : RETURNED 0", ""}},
    {"a line cannot be written",
     "WriteFile",
     2,
     {P + "A : ENTER A()", P + "B : ENTER B(" + E + ")", P + "B : in B", P + "B : RETURNED 1", "",
      P + "A : back in A", P + "A : RETURNED 0", ""}},
};

TEST_F(LoggerTest, RecordsThatCannotBeBuiltAreDroppedWholeAndTheStackStaysRight) {
    WriteIni("");
    for (const UnbuiltCase& c : kUnbuiltCases) {
        SCOPED_TRACE(c.pszName);
        DeleteLogger();
        fs::remove(DefaultLog());
        QX_LOGGER* pLogger = QuorelLogger();
        winsim::ForcedResult forced;
        forced.call = c.pszCall;
        forced.result = std::string(c.pszCall) == "wvsprintfW" ? -1 : 0;
        forced.lastError = ERROR_INVALID_PARAMETER;
        forced.nth = c.nth;
        winsim::Force(forced);

        SetLastError(ERROR_ACCESS_DENIED);
        pLogger->TraceEnter("A()");
        pLogger->TraceMessage("in A \xC3\xA9");
        pLogger->TraceEnter("B(\xC3\xA9)");
        pLogger->TraceMessage("in B");
        EXPECT_EQ(pLogger->TraceReturn(1), 1);
        pLogger->TraceMessage("back in A");
        EXPECT_EQ(pLogger->TraceReturn(0), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << "the caller's code, not the failed call's";
        EXPECT_EQ(QX_LOGGERTestAccess::Depth(*pLogger), 0u);

        // Every line written is whole (a lost one is lost entirely), the failure was met.
        const LogContents log = ReadLog(DefaultLog());
        EXPECT_TRUE(log.bWholeLines);
        EXPECT_EQ(log.lines, c.lines);
        EXPECT_GE(winsim::CallsTo(c.pszCall).size(), c.nth);
        winsim::ClearCalls();
    }
}

// An error record reads the caller's code, not one its own formatting left, and clears it.
TEST_F(LoggerTest, AnErrorRecordReadsTheCallersCodeWhateverItsOwnCallsDo) {
    WriteIni("");
    QX_LOGGER* pLogger = GetLogger();
    // The system's widening of a format beyond ASCII fails after setting its own code; the
    // record is dropped, the caller's code is still cleared and the error counted.
    winsim::Force({"MultiByteToWideChar", 0, ERROR_INVALID_PARAMETER});
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(pLogger->TraceError("dropped \xC3\xA9"), 1);
    EXPECT_EQ(GetLastError(), 0u);
    // A failed write inside a message leaves no code behind for the next error record.
    winsim::Force({"WriteFile", FALSE, ERROR_INVALID_PARAMETER});
    pLogger->TraceMessage("lost");
    EXPECT_EQ(pLogger->TraceError("after"), 1);
    EXPECT_EQ(QX_LOGGERTestAccess::Errors(*pLogger), 2u);
    EXPECT_EQ(ReadLogLines(DefaultLog()), Lines{"host.exe::ERROR : after"});
}

// ---- Length ------------------------------------------------------------------------------------

// A record line longer than the buffer a line is put together in on the stack is put together
// on the heap, and written whole.
TEST_F(LoggerTest, ALineLongerThanTheStackBufferIsWrittenWhole) {
    WriteIni("");
    QX_LOGGER* pLogger = GetLogger();
    const std::string strModule(3000, 'q');
    pLogger->m_strModuleName = winsim::Wide(strModule).c_str();
    pLogger->TraceEnter("A()");
    pLogger->TraceMessage("%s", std::u16string(1000, u'm').c_str());
    pLogger->TraceReturn(0);
    DeleteLogger();
    const std::string strPrefix = "host.exe::" + strModule + "::A : ";
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              Concat({strPrefix + "ENTER A()", strPrefix + std::string(1000, 'm'),
                      strPrefix + "RETURNED 0", ""},
                     QuietSummary()));
}

// A text ends at its first NUL, which only a %c of 0 puts inside it.
TEST_F(LoggerTest, ATextEndsAtItsFirstNul) {
    WriteIni("");
    QX_LOGGER* pLogger = GetLogger();
    pLogger->TraceMessage("a%cb", 0);
    pLogger->TraceMessage("c%-3hcd", 0);
    pLogger->TraceMessage("e%3Cf", 0);
    pLogger->TraceMessage("g%%ch%c", u'i');
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              (Lines{"host.exe::a", "host.exe::c", "host.exe::e  ", "host.exe::g%chi"}));
}

// Plain ASCII is widened by the logger itself, up to the widening buffer's 4,095 characters and
// its terminator; a format beyond ASCII, or a longer one, by the system (a longer one does not
// fit and its record is dropped).
TEST_F(LoggerTest, FormatsBeyondAsciiAreWidenedByTheSystem) {
    WriteIni("");
    QX_LOGGER* pLogger = GetLogger();
    winsim::ClearCalls();
    pLogger->TraceMessage("plain %s", u"caf\u00e9");
    EXPECT_TRUE(winsim::CallsTo("MultiByteToWideChar").empty());
    pLogger->TraceMessage("caf\xC3\xA9 %s", u"ol\u00e9");
    pLogger->TraceMessage("\xC3\xA9%cz", 0);
    pLogger->TraceMessage((std::string(4093, 'f') + "%s").c_str(), u"!");
    pLogger->TraceMessage(std::string(4096, 'g').c_str());
    EXPECT_EQ(winsim::CallsTo("MultiByteToWideChar").size(), 3u);
    EXPECT_EQ(ReadLogLines(DefaultLog()),
              (Lines{"host.exe::plain caf\xC3\xA9", "host.exe::caf\xC3\xA9 ol\xC3\xA9",
                     "host.exe::\xC3\xA9", "host.exe::" + std::string(1023, 'f')}));
}

TEST_F(LoggerTest, LongTextsAreCutAt1023Characters) {
    WriteIni("");
    QX_LOGGER* pLogger = GetLogger();
    std::u16string strArgument(2000, u'a');
    std::string strFormat(2000, 'b');
    pLogger->TraceMessage("%s", strArgument.c_str());
    pLogger->TraceMessage(strFormat.c_str());
    EXPECT_EQ(ReadLogLines(DefaultLog()), (Lines{"host.exe::" + std::string(1023, 'a'),
                                                 "host.exe::" + std::string(1023, 'b')}));
}

}  // namespace
