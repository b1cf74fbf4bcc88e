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
        {"Empty", QX_SHARED_VIEW_SIZE, 0, true, 0},
        {"Short", QX_SHARED_VIEW_SIZE, 3, true, 0},
        {"Longest", QX_SHARED_VIEW_SIZE, 259, true, 0},
        {"NoTerminator", QX_SHARED_VIEW_SIZE, 260, false, ERROR_INVALID_NAME},
        // A view that ends where the request does is enough, and is read no further.
        {"ViewEndsWithTheRequest", 532, 259, true, 0},
        {"ViewEndsWithTheRequestUnterminated", 532, 260, false, ERROR_INVALID_NAME},
        {"ViewTooShort", 531, 3, true, ERROR_INVALID_DATA},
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
        {"Device", 48, false, 48},
        {"FillsTheField", 4087, false, 4087},
        {"LongerThanTheField", 5000, false, 4087},
        {"NoName", 0, true, 0},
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
        {"Short", QX_SHARED_VIEW_SIZE, 3, false, true},
        {"Longest", QX_SHARED_VIEW_SIZE, 259, false, true},
        {"TooLong", QX_SHARED_VIEW_SIZE, 260, false, false},
        {"Null", QX_SHARED_VIEW_SIZE, 0, true, false},
        {"ViewEndsWithTheRequest", 532, 259, false, true},
        {"ViewTooShort", 531, 3, false, false},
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
        {"Fits", QX_SHARED_VIEW_SIZE, 48, true, 49, 0},
        {"FitsWithRoom", QX_SHARED_VIEW_SIZE, 48, true, 260, 0},
        {"OneShort", QX_SHARED_VIEW_SIZE, 48, true, 48, ERROR_INSUFFICIENT_BUFFER},
        {"NoBuffer", QX_SHARED_VIEW_SIZE, 48, true, 0, ERROR_INSUFFICIENT_BUFFER},
        {"FillsTheField", QX_SHARED_VIEW_SIZE, 4087, true, 4088, 0},
        {"NoTerminatorInTheField", QX_SHARED_VIEW_SIZE, 4088, false, 8192, ERROR_INVALID_DATA},
        {"Empty", QX_SHARED_VIEW_SIZE, 0, true, 260, ERROR_INVALID_DATA},
        // A view that stops inside the field: the name must end within it.
        {"ShortViewNameInside", 8204 + 2 * 49, 48, true, 260, 0},
        {"ShortViewNameCut", 8204 + 2 * 48, 48, true, 260, ERROR_INVALID_DATA},
        {"ViewTooShort", 8203, 0, true, 260, ERROR_INVALID_DATA},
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
