// winsim's text services where they are subtle: wsprintfW formatting and its 1,024-character
// limit, system messages, PathAddBackslashW at the MAX_PATH limit, and the code-page
// conversions.
#include <climits>
#include <functional>

#include "TestSupport.h"

namespace {

class TextTest : public WinsimTest {};

// One formatting case: a label for SCOPED_TRACE, the exact text expected, and a callable that
// formats into the buffer it is given and returns wsprintfW's result.
struct PrintfCase {
    const char* name;
    std::u16string expected;
    std::function<int(WCHAR*)> print;
};

TEST_F(TextTest, WsprintfFormatsAsWindowsDoes) {
    // A width counts the sign, and zero padding goes after it: "%08d" of -42 fills 8 characters as
    // "-" plus seven digits, "-0000042". A precision on an integer pads the digits themselves:
    // "%8.8X" of 0x1234AB gives "001234AB".
    const PrintfCase cases[] = {
        {"width and precision", u"001234AB",
         [](WCHAR* b) { return wsprintfW(b, u"%8.8X", 0x1234AB); }},
        {"lower hex", u"ff", [](WCHAR* b) { return wsprintfW(b, u"%x", 255); }},
        {"alternate hex", u"0xff 0XFF",
         [](WCHAR* b) { return wsprintfW(b, u"%#x %#X", 255, 255); }},
        {"zero padding after the sign", u"-0000042",
         [](WCHAR* b) { return wsprintfW(b, u"%08d", -42); }},
        {"left aligned", u"42   |", [](WCHAR* b) { return wsprintfW(b, u"%-5d|", 42); }},
        {"right aligned", u"   42", [](WCHAR* b) { return wsprintfW(b, u"%5d", 42); }},
        {"unsigned maximum", u"4294967295",
         [](WCHAR* b) { return wsprintfW(b, u"%u", 0xFFFFFFFFu); }},
        {"signed minimum", u"-2147483648", [](WCHAR* b) { return wsprintfW(b, u"%d", INT_MIN); }},
        {"l is 32-bit", u"3000000000 -5",
         [](WCHAR* b) { return wsprintfW(b, u"%lu %ld", DWORD(3000000000u), LONG(-5)); }},
        {"%i", u"7", [](WCHAR* b) { return wsprintfW(b, u"%i", 7); }},
        {"wide string", u"[wide]", [](WCHAR* b) { return wsprintfW(b, u"[%s]", u"wide"); }},
        {"string precision", u"wid", [](WCHAR* b) { return wsprintfW(b, u"%.3s", u"wide"); }},
        {"string width", u"wide  |", [](WCHAR* b) { return wsprintfW(b, u"%-6s|", u"wide"); }},
        {"narrow string", u"narrow", [](WCHAR* b) { return wsprintfW(b, u"%S", "narrow"); }},
        {"null string", u"(null)",
         [](WCHAR* b) { return wsprintfW(b, u"%s", static_cast<const WCHAR*>(nullptr)); }},
        {"character", u"Z", [](WCHAR* b) { return wsprintfW(b, u"%c", u'Z'); }},
        {"percent", u"100%", [](WCHAR* b) { return wsprintfW(b, u"100%%"); }},
    };
    for (const PrintfCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 64 characters hold every expected text here with room to spare; the longest,
        // "-2147483648", is 11.
        WCHAR buffer[64];
        int n = c.print(buffer);
        EXPECT_EQ(std::u16string(buffer), c.expected);
        // The returned count leaves out the terminator, so "001234AB" must come back as 8.
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
}

TEST_F(TextTest, WsprintfCutsSilentlyAt1024CharactersWithTheTerminator) {
    std::u16string strLong(2000, u'a');
    // The buffer is prefilled with '#' so that any character written past the limit stays visible.
    std::vector<WCHAR> buffer(1100, u'#');
    int n = wsprintfW(buffer.data(), u"%s", strLong.c_str());
    // The 1,024 includes the terminator: 1,023 characters are copied, the terminator goes at index
    // 1023, and the count reports the cut length rather than 2,000.
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(std::u16string(buffer.data()), std::u16string(1023, u'a'));
    EXPECT_EQ(buffer[1024], u'#');  // nothing written past the limit
}

TEST_F(TextTest, SystemMessagesComeInAnAllocatedBufferFreedByLocalFree) {
    LPWSTR pszText = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, ERROR_ACCESS_DENIED, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<LPWSTR>(&pszText), 0, nullptr);
    ASSERT_NE(pszText, nullptr);
    EXPECT_EQ(std::u16string(pszText), u"Access is denied.\r\n");
    // 19 is "Access is denied." (17 characters) plus "\r\n", without the terminator.
    EXPECT_EQ(n, 19u);
    // The message buffer is the one live allocation; LocalFree returns null when it frees it, and
    // the count drops back to 0.
    EXPECT_EQ(winsim::LiveAllocations(), 1);
    EXPECT_EQ(LocalFree(pszText), nullptr);
    EXPECT_EQ(winsim::LiveAllocations(), 0);
}

TEST_F(TextTest, SystemMessagesFailWithTheCodesOfWindows) {
    struct Case {
        const char* name;
        DWORD code;
        bool bUsEnglish;
        DWORD expectedError;
    } const cases[] = {
        {.name = "unknown code",
         .code = 0x1234567,
         .bUsEnglish = true,
         .expectedError = ERROR_MR_MID_NOT_FOUND},
        {.name = "no US English texts",
         .code = ERROR_ACCESS_DENIED,
         .bUsEnglish = false,
         .expectedError = ERROR_RESOURCE_LANG_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::SetUsEnglishMessages(c.bUsEnglish);
        LPWSTR pszText = nullptr;
        // Clearing the last error first means the check below sees only the code set by this call.
        SetLastError(0);
        DWORD n =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                           c.code, 0x0409, reinterpret_cast<LPWSTR>(&pszText), 0, nullptr);
        EXPECT_EQ(n, 0u);
        // A failed call leaves the output pointer null and allocates nothing, as the allocation
        // count confirms.
        EXPECT_EQ(pszText, nullptr);
        EXPECT_EQ(GetLastError(), c.expectedError);
        EXPECT_EQ(winsim::LiveAllocations(), 0);
    }
}

TEST_F(TextTest, PathAddBackslashAppendsOnlyWhatStillFitsMaxPath) {
    struct Case {
        const char* name;
        std::u16string path;
        std::u16string expected;
        bool bNull;
    } const cases[] = {
        {.name = "plain", .path = u"Logs\\Daily", .expected = u"Logs\\Daily\\", .bNull = false},
        {.name = "already there", .path = u"Logs\\", .expected = u"Logs\\", .bNull = false},
        {.name = "empty", .path = u"", .expected = u"", .bNull = false},
        {.name = "258 characters: 259 fit",
         .path = std::u16string(258, u'a'),
         .expected = std::u16string(258, u'a') + u"\\",
         .bNull = false},
        {.name = "259 characters: no room",
         .path = std::u16string(259, u'a'),
         .expected = std::u16string(259, u'a'),
         .bNull = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is zeroed so the copied path is terminated. It is larger than MAX_PATH so a
        // write beyond the limit would still land inside it.
        WCHAR buffer[MAX_PATH + 8] = {};
        std::copy(c.path.begin(), c.path.end(), buffer);
        LPWSTR pszEnd = PathAddBackslashW(buffer);
        EXPECT_EQ(std::u16string(buffer), c.expected);
        if (c.bNull) {
            EXPECT_EQ(pszEnd, nullptr);
        } else {
            // On success the result points at the new terminator. For an empty path that is buffer
            // itself, with nothing appended.
            EXPECT_EQ(pszEnd, buffer + c.expected.size());
        }
    }
}

// MultiByteToWideChar and WideCharToMultiByte answer the size, fill the buffer or refuse alike;
// a refusal writes nothing.
TEST_F(TextTest, ConversionsAskTheSizeFitOrRefuseAlike) {
    // 'a' is one byte, the n with tilde two, the euro sign three; with the terminator that is the
    // 7 counted below.
    const char szNarrow[] = "a\xC3\xB1\xE2\x82\xAC";  // a, n with tilde, euro sign
    const char16_t szWide[] = u"a\u00F1\u20AC";
    const int nNarrow = static_cast<int>(sizeof szNarrow);              // 7, the terminator too
    const int nWide = static_cast<int>(sizeof szWide / sizeof(WCHAR));  // 4
    struct Case {
        const char* name;
        int extra;  // the buffer's size, against the size needed
        bool bQuery;
        bool bSized;  // answers the size needed (else 0)
        DWORD error;
    } const cases[] = {
        {.name = "size asked", .extra = 0, .bQuery = true, .bSized = true, .error = 0},
        {.name = "exact fit", .extra = 0, .bQuery = false, .bSized = true, .error = 0},
        {.name = "room to spare", .extra = 3, .bQuery = false, .bSized = true, .error = 0},
        {.name = "one too small",
         .extra = -1,
         .bQuery = false,
         .bSized = false,
         .error = ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three extra '#' follow the given size, so a write past it changes the string and fails
        // the comparison.
        std::u16string wide(static_cast<size_t>(nWide + 3), u'#');
        // A size of 0 with a null buffer only asks for the size needed. With extra -1 the wide
        // buffer is 3 characters against the 4 needed.
        int nWideSize = c.bQuery ? 0 : nWide + c.extra;
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, szNarrow, -1, c.bQuery ? nullptr : wide.data(),
                                      nWideSize),
                  c.bSized ? nWide : 0);
        EXPECT_EQ(GetLastError(), c.error);
        // A query or a refusal leaves the buffer untouched. A fit writes exactly the converted
        // text, terminator included, and the spare '#' survive.
        EXPECT_EQ(wide, c.bSized && !c.bQuery
                            ? std::u16string(szWide, nWide) + std::u16string(3, u'#')
                            : std::u16string(static_cast<size_t>(nWide + 3), u'#'));

        std::string narrow(static_cast<size_t>(nNarrow + 3), '#');
        // The same sizes in bytes: "one too small" offers 6 of the 7 needed.
        int nNarrowSize = c.bQuery ? 0 : nNarrow + c.extra;
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, szWide, -1, c.bQuery ? nullptr : narrow.data(),
                                      nNarrowSize, nullptr, nullptr),
                  c.bSized ? nNarrow : 0);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(narrow, c.bSized && !c.bQuery
                              ? std::string(szNarrow, nNarrow) + std::string(3, '#')
                              : std::string(static_cast<size_t>(nNarrow + 3), '#'));
    }
    // A negative size is no size.
    WCHAR wide[8];
    char narrow[8];
    SetLastError(0);
    // Even with a real buffer, a size of -1 is refused with ERROR_INVALID_PARAMETER rather than
    // taken as a length.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, szNarrow, -1, wide, -1), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, szWide, -1, narrow, -1, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
