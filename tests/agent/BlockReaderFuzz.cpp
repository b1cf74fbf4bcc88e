// Fuzz target: the agent's reading of the shared block. Whatever the 16,380 bytes hold (and
// however short the view), QXReadAgentRequest reads only within them and gives either a name
// terminated within 260 characters or a refusal; the answer written back stays in its field.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bridge/SharedBlock.h"

namespace {

// A heap buffer of exactly cb bytes, filled with the input over and over (or 'A's), so that
// AddressSanitizer reports a read one byte past it.
std::unique_ptr<BYTE[]> Fill(const uint8_t* pData, size_t cbData, size_t cb) {
    std::unique_ptr<BYTE[]> block(new BYTE[cb]);
    for (size_t i = 0; i < cb; ++i) block[i] = cbData != 0 ? pData[i % cbData] : 'A';
    return block;
}

void CheckRequest(DWORD dwResult, const AGENT_REQUEST& request) {
    size_t cch = 0;
    while (cch < QX_SHARED_VOLUME_CHARS && request.szVolume[cch] != 0) ++cch;
    if (cch == QX_SHARED_VOLUME_CHARS) __builtin_trap();  // an unterminated name was passed on
    if (dwResult != 0 && cch != 0) __builtin_trap();      // a refusal left a name behind
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData) {
    std::unique_ptr<BYTE[]> block = Fill(pData, cbData, QX_SHARED_VIEW_SIZE);
    AGENT_REQUEST request;
    DWORD dwResult = QXReadAgentRequest(block.get(), QX_SHARED_VIEW_SIZE, request);
    CheckRequest(dwResult, request);

    // A view of any length up to the block's, the first two bytes choosing it.
    size_t cbView = cbData >= 2 ? (pData[0] | (pData[1] << 8)) % (QX_SHARED_VIEW_SIZE + 1) : 0;
    std::unique_ptr<BYTE[]> view = Fill(pData, cbData, cbView);
    CheckRequest(QXReadAgentRequest(view.get(), cbView, request), request);

    // The answer, with a name as long as the input gives (terminated by the input or not).
    std::unique_ptr<WCHAR[]> name(new WCHAR[cbData / 2 + 1]);
    std::memcpy(name.get(), pData, cbData / 2 * sizeof(WCHAR));
    name[cbData / 2] = 0;
    if (QXWriteAgentAnswer(block.get(), QX_SHARED_VIEW_SIZE, dwResult, name.get())) {
        const BYTE* pField = block.get() + offsetof(SHARED_BLOCK, szShadowVolume);
        bool bTerminated = false;
        for (size_t i = 0; i < QX_SHARED_DEVICE_CHARS && !bTerminated; ++i)
            bTerminated = pField[2 * i] == 0 && pField[2 * i + 1] == 0;
        if (!bTerminated) __builtin_trap();
    }
    return 0;
}
