// Fuzz target: both sides' reading of the shared block. Whatever the 16,380 bytes hold (and
// however short the view), the agent's QXReadAgentRequest reads only within them and gives
// either a name terminated within 260 characters or a refusal; the answer written back stays in
// its field; the library's QXReadAgentDevice copies a whole terminated name into a buffer of any
// length or leaves nothing that could pass for one, and reads nothing past the view.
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

    // The library's reading of an answer, into a buffer of exactly the length the next two
    // bytes choose, from the whole block and from the short view.
    const size_t cchBuffer = cbData >= 4 ? (pData[2] | (pData[3] << 8)) % 4200 : 0;
    for (size_t cb : {size_t(QX_SHARED_VIEW_SIZE), cbView}) {
        const BYTE* pRead = cb == QX_SHARED_VIEW_SIZE ? block.get() : view.get();
        std::unique_ptr<WCHAR[]> buffer(new WCHAR[cchBuffer + 1]);
        buffer[cchBuffer] = u'#';
        const DWORD dwRead = QXReadAgentDevice(pRead, cb, buffer.get(), cchBuffer);
        if (buffer[cchBuffer] != u'#') __builtin_trap();  // written past the buffer
        if (dwRead == 0) {
            size_t cch = 0;
            while (cch < cchBuffer && buffer[cch] != 0) ++cch;
            if (cch == 0 || cch == cchBuffer) __builtin_trap();  // empty, or no terminator
            if (std::memcmp(buffer.get(), pRead + offsetof(SHARED_BLOCK, szShadowVolume),
                            cch * sizeof(WCHAR)) != 0)
                __builtin_trap();  // not the name in the block
        } else if (cchBuffer != 0 && buffer[0] != 0) {
            __builtin_trap();  // a refusal left part of a name behind
        }
        DWORD dwCode = 0;
        QXReadAgentReturnCode(pRead, cb, dwCode);
        (void)QXReadFinishWord(pRead, cb);
    }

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
