// CQXString and CQXError: the behaviour the shadow-copy object and the trace logger rely on.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "QXError.h"
#include "QXString.h"
#include "TestSupport.h"

// ---- An allocator that can be told to fail -----------------------------------------------
// Replaces the global operator new, so that a copy inside the string library can be made to
// throw std::bad_alloc on demand.
namespace {
std::atomic<size_t> g_nFailFromBytes{0};  // 0: never fail; else fail the next request this big
// Counts throws from operator new, so a test can tell that the failure it armed was actually met.
std::atomic<int> g_nFailuresThrown{0};
}  // namespace

// Every plain new in the test binary comes here, including those inside the standard library and
// CQXString. An armed limit fails the first request of at least that many bytes and then disarms
// itself, so one allocation fails; a zero-byte request is never struck, even with the limit at 1.
void* operator new(size_t nBytes) {
    size_t nLimit = g_nFailFromBytes.load();
    if (nLimit != 0 && nBytes >= nLimit) {
        g_nFailFromBytes = 0;
        ++g_nFailuresThrown;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would throw here, so a zero-byte request asks for one byte
    // to get a non-null pointer.
    void* p = std::malloc(nBytes == 0 ? 1 : nBytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
// Both forms of delete release with free, pairing with the malloc in operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// Lets the tests plant a malloc'ed block in m_pBuffer through the returned reference and call
// TakeOverBuffer directly.
struct CQXStringTestAccess {
    static WCHAR*& Buffer(CQXString& str) { return str.m_pBuffer; }
    static std::u16string Text(const CQXString& str) { return static_cast<LPCWSTR>(str); }
    static void TakeOverBuffer(CQXString& str) { str.TakeOverBuffer(); }
};

// Returns a copy of the held message text.
struct CQXErrorTestAccess {
    static std::u16string Message(const CQXError& err) {
        return static_cast<LPCWSTR>(err.m_strMessage);
    }
};

namespace {

// Worked example for Find and Left: "BOOL " is 5 characters, "CQXVssVista" 11 and "::Start" 7, so
// the opening parenthesis sits at index 23 and Left(23) gives the function name.
const char16_t kSignature[] = u"BOOL CQXVssVista::Start(LPCTSTR pstrVolume=%s, int iBackupMode=%d)";

// Copies the text out, so a comparison does not keep a pointer into the string.
std::u16string Str(const CQXString& str) { return static_cast<LPCWSTR>(str); }

// A malloc'ed copy of text, as the raw block is.
WCHAR* RawBlock(const std::u16string& text) {
    // Room for the text plus its terminator, and the copy includes the terminator.
    WCHAR* p = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
}

// Blocks this big are mapped on their own, so a leak of one shows in the mapped bytes whatever
// small allocations happen around it. The fixed threshold keeps the heap from adapting to them.
constexpr size_t kBigChars = 100000;
// Storing mallopt's result in a namespace-scope constant runs it during static initialisation,
// before any test. A kBigChars block is 100,000 x 2 = 200,000 bytes, over the 65,536-byte
// threshold, so malloc serves it with mmap.
[[maybe_unused]] const int kFixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 64 * 1024);
// hblkhd is glibc's total of bytes in mmapped blocks; it returns to an earlier value only once
// every big block made since has been unmapped.
size_t MappedHeapBytes() { return mallinfo2().hblkhd; }

class StringTest : public WinsimTest {
protected:
    // A failure armed but never met must not strike a later test.
    void TearDown() override {
        g_nFailFromBytes = 0;
        WinsimTest::TearDown();
    }
};

// ---- Assignment, comparison, length ----------------------------------------------------------

TEST_F(StringTest, AssigningTheNulCharacterEmptiesTheString) {
    CQXString str(u"C:\\");
    // Assigning the NUL character gives an empty string rather than a one-character string holding
    // a zero.
    str = u'\0';
    EXPECT_TRUE(str == u"");
    EXPECT_FALSE(str != u"");
    EXPECT_NE(str.IsEmpty(), 0);
    EXPECT_EQ(str.GetLength(), 0u);
    EXPECT_EQ(Str(str), u"");
}

TEST_F(StringTest, AssigningOneCharacterGivesThatCharacter) {
    CQXString str(u"longer text");
    // Assigning one character replaces all of the longer text.
    str = u'\\';
    EXPECT_TRUE(str == u"\\");
    EXPECT_EQ(str.GetLength(), 1u);
    EXPECT_EQ(str.IsEmpty(), 0);
}

TEST_F(StringTest, LengthCountsCharactersWithoutTerminator) {
    // "ERROR : " is 8 characters, the spaces included.
    EXPECT_EQ(CQXString(u"ERROR : ").GetLength(), 8u);
    EXPECT_EQ(CQXString().GetLength(), 0u);
    EXPECT_NE(CQXString().IsEmpty(), 0);
    EXPECT_TRUE(CQXString() == u"");
    // Characters outside the basic plane are two UTF-16 units, and the log writes 2 x length.
    EXPECT_EQ(CQXString(u"\U0001F600x").GetLength(), 3u);
}

// Equality needs the same length as well as the same characters: a prefix or an extra trailing
// space does not match, and the comparison is case-sensitive.
TEST_F(StringTest, ComparisonIsOfTheWholeText) {
    CQXString str(u"Quorel");
    EXPECT_TRUE(str == u"Quorel");
    EXPECT_FALSE(str == u"Quore");
    EXPECT_FALSE(str == u"Quorel ");
    EXPECT_FALSE(str == u"");
    EXPECT_TRUE(str != u"QUOREL x");
}

TEST_F(StringTest, CopiesAreIndependent) {
    CQXString strOriginal(u"abc");
    CQXString strCopy(strOriginal);
    // Appending to the copy must leave the original alone, so copy construction gives the copy its
    // own text.
    strCopy += u"def";
    EXPECT_EQ(Str(strOriginal), u"abc");
    EXPECT_EQ(Str(strCopy), u"abcdef");

    CQXString strAssigned;
    strAssigned = strOriginal;
    strOriginal = u"changed";
    EXPECT_EQ(Str(strAssigned), u"abc");

    strAssigned = strAssigned;  // self-assignment keeps the content
    EXPECT_EQ(Str(strAssigned), u"abc");
}

TEST_F(StringTest, ConcatenationAppendsAndPlusLeavesTheOperandAlone) {
    CQXString str(u"C:\\Temp");
    CQXString strPath = str + u"\\QXFramework.LOG";
    EXPECT_EQ(Str(str), u"C:\\Temp");
    EXPECT_EQ(Str(strPath), u"C:\\Temp\\QXFramework.LOG");
    str += u"\\";
    str += u"";
    EXPECT_EQ(Str(str), u"C:\\Temp\\");
}

TEST_F(StringTest, TextFromTheStringItselfCanBeAssignedAndAppended) {
    CQXString str(u"0123456789abcdefghij");
    // The appended text points into the string's own buffer; the result must still be the old text
    // twice, whatever growing does to that buffer.
    str += static_cast<LPCWSTR>(str);
    EXPECT_EQ(Str(str), u"0123456789abcdefghij0123456789abcdefghij");
    // Worked example: in the 40-character text, index 30 is the 'a' of the second copy, so
    // assigning from that pointer leaves "abcdefghij".
    str = static_cast<LPCWSTR>(str) + 30;
    EXPECT_EQ(Str(str), u"abcdefghij");
}

TEST_F(StringTest, NullTextReadsAsEmpty) {
    // A null pointer is accepted wherever text is taken and counts as empty: construction, append,
    // assignment, comparison and Find.
    CQXString str(static_cast<LPCWSTR>(nullptr));
    EXPECT_TRUE(str == u"");
    str = u"abc";
    str += static_cast<LPCWSTR>(nullptr);
    EXPECT_EQ(Str(str), u"abc");
    EXPECT_FALSE(str == static_cast<LPCWSTR>(nullptr));
    EXPECT_TRUE(CQXString() == static_cast<LPCWSTR>(nullptr));
    str = static_cast<LPCWSTR>(nullptr);
    EXPECT_NE(str.IsEmpty(), 0);
    DWORD dwPos = 99;
    // Seeking null text reports not found.
    EXPECT_EQ(str.Find(static_cast<LPCWSTR>(nullptr), &dwPos, 0), 0);
}

TEST_F(StringTest, ConversionGivesTheNulTerminatedContent) {
    CQXString str(u"abc");
    LPCWSTR psz = str;
    EXPECT_EQ(std::char_traits<char16_t>::length(psz), 3u);
    EXPECT_EQ(psz[3], 0);
    CQXString strEmpty;
    LPCWSTR pszEmpty = strEmpty;
    // An empty string still converts to a valid pointer at a terminating zero, so callers can pass
    // it straight to text functions.
    ASSERT_NE(pszEmpty, nullptr);
    EXPECT_EQ(pszEmpty[0], 0);
}

// ---- Find --------------------------------------------------------------------------------------

struct FindCase {
    // One Find call and its expected outcome; dwPos is checked only when bFound is true.
    const char* pszName;
    const char16_t* pszText;
    const char16_t* pszSought;  // one character: Find(WCHAR); else Find(LPCWSTR)
    bool bCharacter;
    DWORD dwStart;
    bool bFound;
    DWORD dwPos;
};
// Test names show the case's name, not its bytes (which hold addresses).
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.pszName; }

// A start at or past the length, up to the largest DWORD, must report not found instead of reading
// beyond the text. Worked example, substring_second: in "C:\a;D:\b" the first ":\" is at index 1,
// so starting at 2 finds the one at index 6.
const FindCase kFindCases[] = {
    {.pszName = "signature_paren",
     .pszText = kSignature,
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 0,
     .bFound = true,
     .dwPos = 23},
    {.pszName = "signature_paren_at_start",
     .pszText = kSignature,
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 23,
     .bFound = true,
     .dwPos = 23},
    {.pszName = "signature_paren_after",
     .pszText = kSignature,
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 24,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "second_backslash",
     .pszText = u"a\\b\\c",
     .pszSought = u"\\",
     .bCharacter = true,
     .dwStart = 2,
     .bFound = true,
     .dwPos = 3},
    {.pszName = "char_absent",
     .pszText = u"QX_LOG.INI",
     .pszSought = u"\\",
     .bCharacter = true,
     .dwStart = 0,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "char_in_empty",
     .pszText = u"",
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 0,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "char_start_at_length",
     .pszText = u"abc(",
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 4,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "char_start_beyond",
     .pszText = u"abc(",
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 5000,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "char_start_max",
     .pszText = u"abc(",
     .pszSought = u"(",
     .bCharacter = true,
     .dwStart = 0xFFFFFFFF,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "bare_file_name",
     .pszText = u"QXFramework.LOG",
     .pszSought = u":\\",
     .bCharacter = false,
     .dwStart = 0,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "drive_path",
     .pszText = u"C:\\Temp\\QX.LOG",
     .pszSought = u":\\",
     .bCharacter = false,
     .dwStart = 0,
     .bFound = true,
     .dwPos = 1},
    {.pszName = "substring_second",
     .pszText = u"C:\\a;D:\\b",
     .pszSought = u":\\",
     .bCharacter = false,
     .dwStart = 2,
     .bFound = true,
     .dwPos = 6},
    {.pszName = "substring_at_end",
     .pszText = u"Temp\\",
     .pszSought = u"\\",
     .bCharacter = false,
     .dwStart = 0,
     .bFound = true,
     .dwPos = 4},
    {.pszName = "substring_partial_at_end",
     .pszText = u"abc:",
     .pszSought = u":\\",
     .bCharacter = false,
     .dwStart = 0,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "substring_start_beyond",
     .pszText = u"C:\\x",
     .pszSought = u":\\",
     .bCharacter = false,
     .dwStart = 5,
     .bFound = false,
     .dwPos = 0},
    {.pszName = "substring_start_max",
     .pszText = u"C:\\x",
     .pszSought = u":\\",
     .bCharacter = false,
     .dwStart = 0xFFFFFFFF,
     .bFound = false,
     .dwPos = 0},
};

class FindTest : public StringTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindTest, ReportsTheFirstOccurrenceAtOrAfterTheStart) {
    const FindCase& c = GetParam();
    CQXString str(c.pszText);
    DWORD dwPos = 0xDEADBEEF;
    // The first character of pszSought picks the WCHAR overload; otherwise the whole of it is
    // searched as text.
    int iFound = c.bCharacter ? str.Find(c.pszSought[0], &dwPos, c.dwStart)
                              : str.Find(c.pszSought, &dwPos, c.dwStart);
    // Find returns nonzero for found, not one fixed value, so only its truth is compared.
    EXPECT_EQ(iFound != 0, c.bFound);
    if (c.bFound) {
        EXPECT_EQ(dwPos, c.dwPos);
    }
    EXPECT_EQ(Str(str), c.pszText);  // const: the string is unchanged
}

INSTANTIATE_TEST_SUITE_P(Cases, FindTest, ::testing::ValuesIn(kFindCases),
                         [](const ::testing::TestParamInfo<FindCase>& info) {
                             return std::string(info.param.pszName);
                         });

// ---- Left and Right ----------------------------------------------------------------------------

struct SliceCase {
    // One Left or Right call on pszText; bLeft picks which end.
    const char* pszName;
    const char16_t* pszText;
    bool bLeft;
    DWORD dwCount;
    const char16_t* pszExpected;
};
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.pszName; }

