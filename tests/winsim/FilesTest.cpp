// winsim's files on the real disk: CreateFileW's dispositions and the read-only rule, sharing,
// and INI files read as Windows reads them.
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"

namespace {

class FilesTest : public WinsimTest {
protected:
    // Win joins WinDir() and the name with a backslash, so each call names a file inside the same
    // folder that PathOf reaches from the POSIX side.
    std::u16string Win(const std::string& name) const {
        return WinDir() + u"\\" + winsim::Wide(name);
    }
};

TEST_F(FilesTest, CreateFileFollowsTheDispositionAndTheReadOnlyRule) {
    // Before is what exists on disk before the call: nothing, a file holding "old", the same file
    // with mode 0444, or a path whose parent folder is never created.
    enum class Before { Missing, File, ReadOnlyFile, NoFolder };
    struct Case {
        const char* name;
        Before before;
        DWORD access;
        DWORD disposition;
        // bOpens says whether CreateFileW must return a real handle rather than
        // INVALID_HANDLE_VALUE.
        bool bOpens;
        DWORD error;          // the last-error code after the call
        std::string content;  // the file afterwards ("-" when there is none)
    } const cases[] = {
        {.name = "create new",
         .before = Before::Missing,
         .access = GENERIC_WRITE,
         .disposition = CREATE_NEW,
         .bOpens = true,
         .error = 0,
         .content = ""},
        {.name = "create new over a file",
         .before = Before::File,
         .access = GENERIC_WRITE,
         .disposition = CREATE_NEW,
         .bOpens = false,
         .error = ERROR_FILE_EXISTS,
         .content = "old"},
        {.name = "open missing",
         .before = Before::Missing,
         .access = GENERIC_READ,
         .disposition = OPEN_EXISTING,
         .bOpens = false,
         .error = ERROR_FILE_NOT_FOUND,
         .content = "-"},
        {.name = "open existing",
         .before = Before::File,
         .access = GENERIC_READ | GENERIC_WRITE,
         .disposition = OPEN_EXISTING,
         .bOpens = true,
         .error = 0,
         .content = "old"},
        {.name = "open always, existing",
         .before = Before::File,
         .access = GENERIC_READ | GENERIC_WRITE,
         .disposition = OPEN_ALWAYS,
         .bOpens = true,
         .error = ERROR_ALREADY_EXISTS,
         .content = "old"},
        {.name = "open always, missing",
         .before = Before::Missing,
         .access = GENERIC_READ | GENERIC_WRITE,
         .disposition = OPEN_ALWAYS,
         .bOpens = true,
         .error = 0,
         .content = ""},
        {.name = "create always, existing",
         .before = Before::File,
         .access = GENERIC_WRITE,
         .disposition = CREATE_ALWAYS,
         .bOpens = true,
         .error = ERROR_ALREADY_EXISTS,
         .content = ""},
        {.name = "read-only refuses writing",
         .before = Before::ReadOnlyFile,
         .access = GENERIC_READ | GENERIC_WRITE,
         .disposition = OPEN_EXISTING,
         .bOpens = false,
         .error = ERROR_ACCESS_DENIED,
         .content = "old"},
        {.name = "read-only opens for reading",
         .before = Before::ReadOnlyFile,
         .access = GENERIC_READ,
         .disposition = OPEN_EXISTING,
         .bOpens = true,
         .error = 0,
         .content = "old"},
        {.name = "read-only is not replaced",
         .before = Before::ReadOnlyFile,
         .access = GENERIC_WRITE,
         .disposition = CREATE_ALWAYS,
         .bOpens = false,
         .error = ERROR_ACCESS_DENIED,
         .content = "old"},
        {.name = "missing folder",
         .before = Before::NoFolder,
         .access = GENERIC_WRITE,
         .disposition = OPEN_ALWAYS,
         .bOpens = false,
         .error = ERROR_PATH_NOT_FOUND,
         .content = "-"},
    };
    // i numbers each case's file, so no case meets a file left by an earlier one; the eleventh
    // case, with i = 10, gets "nofolder/f10.txt".
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "f" + std::to_string(i++) + ".txt";
        // Nothing ever creates "nofolder", so this case expects ERROR_PATH_NOT_FOUND, which is a
        // different code from the missing-file error.
        if (c.before == Before::NoFolder) name = "nofolder/" + name;
        if (c.before == Before::File || c.before == Before::ReadOnlyFile)
            WriteTextFile(name, "old");
        // Mode 0444 clears every write bit, and the cases expect winsim to treat that as
        // read-only: writing access or CREATE_ALWAYS is refused with ERROR_ACCESS_DENIED, while
        // GENERIC_READ alone opens the file.
        if (c.before == Before::ReadOnlyFile) chmod(PathOf(name).c_str(), 0444);
        // 12345 is planted before the call, so a case that expects 0 shows the call cleared the
        // last error rather than left it alone.
        SetLastError(12345);
        HANDLE h = CreateFileW(Win(name).c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.bOpens);
        EXPECT_EQ(GetLastError(), c.error);
        // Every handle that opens is closed here, inside the loop, which the open-handle count
        // after the loop depends on.
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        // stat decides whether the file exists afterwards; a missing file is recorded as "-",
        // which keeps "create new" (an empty file, "") apart from "open missing" (no file, "-").
        struct stat st;
        std::string content =
            stat(PathOf(name).c_str(), &st) == 0 ? ReadFileBytes(PathOf(name)) : "-";
        EXPECT_EQ(content, c.content);
    }
    // Once all eleven cases have run, every handle has been closed, so winsim must report 0 open
    // handles.
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(FilesTest, AFolderIsNoFileAndSharingIsEnforced) {
    // The folder is real, so the refusal that follows comes from opening a folder as a file with
    // OPEN_EXISTING, not from a missing path.
    mkdir(PathOf("folder").c_str(), 0755);
    HANDLE h = CreateFileW(Win("folder").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HANDLE hFirst = CreateFileW(Win("shared.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(hFirst, INVALID_HANDLE_VALUE);
    // The first handle shares reading only: a second writer is refused, a reader that shares
    // the first one's writing is let in.
    HANDLE hWriter =
        CreateFileW(Win("shared.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    // The second writer shares writing itself, but hFirst did not share writing, so the refusal
    // comes from the first handle's share mode.
    EXPECT_EQ(hWriter, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    HANDLE hReader =
        CreateFileW(Win("shared.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    // To open, hReader needs both things: reading, which hFirst shares, and a share mode that
    // allows writing, which hFirst already holds.
    EXPECT_NE(hReader, INVALID_HANDLE_VALUE);
    CloseHandle(hReader);
    CloseHandle(hFirst);
}

TEST_F(FilesTest, WritesAtTheEndAndReadsBack) {
    WriteTextFile("log.txt", "abc");
    HANDLE h = CreateFileW(Win("log.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The seek returns the new position, here 3, the length of "abc".
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 3u);
    DWORD dwWritten = 0;
    EXPECT_TRUE(WriteFile(h, "de", 2, &dwWritten, nullptr));
    EXPECT_EQ(dwWritten, 2u);
    // After "de" the position is 5, and -10 from there would be -5, so the seek fails with
    // INVALID_SET_FILE_POINTER and ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_BEGIN), 1u);
    char sz[8] = {};
    DWORD dwRead = 0;
    // The buffer has room for 8 bytes, but only 4 lie past position 1 in "abcde", so the read
    // still succeeds with dwRead = 4.
    EXPECT_TRUE(ReadFile(h, sz, sizeof sz, &dwRead, nullptr));
    EXPECT_EQ(std::string(sz, dwRead), "bcde");
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    CloseHandle(h);
    EXPECT_EQ(ReadFileBytes(PathOf("log.txt")), "abcde");
}

// A handle opened to append but not to write in place writes at the end whatever its position
// or an OVERLAPPED offset says, so writers through several handles never overwrite each other.
TEST_F(FilesTest, AnAppendOnlyHandleWritesAtTheEnd) {
    WriteTextFile("log.txt", "ab");
    const DWORD dwAppend = GENERIC_READ | FILE_APPEND_DATA;
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE hFirst =
        CreateFileW(Win("log.txt").c_str(), dwAppend, dwShare, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hSecond =
        CreateFileW(Win("log.txt").c_str(), dwAppend, dwShare, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(hFirst, INVALID_HANDLE_VALUE);
    ASSERT_NE(hSecond, INVALID_HANDLE_VALUE);
    DWORD dwWritten = 0;
    // Each append lands at the current end of the file: "cd" goes after "ab", then "ef" goes after
    // "abcd".
    EXPECT_TRUE(WriteFile(hFirst, "cd", 2, &dwWritten, nullptr));
    EXPECT_TRUE(WriteFile(hSecond, "ef", 2, &dwWritten, nullptr));
    // The position of hFirst is moved back to 0, yet the next write still adds "gh" after
    // "abcdef".
    EXPECT_EQ(SetFilePointer(hFirst, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_TRUE(WriteFile(hFirst, "gh", 2, &dwWritten, nullptr));
    // A zeroed OVERLAPPED names offset 0, which an append-only handle ignores, so "ij" goes last.
    OVERLAPPED at{};
    EXPECT_TRUE(WriteFile(hSecond, "ij", 2, &dwWritten, &at));
    // Reading still goes by the position.
    EXPECT_EQ(SetFilePointer(hFirst, 1, nullptr, FILE_BEGIN), 1u);
    char sz[4] = {};
    DWORD dwRead = 0;
    // Three bytes from offset 1 of "abcdefghij" are "bcd".
    EXPECT_TRUE(ReadFile(hFirst, sz, 3, &dwRead, nullptr));
    EXPECT_EQ(std::string(sz, dwRead), "bcd");
    EXPECT_TRUE(CloseHandle(hSecond));
    EXPECT_TRUE(CloseHandle(hFirst));
    // The file holds the writes in call order, "ab", "cd", "ef", "gh", "ij", and none of them
    // overwrote another.
    EXPECT_EQ(ReadFileBytes(PathOf("log.txt")), "abcdefghij");
}

// ReadFile and WriteFile refuse alike: a handle that is no file, no count and no OVERLAPPED, a
// handle opened without the access; a refused call reports 0 bytes and leaves the file as it was.
TEST_F(FilesTest, ReadAndWriteRefuseBadCallsAlike) {
    WriteTextFile("data.txt", "abcdef");
    HANDLE hReader =
        CreateFileW(Win("data.txt").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE hWriter =
        CreateFileW(Win("data.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hReader, INVALID_HANDLE_VALUE);
    ASSERT_NE(hWriter, INVALID_HANDLE_VALUE);
    // An event is a valid handle that is not a file, so its refusal shows that ReadFile and
    // WriteFile check what kind of handle they get.
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hEvent, nullptr);
    enum class Count { Given, None };
    struct Case {
        const char* name;
        HANDLE h;
        Count count;
        DWORD error;
    } const cases[] = {
        {.name = "an event", .h = hEvent, .count = Count::Given, .error = ERROR_INVALID_HANDLE},
        {.name = "no handle", .h = nullptr, .count = Count::Given, .error = ERROR_INVALID_HANDLE},
        {.name = "no handle and no count: the handle first",
         .h = nullptr,
         .count = Count::None,
         .error = ERROR_INVALID_HANDLE},
    };
    // sz starts as "xyz", so the check after a refused read can show the buffer was left
    // untouched.
    char sz[4] = "xyz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // dwCount is set to 77 each time, so any change made by a refused call would show.
        DWORD dwCount = 77;
        LPDWORD pdwCount = c.count == Count::Given ? &dwCount : nullptr;
        // The last error is cleared before each call, so the expected code can only have come from
        // that call.
        SetLastError(0);
        EXPECT_FALSE(ReadFile(c.h, sz, 3, pdwCount, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(0);
        EXPECT_FALSE(WriteFile(c.h, sz, 3, pdwCount, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A file handle: the missing count is the fault; the count given is zeroed on refusal.
    SetLastError(0);
    // With a real file handle and no OVERLAPPED, the missing count pointer fails with
    // ERROR_INVALID_PARAMETER; the third case above shows that a bad handle is reported before a
    // missing count.
    EXPECT_FALSE(ReadFile(hReader, sz, 3, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(WriteFile(hWriter, sz, 3, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    DWORD dwCount = 77;
    SetLastError(0);
    // hWriter was opened with GENERIC_WRITE only, so reading through it is refused; dwCount falls
    // from 77 to 0 and sz keeps "xyz".
    EXPECT_FALSE(ReadFile(hWriter, sz, 3, &dwCount, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwCount, 0u);
    EXPECT_STREQ(sz, "xyz");
    dwCount = 77;
    SetLastError(0);
    // The same rule applies to writing through hReader, which has read access only; the file check
    // that follows shows nothing was written.
    EXPECT_FALSE(WriteFile(hReader, sz, 3, &dwCount, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwCount, 0u);
    EXPECT_EQ(ReadFileBytes(PathOf("data.txt")), "abcdef");

    // An OVERLAPPED names where to start, and the count may then be left out.
    OVERLAPPED at{};
    // Offset 2 writes "XY" over "cd", turning "abcdef" into "abXYef"; the count pointer is null,
    // which is allowed here because an OVERLAPPED is given.
    at.Offset = 2;
    EXPECT_TRUE(WriteFile(hWriter, "XY", 2, nullptr, &at));
    // Three bytes from offset 1 of "abXYef" are "bXY", and dwCount receives 3.
    at.Offset = 1;
    char got[4] = {};
    EXPECT_TRUE(ReadFile(hReader, got, 3, &dwCount, &at));
    EXPECT_EQ(std::string(got, dwCount), "bXY");
    EXPECT_EQ(ReadFileBytes(PathOf("data.txt")), "abXYef");

    EXPECT_TRUE(CloseHandle(hEvent));
    EXPECT_TRUE(CloseHandle(hWriter));
    EXPECT_TRUE(CloseHandle(hReader));
    // The event, the writer and the reader are all closed, so no handle may remain open.
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(FilesTest, CurrentDirectoryIsTheRealOneOnDriveZ) {
    WCHAR buffer[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    EXPECT_EQ(std::u16string(buffer), WinDir());
    // On success the length returned leaves out the terminator.
    EXPECT_EQ(n, WinDir().size());
    // rfind with a start position of 0 can only match at index 0, so this checks that the folder
    // begins with "Z:\".
    EXPECT_EQ(WinDir().rfind(u"Z:\\", 0), 0u);
    // Too small: the size needed, terminator included.
    WCHAR small[4] = {u'x', 0};
    // When the buffer is too small, the return value counts the terminator too; a folder name of
    // 20 characters would return 21.
    EXPECT_EQ(GetCurrentDirectoryW(4, small), WinDir().size() + 1);
    EXPECT_EQ(small[0], u'x');
}

// ---- INI files ------------------------------------------------------------------------------
enum class Encoding { Ansi, Utf16 };
// GoogleTest calls PrintTo to show the Encoding parameter by name in failure messages.
void PrintTo(Encoding encoding, std::ostream* os) {
    *os << (encoding == Encoding::Ansi ? "ANSI" : "UTF-16");
}

// Each IniTest runs twice, once per Encoding, against the same INI text written either as plain
// bytes or as UTF-16.
class IniTest : public FilesTest, public ::testing::WithParamInterface<Encoding> {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        // The text holds a comment line, a value with padding, a hex number, a quoted value, a
        // number followed by letters, a negative number, an empty value, a blank line, and a
        // second section that repeats LogLevel, all with CRLF line ends.
        const std::string text =
            "; settings\r\n"
            "[LOG]\r\n"
            "OutputFileNameQX =  C:\\logs\\x.log  \r\n"
            "LogLevel=0x1F\r\n"
            "Other = \"quoted value\"\r\n"
            "Decimal = 42abc\r\n"
            "Negative = -3\r\n"
            "Empty =\r\n"
            "\r\n"
            "[Second]\r\n"
            "LogLevel=5\r\n";
        if (GetParam() == Encoding::Ansi) {
            WriteTextFile("test.ini", text);
        } else {
            // The UTF-16 file starts with the little-endian byte-order mark FF FE, followed by
            // each UTF-16 unit as its low byte then its high byte; '[' (0x005B) becomes 5B 00.
            std::string bytes = "\xFF\xFE";
            for (char16_t ch : winsim::Wide(text)) {
                bytes.push_back(static_cast<char>(ch & 0xFF));
                bytes.push_back(static_cast<char>(ch >> 8));
            }
            WriteTextFile("test.ini", bytes);
        }
    }
    std::u16string Ini() const { return Win("test.ini"); }
};

TEST_P(IniTest, StringsAreFoundTrimmedAndCut) {
    struct Case {
        const char* name;
        const char16_t* section;
        const char16_t* key;
        const char16_t* fallback;
        // size is passed as the buffer length in WCHARs, terminator included, while the real
        // buffer always holds 64.
        DWORD size;
        std::u16string expected;
        DWORD error;
    } const cases[] = {
        {.name = "value trimmed",
         .section = u"LOG",
         .key = u"OutputFileNameQX",
         .fallback = u"d",
         .size = 64,
         .expected = u"C:\\logs\\x.log",
         .error = 0},
        {.name = "names without case",
         .section = u"log",
         .key = u"outputfilenameqx",
         .fallback = u"d",
         .size = 64,
         .expected = u"C:\\logs\\x.log",
         .error = 0},
        {.name = "quotes taken off",
         .section = u"LOG",
         .key = u"Other",
         .fallback = u"d",
         .size = 64,
         .expected = u"quoted value",
         .error = 0},
        {.name = "empty value is no default",
         .section = u"LOG",
         .key = u"Empty",
         .fallback = u"d",
         .size = 64,
         .expected = u"",
         .error = 0},
        {.name = "the section's own key",
         .section = u"Second",
         .key = u"LogLevel",
         .fallback = u"d",
         .size = 64,
         .expected = u"5",
         .error = 0},
        {.name = "missing key: default without trailing blanks",
         .section = u"LOG",
         .key = u"Missing",
         .fallback = u"def ",
         .size = 64,
         .expected = u"def",
         .error = ERROR_FILE_NOT_FOUND},
        {.name = "missing section",
         .section = u"Nope",
         .key = u"LogLevel",
         .fallback = u"d",
         .size = 64,
         .expected = u"d",
         .error = ERROR_FILE_NOT_FOUND},
        {.name = "cut to the buffer",
         .section = u"LOG",
         .key = u"OutputFileNameQX",
         .fallback = u"d",
         .size = 5,
         .expected = u"C:\\l",
         .error = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WCHAR buffer[64];
        // 12345 is planted first: found values must clear it to 0, and a missing key or section
        // must set ERROR_FILE_NOT_FOUND.
        SetLastError(12345);
        DWORD n =
            GetPrivateProfileStringW(c.section, c.key, c.fallback, buffer, c.size, Ini().c_str());
        // For "cut to the buffer", a size of 5 leaves room for 4 characters and the terminator, so
        // the result is "C:\l" and n is 4.
        EXPECT_EQ(std::u16string(buffer), c.expected);
        // n counts the characters copied, without the terminator; for a missing key, "def "
        // becomes "def" and n is 3.
        EXPECT_EQ(n, c.expected.size());
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_P(IniTest, NumbersAreReadAsWindowsReadsThem) {
    struct Case {
        const char16_t* section;
        const char16_t* key;
        UINT expected;
    } const cases[] = {
        {u"LOG", u"LogLevel", 31},        // hexadecimal
        {u"LOG", u"Decimal", 42},         // the leading number only
        {u"LOG", u"Negative", UINT(-3)},  // a sign
        {u"LOG", u"Other", 0},            // no number at all
        {u"LOG", u"Empty", 63},           // empty: the default
        {u"LOG", u"Missing", 63},         // absent: the default
        {u"Second", u"loglevel", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.key));
        // 63 comes back only when the value is empty or the key is absent; "Other" is present but
        // has no leading digits, so it reads as 0, and "-3" comes back as UINT(-3).
        EXPECT_EQ(GetPrivateProfileIntW(c.section, c.key, 63, Ini().c_str()), c.expected);
    }
}

// The name generator adds "ansi" or "utf16" to each test name, so the two runs can be told apart.
INSTANTIATE_TEST_SUITE_P(Encodings, IniTest, ::testing::Values(Encoding::Ansi, Encoding::Utf16),
                         [](const auto& info) {
                             return info.param == Encoding::Ansi ? "ansi" : "utf16";
                         });

TEST_F(FilesTest, IniWithoutAFolderIsLookedForInTheWindowsFolder) {
    WriteTextFile("bare.ini", "[LOG]\nLogLevel=7\n");
    // A name without a folder is looked for in the Windows folder rather than where bare.ini was
    // written, so the default 63 comes back; the ".\" prefix points at the current folder, which
    // holds the file, so 7 is read.
    EXPECT_EQ(GetPrivateProfileIntW(u"LOG", u"LogLevel", 63, u"bare.ini"), 63u);
    EXPECT_EQ(GetPrivateProfileIntW(u"LOG", u"LogLevel", 63, u".\\bare.ini"), 7u);
}

}  // namespace

namespace {

TEST_F(FilesTest, VersionValuesAreQueriedInTheCallersBlock) {
    DWORD dwHandle = 1;
    // No version value has been set yet, so there is no version resource: the size is 0 and the
    // error is ERROR_RESOURCE_TYPE_NOT_FOUND.
    EXPECT_EQ(GetFileVersionInfoSizeW(u"Z:\\bin\\host.exe", &dwHandle), 0u);  // no resource yet
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));

    winsim::SetVersionValue(u"\\StringFileInfo\\040C04B0\\OriginalFilename", u"Host.exe");
    DWORD dwSize = GetFileVersionInfoSizeW(u"Z:\\bin\\host.exe", &dwHandle);
    ASSERT_GT(dwSize, 0u);
    // dwHandle started at 1, so this check shows the call set it to 0.
    EXPECT_EQ(dwHandle, 0u);
    std::vector<uint8_t> block(dwSize);
    ASSERT_TRUE(GetFileVersionInfoW(u"Z:\\bin\\host.exe", 0, dwSize, block.data()));
    LPVOID pValue = nullptr;
    UINT uLen = 0;
    // The value was set under "040C04B0" and is queried here as "040c04b0", so this part of the
    // path must match without regard to case.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040c04b0\\OriginalFilename",
                               &pValue, &uLen));
    // The value pointer must point inside the caller's block, between its start and start plus
    // dwSize.
    EXPECT_GE(static_cast<uint8_t*>(pValue), block.data());
    EXPECT_LT(static_cast<uint8_t*>(pValue), block.data() + dwSize);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(pValue)), u"Host.exe");
    EXPECT_EQ(uLen, 9u);  // characters with the terminator
    // A path naming a different language block finds nothing.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\OriginalFilename",
                                &pValue, &uLen));
}

TEST_F(FilesTest, ModuleFileNameIsTheExecutableOrTheSetPathCutToTheBuffer) {
    WCHAR buffer[MAX_PATH];
    // With a null module the call returns the executable's own path, which must equal the
    // /proc/self/exe link turned into a Windows path by ToWindowsPath.
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    char szExe[4096];
    // readlink does not add a terminator, so the string is built from the nExe bytes it returned.
    ssize_t nExe = readlink("/proc/self/exe", szExe, sizeof szExe);
    ASSERT_GT(nExe, 0);
    EXPECT_EQ(std::u16string(buffer, n),
              winsim::ToWindowsPath(std::string(szExe, static_cast<size_t>(nExe))));

    winsim::SetModuleFileName(u"C:\\Program Files\\Host\\host.exe");
    WCHAR small[8];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);  // cut: the size, terminated
    // Of the 8 WCHARs, 7 hold "C:\Prog" and the last holds the terminator.
    EXPECT_EQ(std::u16string(small), u"C:\\Prog");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
