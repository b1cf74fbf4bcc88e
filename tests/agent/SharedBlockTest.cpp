// The agent's reading and writing of the shared block, on buffers exactly as long as the view
// (or shorter), so that the sanitizers see any access past them.
#include <gtest/gtest.h>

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
        // A view that ends where the name's field does is enough, and is read no further.
        {"ViewEndsWithTheField", 524, 259, true, 0},
        {"ViewEndsWithTheFieldUnterminated", 524, 260, false, ERROR_INVALID_NAME},
        {"ViewTooShort", 523, 3, true, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with 'x' (0x7878): no byte of it reads as a terminator.
        std::unique_ptr<BYTE[]> block = Block(c.cbView, 0x78);
        const int32_t nMode = -7;
        if (c.cbView >= 4) std::memcpy(block.get(), &nMode, sizeof(nMode));
        if (c.cbView >= 4 + (c.cchName + (c.bTerminated ? 1 : 0)) * sizeof(WCHAR))
            PutVolume(block.get(), std::u16string(c.cchName, u'v'), c.bTerminated);

        AGENT_REQUEST request;
        std::memset(&request, 0x55, sizeof(request));
        EXPECT_EQ(QXReadAgentRequest(block.get(), c.cbView, request), c.dwExpected);
        if (c.dwExpected == 0) {
            EXPECT_EQ(request.nBackupMode, nMode);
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

}  // namespace