// Counts beyond the length, up to the largest DWORD, clamp to the whole text; right_two takes the
// last 2 of "abc", giving "bc"; a count of zero, or any count on an empty text, gives an empty
// string.
const SliceCase kSliceCases[] = {
    {.pszName = "signature_name",
     .pszText = kSignature,
     .bLeft = true,
     .dwCount = 23,
     .pszExpected = u"BOOL CQXVssVista::Start"},
    {.pszName = "trailing_backslash",
     .pszText = u"C:\\Temp\\",
     .bLeft = false,
     .dwCount = 1,
     .pszExpected = u"\\"},
    {.pszName = "no_trailing_backslash",
     .pszText = u"C:\\Temp",
     .bLeft = false,
     .dwCount = 1,
     .pszExpected = u"p"},
    {.pszName = "left_zero", .pszText = u"abc", .bLeft = true, .dwCount = 0, .pszExpected = u""},
    {.pszName = "right_zero", .pszText = u"abc", .bLeft = false, .dwCount = 0, .pszExpected = u""},
    {.pszName = "left_all", .pszText = u"abc", .bLeft = true, .dwCount = 3, .pszExpected = u"abc"},
    {.pszName = "right_all",
     .pszText = u"abc",
     .bLeft = false,
     .dwCount = 3,
     .pszExpected = u"abc"},
    {.pszName = "left_beyond",
     .pszText = u"abc",
     .bLeft = true,
     .dwCount = 4,
     .pszExpected = u"abc"},
    {.pszName = "right_beyond",
     .pszText = u"abc",
     .bLeft = false,
     .dwCount = 4,
     .pszExpected = u"abc"},
    {.pszName = "left_max",
     .pszText = u"abc",
     .bLeft = true,
     .dwCount = 0xFFFFFFFF,
     .pszExpected = u"abc"},
    {.pszName = "right_max",
     .pszText = u"abc",
     .bLeft = false,
     .dwCount = 0xFFFFFFFF,
     .pszExpected = u"abc"},
    {.pszName = "right_two", .pszText = u"abc", .bLeft = false, .dwCount = 2, .pszExpected = u"bc"},
    {.pszName = "left_of_empty", .pszText = u"", .bLeft = true, .dwCount = 5, .pszExpected = u""},
    {.pszName = "right_of_empty", .pszText = u"", .bLeft = false, .dwCount = 5, .pszExpected = u""},
};

