// The texts of one writer-table record, each kept at its own length. Fixed fields of 512
// characters made a component 3 KB, so a machine of 10,000 components took 30 MB of a 32-bit
// host's address space for texts of about 3 MB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "QXConfig.h"
#include "QXPlatform.h"
#include "QXText.h"

QX_LIB_BEGIN

// Every text of the writer table holds at most 511 characters and the terminating NUL.
constexpr DWORD QX_RECORD_TEXT = 512;

// The length of pszText as the table keeps it: up to its terminator, at most 511 characters; 0
// for a null text.
inline size_t QXRecordTextLength(LPCWSTR pszText) {
    size_t cch = 0;
    if (pszText != NULL)
        while (cch + 1 < QX_RECORD_TEXT && pszText[cch] != 0) ++cch;
    return cch;
}

// N texts that belong together, each cut at 511 characters, back to back with their terminators
// in one block of exactly their size: one allocation per record, not one per text. A value: a
// copy has a block of its own. Until they are set, the texts are empty and there is no block.
template <size_t N>
class CQXRecordTexts {
    static_assert(N > 0 && N * QX_RECORD_TEXT <= UINT16_MAX, "the ends must fit 16 bits");

public:
    CQXRecordTexts() noexcept : m_aichEnd() {}
    CQXRecordTexts(const CQXRecordTexts& other) : m_aichEnd() {
        if (!other.m_pchBlock) return;
        const size_t cchBlock = other.m_aichEnd[N - 1];
        m_pchBlock.reset(new WCHAR[cchBlock]);
        std::copy(other.m_pchBlock.get(), other.m_pchBlock.get() + cchBlock, m_pchBlock.get());
        std::copy(other.m_aichEnd, other.m_aichEnd + N, m_aichEnd);
    }
    CQXRecordTexts(CQXRecordTexts&& other) noexcept : CQXRecordTexts() { Swap(other); }
    // Copy and move assignment in one, taken by value: a copy that cannot be made leaves the
    // texts as they were.
    CQXRecordTexts& operator=(CQXRecordTexts other) noexcept {
        Swap(other);
        return *this;
    }
    ~CQXRecordTexts() = default;

    // Text i, terminated; the empty text until the texts are set.
    LPCWSTR Text(size_t i) const { return m_pchBlock ? m_pchBlock.get() + Start(i) : TEXT(""); }

    // Sets all N texts at once, each cut at 511 characters, a null text taken as the empty text.
    // Throws std::bad_alloc when the block cannot be had: the texts are then as they were.
    void Assign(const LPCWSTR (&apszTexts)[N]) {
        size_t acchTexts[N];
        for (size_t i = 0; i < N; ++i) acchTexts[i] = QXRecordTextLength(apszTexts[i]);
        Assign(apszTexts, acchTexts);
    }
    // The same with the lengths already measured: acchTexts[i] characters of text i, at most
    // 511 (0 for a null text).
    void Assign(const LPCWSTR (&apszTexts)[N], const size_t (&acchTexts)[N]) {
        uint16_t aichEnd[N];
        size_t cchBlock = 0;
        for (size_t i = 0; i < N; ++i) {
            cchBlock += acchTexts[i] + 1;
            aichEnd[i] = static_cast<uint16_t>(cchBlock);
        }
        std::unique_ptr<WCHAR[]> pchBlock(new WCHAR[cchBlock]);
        WCHAR* pchText = pchBlock.get();
        for (size_t i = 0; i < N; ++i) {
            pchText = std::copy_n(apszTexts[i], acchTexts[i], pchText);
            *pchText++ = 0;
        }
        m_pchBlock = std::move(pchBlock);
        std::copy(aichEnd, aichEnd + N, m_aichEnd);
    }

private:
    size_t Start(size_t i) const { return i == 0 ? 0 : m_aichEnd[i - 1]; }
    void Swap(CQXRecordTexts& other) noexcept {
        m_pchBlock.swap(other.m_pchBlock);
        for (size_t i = 0; i < N; ++i) std::swap(m_aichEnd[i], other.m_aichEnd[i]);
    }

    std::unique_ptr<WCHAR[]> m_pchBlock;
    // Where each text ends in the block, counted past its terminator; the last is the block's size.
    uint16_t m_aichEnd[N];
};

QX_LIB_END
