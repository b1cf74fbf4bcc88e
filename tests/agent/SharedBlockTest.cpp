// Both sides' reading and writing of the shared block, on buffers exactly as long as the view
// (or shorter), so that the sanitizers see any access past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/SharedBlock.h"

namespace {

// A block of cbBlock bytes, every byte cFill, on the heap and no longer than that.
std::unique_ptr<BYTE[]> Block(size_t cbBlock, BYTE cFill) {
    std::unique_ptr<BYTE[]> block(new BYTE[cbBlock]);
    std::memset(block.get(), cFill, cbBlock);
    return block;
}

void PutVolume(BYTE* pBlock, const std::u16string& strName, bool bTerminate) {
    std::memcpy(pBlock + 4, strName.data(), strName.size() * sizeof(WCHAR));
    if (bTerminate) std::memset(pBlock + 4 + strName.size() * sizeof(WCHAR), 0, sizeof(WCHAR));
}

TEST(SharedBlockTest, TheRequestIsReadWithinTheNamesField) {
    struct Case {
        const char* name;
        size_t cbView;
        size_t cchName;  // 'v' characters written at szVolume
        bool bTerminated;
        DWORD dwExpected;
    } const cases[] = {
        {.name = "Empty",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 0,
         .bTerminated = true,
         .dwExpected = 0},
        {.name = "Short",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 3,
         .bTerminated = true,
         .dwExpected = 0},
        {.name = "Longest",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 259,
         .bTerminated = true,
         .dwExpected = 0},
        {.name = "NoTerminator",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 260,
         .bTerminated = false,
         .dwExpected = ERROR_INVALID_NAME},
        // A view that ends where the request does is enough, and is read no further.
        {.name = "ViewEndsWithTheRequest",
         .cbView = 532,
         .cchName = 259,
         .bTerminated = true,
         .dwExpected = 0},
        {.name = "ViewEndsWithTheRequestUnterminated",
         .cbView = 532,
         .cchName = 260,
         .bTerminated = false,
         .dwExpected = ERROR_INVALID_NAME},
        {.name = "ViewTooShort",
         .cbView = 531,
         .cchName = 3,
         .bTerminated = true,
         .dwExpected = ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 'x' (0x7878): no byte of it reads as a terminator.
        std::unique_ptr<BYTE[]> block = Block(c.cbView, 0x78);
        const int32_t nMode = -7;
        const uint32_t uRequester = 4242;
        if (c.cbView >= 4) std::memcpy(block.get(), &nMode, sizeof(nMode));
        if (c.cbView >= 532) std::memcpy(block.get() + 528, &uRequester, sizeof(uRequester));
        if (c.cbView >= 4 + (c.cchName + (c.bTerminated ? 1 : 0)) * sizeof(WCHAR))
            PutVolume(block.get(), std::u16string(c.cchName, u'v'), c.bTerminated);

        AGENT_REQUEST request;
        std::memset(&request, 0x55, sizeof(request));
        EXPECT_EQ(QXReadAgentRequest(block.get(), c.cbView, request), c.dwExpected);
        if (c.dwExpected == 0) {
            EXPECT_EQ(request.nBackupMode, nMode);
            EXPECT_EQ(request.dwRequesterId, uRequester);
            EXPECT_EQ(std::u16string(request.szVolume), std::u16string(c.cchName, u'v'));
        } else {
            // A refused request leaves nothing that could pass for a name.
            EXPECT_EQ(request.szVolume[0], 0);
        }
    }
}

TEST(SharedBlockTest, TheAnswerStaysWithinItsFieldAndIsTerminated) {
    struct Case {
        const char* name;
        size_t cchName;  // characters of the name handed in
        bool bNull;
        size_t cchExpected;
    } const cases[] = {
        {.name = "Device", .cchName = 48, .bNull = false, .cchExpected = 48},
        {.name = "FillsTheField", .cchName = 4087, .bNull = false, .cchExpected = 4087},
        {.name = "LongerThanTheField", .cchName = 5000, .bNull = false, .cchExpected = 4087},
        {.name = "NoName", .cchName = 0, .bNull = true, .cchExpected = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BYTE[]> block = Block(QX_SHARED_VIEW_SIZE, 0x78);
        std::u16string strName(c.cchName, u'd');
        EXPECT_TRUE(QXWriteAgentAnswer(block.get(), QX_SHARED_VIEW_SIZE, 0x80042306,
                                       c.bNull ? nullptr : strName.c_str()));
        uint32_t uCode = 0;
        std::memcpy(&uCode, block.get() + 8200, sizeof(uCode));
        EXPECT_EQ(uCode, 0x80042306u);
        std::vector<WCHAR> field(QX_SHARED_DEVICE_CHARS);
        std::memcpy(field.data(), block.get() + 8204, field.size() * sizeof(WCHAR));
        auto itEnd = std::find(field.begin(), field.end(), u'\0');
        ASSERT_NE(itEnd, field.end()) << "no terminator within the field";
        EXPECT_EQ(static_cast<size_t>(itEnd - field.begin()), c.cchExpected);
        // Nothing before the code was touched.
        EXPECT_EQ(block[8199], 0x78);
    }
    // A view too short for the block gets nothing.
    std::unique_ptr<BYTE[]> shortBlock = Block(QX_SHARED_VIEW_SIZE - 1, 0x78);
    EXPECT_FALSE(QXWriteAgentAnswer(shortBlock.get(), QX_SHARED_VIEW_SIZE - 1, 0, u"x"));
    EXPECT_EQ(shortBlock[8200], 0x78);
}

// ---- The library's side -------------------------------------------------------------------------

// The request is written whole or not at all: a volume that does not fit its field with its
// terminator is refused, and the bytes after the terminator are nobody's.
TEST(SharedBlockTest, TheRequestIsWrittenWholeOrNotAtAll) {
    struct Case {
        const char* name;
        size_t cbView;
        size_t cchVolume;
        bool bNull;
        bool bWritten;
    } const cases[] = {
        {.name = "Short",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchVolume = 3,
         .bNull = false,
         .bWritten = true},
        {.name = "Longest",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchVolume = 259,
         .bNull = false,
         .bWritten = true},
        {.name = "TooLong",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchVolume = 260,
         .bNull = false,
         .bWritten = false},
        {.name = "Null",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchVolume = 0,
         .bNull = true,
         .bWritten = false},
        {.name = "ViewEndsWithTheRequest",
         .cbView = 532,
         .cchVolume = 259,
         .bNull = false,
         .bWritten = true},
        {.name = "ViewTooShort", .cbView = 531, .cchVolume = 3, .bNull = false, .bWritten = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BYTE[]> block = Block(c.cbView, 0x78);
        const std::u16string strVolume(c.cchVolume, u'v');
        EXPECT_EQ(QXWriteAgentRequest(block.get(), c.cbView, -3,
                                      c.bNull ? nullptr : strVolume.c_str(), 4242),
                  c.bWritten ? TRUE : FALSE);
        if (!c.bWritten) {
            for (size_t i = 0; i < c.cbView; ++i) ASSERT_EQ(block[i], 0x78) << i;
            continue;
        }
        // Read back as the agent reads it.
        AGENT_REQUEST request;
        ASSERT_EQ(QXReadAgentRequest(block.get(), c.cbView, request), 0u);
        EXPECT_EQ(request.nBackupMode, -3);
        EXPECT_EQ(std::u16string(request.szVolume), strVolume);
        EXPECT_EQ(request.dwRequesterId, 4242u);
        EXPECT_EQ(QXReadFinishWord(block.get(), c.cbView), QX_FINISH_NONE);
        const size_t cbAfterName = 4 + (c.cchVolume + 1) * sizeof(WCHAR);
        if (cbAfterName < 524) {
            EXPECT_EQ(block[cbAfterName], 0x78);
        }
    }
}

// The device name is copied whole, with its terminator, or the buffer is left with nothing
// that could pass for a name.
TEST(SharedBlockTest, TheDeviceNameIsReadWholeOrNotAtAll) {
    struct Case {
        const char* name;
        size_t cbView;
        size_t cchName;  // written at szShadowVolume
        bool bTerminated;
        size_t cchBuffer;
        DWORD dwExpected;
    } const cases[] = {
        {.name = "Fits",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 48,
         .bTerminated = true,
         .cchBuffer = 49,
         .dwExpected = 0},
        {.name = "FitsWithRoom",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 48,
         .bTerminated = true,
         .cchBuffer = 260,
         .dwExpected = 0},
        {.name = "OneShort",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 48,
         .bTerminated = true,
         .cchBuffer = 48,
         .dwExpected = ERROR_INSUFFICIENT_BUFFER},
        {.name = "NoBuffer",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 48,
         .bTerminated = true,
         .cchBuffer = 0,
         .dwExpected = ERROR_INSUFFICIENT_BUFFER},
        {.name = "FillsTheField",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 4087,
         .bTerminated = true,
         .cchBuffer = 4088,
         .dwExpected = 0},
        {.name = "NoTerminatorInTheField",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 4088,
         .bTerminated = false,
         .cchBuffer = 8192,
         .dwExpected = ERROR_INVALID_DATA},
        {.name = "Empty",
         .cbView = QX_SHARED_VIEW_SIZE,
         .cchName = 0,
         .bTerminated = true,
         .cchBuffer = 260,
         .dwExpected = ERROR_INVALID_DATA},
        // A view that stops inside the field: the name must end within it.
        {.name = "ShortViewNameInside",
         .cbView = 8204 + 2 * 49,
         .cchName = 48,
         .bTerminated = true,
         .cchBuffer = 260,
         .dwExpected = 0},
        {.name = "ShortViewNameCut",
         .cbView = 8204 + 2 * 48,
         .cchName = 48,
         .bTerminated = true,
         .cchBuffer = 260,
         .dwExpected = ERROR_INVALID_DATA},
        {.name = "ViewTooShort",
         .cbView = 8203,
         .cchName = 0,
         .bTerminated = true,
         .cchBuffer = 260,
         .dwExpected = ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BYTE[]> block = Block(c.cbView, 0x78);
        for (size_t i = 0; i < c.cchName + (c.bTerminated ? 1 : 0); ++i) {
            const WCHAR ch = i < c.cchName ? u'd' : 0;
            if (8204 + 2 * i + 2 <= c.cbView) std::memcpy(block.get() + 8204 + 2 * i, &ch, 2);
        }
        // Exactly cchBuffer characters, one '#' more behind them to see nothing lands there.
        std::vector<WCHAR> buffer(c.cchBuffer + 1, u'#');
        EXPECT_EQ(QXReadAgentDevice(block.get(), c.cbView, buffer.data(), c.cchBuffer),
                  c.dwExpected);
        if (c.dwExpected == 0) {
            EXPECT_EQ(std::u16string(buffer.data()), std::u16string(c.cchName, u'd'));
        } else if (c.cchBuffer != 0) {
            EXPECT_EQ(buffer[0], 0);
        }
        EXPECT_EQ(buffer.back(), u'#');
    }
}

TEST(SharedBlockTest, TheWordToFinishIsReadAsWritten) {
    std::unique_ptr<BYTE[]> block = Block(QX_SHARED_VIEW_SIZE, 0x78);
    for (DWORD dwWord : {QX_FINISH_COMPLETE, QX_FINISH_ABORT}) {
        EXPECT_TRUE(QXWriteFinishWord(block.get(), QX_SHARED_VIEW_SIZE, dwWord));
        EXPECT_EQ(QXReadFinishWord(block.get(), QX_SHARED_VIEW_SIZE), dwWord);
    }
    EXPECT_EQ(std::memcmp(block.get() + 524, "ABRT", 4), 0) << "the word's bytes";
    // A view that does not reach the word holds none, and is not written.
    std::unique_ptr<BYTE[]> shortBlock = Block(527, 0x78);
    EXPECT_FALSE(QXWriteFinishWord(shortBlock.get(), 527, QX_FINISH_COMPLETE));
    EXPECT_EQ(QXReadFinishWord(shortBlock.get(), 527), QX_FINISH_NONE);
    EXPECT_EQ(shortBlock[526], 0x78);
}

}  // namespace