class SliceTest : public StringTest, public ::testing::WithParamInterface<SliceCase> {};

TEST_P(SliceTest, TakesCountCharactersClampedToTheLength) {
    const SliceCase& c = GetParam();
    CQXString str(c.pszText);
    CQXString strPart = c.bLeft ? str.Left(c.dwCount) : str.Right(c.dwCount);
    EXPECT_EQ(Str(strPart), c.pszExpected);
    // The length is checked apart from the text, so a part that merely reads right up to a zero
    // does not pass.
    EXPECT_EQ(strPart.GetLength(), std::char_traits<char16_t>::length(c.pszExpected));
    // Taking a part leaves the source string unchanged.
    EXPECT_EQ(Str(str), c.pszText);
}

INSTANTIATE_TEST_SUITE_P(Cases, SliceTest, ::testing::ValuesIn(kSliceCases),
                         [](const ::testing::TestParamInfo<SliceCase>& info) {
                             return std::string(info.param.pszName);
                         });

// ---- Format ------------------------------------------------------------------------------------

TEST_F(StringTest, FormatReplacesTheContent) {
    // Format replaces the old content, even a longer one, rather than appending to it.
    CQXString str(u"previous content that is longer");
    str.Format(u"%d", -5);
    EXPECT_EQ(Str(str), u"-5");
    str.Format(u"LogLevel=%d", 2147483647);
    EXPECT_EQ(Str(str), u"LogLevel=2147483647");
    // 0x80000000 as an int is the most negative 32-bit value, so %d prints -2147483648, and %%
    // adds one percent sign.
    str.Format(u"%d%%", static_cast<int>(0x80000000u));
    EXPECT_EQ(Str(str), u"-2147483648%");
    // The return value is the count of characters written: 12 for "no arguments".
    int iResult = str.Format(u"no arguments");
    EXPECT_EQ(Str(str), u"no arguments");
    EXPECT_EQ(iResult, 12);
}

TEST_F(StringTest, FormatStaysWithinThePlatformLimit) {
    std::u16string strLong(3000, u'x');
    CQXString str;
    // 3,000 characters are asked for; the platform formatter cuts the output to fit its buffer.
    str.Format(u"%s", strLong.c_str());
    // wvsprintfW stores at most 1,024 characters, terminator included.
    EXPECT_EQ(str.GetLength(), 1023u);
    EXPECT_EQ(Str(str), strLong.substr(0, 1023));
}

TEST_F(StringTest, FormatWithoutFormatEmptiesTheString) {
    CQXString str(u"abc");
    // A null format returns 0 and empties the string instead of keeping "abc".
    EXPECT_EQ(str.Format(static_cast<LPCWSTR>(nullptr)), 0);
    EXPECT_NE(str.IsEmpty(), 0);
}

// ---- The raw block -----------------------------------------------------------------------------

TEST_F(StringTest, RawBlockCharactersReplaceTheTextAndTheBlockIsReleased) {
    CQXString str(u"old");
    // Plants a malloc'ed block as if the framework had filled m_pBuffer; TakeOverBuffer copies its
    // text into the string, frees it and leaves the pointer null.
    CQXStringTestAccess::Buffer(str) = RawBlock(u"new text from the block");
    CQXStringTestAccess::TakeOverBuffer(str);
    EXPECT_EQ(CQXStringTestAccess::Text(str), u"new text from the block");
    EXPECT_EQ(CQXStringTestAccess::Buffer(str), nullptr);
    // A second pass has nothing left to free (a double free would abort here or at the end).
    CQXStringTestAccess::TakeOverBuffer(str);
    EXPECT_EQ(CQXStringTestAccess::Text(str), u"new text from the block");
}

TEST_F(StringTest, RawBlockTextEndsAtItsFirstNul) {
    CQXString str(u"old");
    WCHAR* pBlock = RawBlock(u"abc?def");
    // A zero over the '?' makes the block's text stop at index 3.
    pBlock[3] = 0;
    CQXStringTestAccess::Buffer(str) = pBlock;
    CQXStringTestAccess::TakeOverBuffer(str);
    EXPECT_EQ(CQXStringTestAccess::Text(str), u"abc");
}

TEST_F(StringTest, DestroyingAStringReleasesItsRawBlockOnce) {
    const std::u16string strBig(kBigChars, u'b');
    size_t nBefore = MappedHeapBytes();
    {
        CQXString str(u"old");
        // The block is left untaken, so only the destructor can free it; the mapped byte total
        // returning to its starting value shows that it did.
        CQXStringTestAccess::Buffer(str) = RawBlock(strBig);
    }
    EXPECT_EQ(MappedHeapBytes(), nBefore);
}

TEST_F(StringTest, AFailedCopyOfTheRawBlockStaysInsideAndTheBlockIsStillReleased) {
    const std::u16string strBig(kBigChars, u'b');
    size_t nBefore = MappedHeapBytes();
    {
        CQXString str(u"old");
        CQXStringTestAccess::Buffer(str) = RawBlock(strBig);
        g_nFailuresThrown = 0;
        // Worked example: 100,000 characters x 2 bytes = 200,000, so the first request of at least
        // that size fails, which is the copy of the block's text, while smaller allocations still
        // succeed.
        g_nFailFromBytes = strBig.size() * sizeof(WCHAR);
        EXPECT_NO_THROW(CQXStringTestAccess::TakeOverBuffer(str));
        EXPECT_EQ(g_nFailuresThrown.load(), 1);  // the copy did fail
        // Even with the copy lost, the block is freed, the pointer cleared and the old text kept.
        EXPECT_EQ(CQXStringTestAccess::Buffer(str), nullptr);
        EXPECT_EQ(CQXStringTestAccess::Text(str), u"old");
    }
    EXPECT_EQ(MappedHeapBytes(), nBefore);
}

TEST_F(StringTest, AFailedCopyInsideTheDestructorDoesNotEscape) {
    const std::u16string strBig(kBigChars, u'b');
    size_t nBefore = MappedHeapBytes();
    g_nFailuresThrown = 0;
    {
        CQXString str(u"old");
        CQXStringTestAccess::Buffer(str) = RawBlock(strBig);
        // The destructor meets the failing copy; it must absorb the bad_alloc and still free the
        // block.
        g_nFailFromBytes = strBig.size() * sizeof(WCHAR);
    }  // an escaping exception would end the process here
    EXPECT_EQ(g_nFailuresThrown.load(), 1);
    g_nFailFromBytes = 0;
    EXPECT_EQ(MappedHeapBytes(), nBefore);
}

TEST_F(StringTest, CopiesDoNotShareTheRawBlock) {
    CQXString str(u"text");
    CQXStringTestAccess::Buffer(str) = RawBlock(u"block");
    // The copy takes the held text only; the block's pointer stays with str alone.
    CQXString strCopy(str);
    EXPECT_EQ(CQXStringTestAccess::Buffer(strCopy), nullptr);
    EXPECT_EQ(Str(strCopy), u"text");
}  // both die here: the block is freed once, by str

// ---- Out of memory ---------------------------------------------------------------------------
// No member throws: the framework's DLL cannot hand an exception to its caller. A text that
// cannot be allocated leaves the string empty and out of memory, and so is everything made from
// it, until a whole new text is assigned.

struct OutOfMemoryCase {
    // pfnMake builds one string, from the source or from fixed text, while the next allocation is
    // set to fail.
    const char* pszName;
    CQXString (*pfnMake)(const CQXString& strSource);
};
void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.pszName; }

// The text each case is built from; the source string made from it exists before the failure is
// armed.
const char16_t kLongText[] = u"a text long enough to need a block of its own, and then some";

const OutOfMemoryCase kOutOfMemoryCases[] = {
    {"construct", [](const CQXString&) { return CQXString(kLongText); }},
    {"copy", [](const CQXString& str) { return CQXString(str); }},
    {"assign_string",
     [](const CQXString& str) {
         CQXString strResult;
         strResult = str;
         return strResult;
     }},
    {"assign_text",
     [](const CQXString&) {
         CQXString strResult;
         strResult = kLongText;
         return strResult;
     }},
    {"assign_character",
     [](const CQXString&) {
         CQXString strResult;
         // Even a one-character assignment is expected to allocate, so it too meets the failure.
         strResult = u'x';
         return strResult;
     }},
    {"append",
     [](const CQXString& str) {
         // Starts from an empty string, so the append must allocate room for the whole source.
         CQXString strResult(u"");
         strResult += static_cast<LPCWSTR>(str);
         return strResult;
     }},
    {"plus", [](const CQXString& str) { return str + u"tail"; }},
    {"left", [](const CQXString& str) { return str.Left(10); }},
    {"right", [](const CQXString& str) { return str.Right(10); }},
};

class OutOfMemoryTest : public StringTest, public ::testing::WithParamInterface<OutOfMemoryCase> {};

TEST_P(OutOfMemoryTest, AFailedAllocationLeavesAnEmptyStringThatSaysSo) {
    const CQXString strSource(kLongText);
    g_nFailuresThrown = 0;
    g_nFailFromBytes = 1;  // the very next allocation, whatever its size
    CQXString strResult;
    // The limit disarms itself after one throw, so the copy into strResult succeeds and must carry
    // the out-of-memory state across.
    EXPECT_NO_THROW(strResult = GetParam().pfnMake(strSource));
    g_nFailFromBytes = 0;
    // Without exactly one throw the case never reached an allocation, and the checks below would
    // prove nothing.
    ASSERT_EQ(g_nFailuresThrown.load(), 1) << "the allocation did fail";
    EXPECT_NE(strResult.IsOutOfMemory(), 0);
    EXPECT_NE(strResult.IsEmpty(), 0);
    EXPECT_EQ(Str(strResult), u"");
    EXPECT_EQ(Str(strSource), kLongText) << "the source is untouched";
    // The failure belongs to the result alone; the source keeps its text and its good state.
    EXPECT_EQ(strSource.IsOutOfMemory(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfMemoryTest, ::testing::ValuesIn(kOutOfMemoryCases),
                         [](const ::testing::TestParamInfo<OutOfMemoryCase>& info) {
                             return std::string(info.param.pszName);
                         });

TEST_F(StringTest, OutOfMemoryCarriesOverToWhatIsMadeFromItUntilANewTextIsAssigned) {
    g_nFailFromBytes = 1;
    // Construction meets the failure, so strFailed starts empty and out of memory.
    CQXString strFailed(kLongText);
    g_nFailFromBytes = 0;
    ASSERT_NE(strFailed.IsOutOfMemory(), 0);

    // A record built from a lost piece is lost as a whole, not written short.
    CQXString strLine = strFailed + u"\r\n";
    EXPECT_NE(strLine.IsOutOfMemory(), 0);
    EXPECT_EQ(Str(strLine), u"");
    CQXString strAppended(strFailed);
    strAppended += u"more";
    EXPECT_NE(strAppended.IsOutOfMemory(), 0);
    // Left on a failed string fails too, even though a three-character piece would fit.
    EXPECT_NE(strFailed.Left(3).IsOutOfMemory(), 0);

    // Assigning a whole new text clears the state; assigning from a good string then clears the
    // copy's as well.
    strFailed = u"whole again";
    EXPECT_EQ(strFailed.IsOutOfMemory(), 0);
    EXPECT_EQ(Str(strFailed), u"whole again");
    strAppended = strFailed;
    EXPECT_EQ(strAppended.IsOutOfMemory(), 0);
}

TEST_F(StringTest, AGrowthThatFailsKeepsNothingHalfAppended) {
    CQXString str(u"abc");
    g_nFailFromBytes = 1;
    // The failure strikes while growing; the old "abc" is dropped too, so no half-built string is
    // left behind.
    str += kLongText;
    g_nFailFromBytes = 0;
    EXPECT_NE(str.IsOutOfMemory(), 0);
    EXPECT_EQ(Str(str), u"");
}

// ---- CQXError ----------------------------------------------------------------------------------

TEST_F(StringTest, ErrorHolderStartsOkWithCodeZero) {
    CQXError err;
    // A fresh holder reports code 0 and the message "OK".
    EXPECT_EQ(err.GetError(), 0u);
    EXPECT_EQ(CQXErrorTestAccess::Message(err), u"OK");
}

TEST_F(StringTest, ErrorHolderKeepsTheLastCodeRecorded) {
    // Codes spread across the DWORD range, ending with 0 to show that a zero can be recorded after
    // other codes.
    const DWORD kCodes[] = {0x10000101, 8, 87, 2, 0x80042301, 0x8000FFFF, 0xFFFFFFFF, 0};
    CQXError err;
    for (DWORD dwCode : kCodes) {
        SCOPED_TRACE(dwCode);
        // SetError returns nonzero for every code in the list, 0 and the largest DWORD included.
        EXPECT_NE(err.SetError(dwCode), 0);
        EXPECT_EQ(err.GetError(), dwCode);
    }
}

}  // namespace
