// SHARED_BLOCK: the layout of the mapping "VSS Shared x64" that the library shares with the
// 64-bit agent PALDRO.exe, and the only functions that read and write it, on either side: each
// stays within the view it is given and within each field. The offsets are pinned below; the
// layout is the same for a 32-bit and a 64-bit reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QXPlatform.h"

// The mapping is created 16,384 bytes long, but every view covers only its first 16,380: the
// agent was built to that view, and the name field ends where the view does.
constexpr DWORD QX_SHARED_MAPPING_SIZE = 0x4000;
constexpr DWORD QX_SHARED_VIEW_SIZE = 0x3FFC;

constexpr DWORD QX_SHARED_VOLUME_CHARS = MAX_PATH;
// Everything from the name's offset to the end of the view.
constexpr DWORD QX_SHARED_DEVICE_CHARS = 4088;

#define QX_SHARED_MAPPING_NAME TEXT("VSS Shared x64")
#define QX_DLL_EVENT_NAME TEXT("QXVssVistaDll event")
#define QX_AGENT_EVENT_NAME TEXT("PALDRO event")
#define QX_AGENT_COMMAND_LINE TEXT("PALDRO.exe /start")
#define QX_AGENT_FILE_NAME TEXT("PALDRO.exe")

// What the agent does when "PALDRO event" comes, as the library wrote it just before: complete
// the backup, or abort it. Words no bit error or stale block turns into "complete": anything but
// QX_FINISH_COMPLETE aborts. The bytes read "COMP" and "ABRT".
constexpr DWORD QX_FINISH_NONE = 0;  // not told yet: the request as written
constexpr DWORD QX_FINISH_COMPLETE = 0x504D4F43;
constexpr DWORD QX_FINISH_ABORT = 0x54524241;

struct SHARED_BLOCK {
    int32_t nBackupMode;                     // library -> agent: the host's mode, unchanged
    WCHAR szVolume[QX_SHARED_VOLUME_CHARS];  // library -> agent: at most 259 chars and a NUL
    uint32_t dwFinish;       // library -> agent: a QX_FINISH_ word, written before "PALDRO event"
    uint32_t dwRequesterId;  // library -> agent: the id of the process that made the request
    BYTE reserved[7668];
    uint32_t dwReturnCode;                         // agent -> library: 0 when the snapshot exists
    WCHAR szShadowVolume[QX_SHARED_DEVICE_CHARS];  // agent -> library, terminated within it
};

static_assert(sizeof(WCHAR) == 2, "the block holds UTF-16 text");
static_assert(offsetof(SHARED_BLOCK, nBackupMode) == 0, "nBackupMode at 0");
static_assert(offsetof(SHARED_BLOCK, szVolume) == 4, "szVolume at 4");
static_assert(offsetof(SHARED_BLOCK, dwFinish) == 524, "dwFinish at 524");
static_assert(offsetof(SHARED_BLOCK, dwRequesterId) == 528, "dwRequesterId at 528");
static_assert(offsetof(SHARED_BLOCK, reserved) == 532, "reserved bytes at 532");
static_assert(offsetof(SHARED_BLOCK, dwReturnCode) == 8200, "dwReturnCode at 8200");
static_assert(offsetof(SHARED_BLOCK, szShadowVolume) == 8204, "szShadowVolume at 8204");
static_assert(sizeof(SHARED_BLOCK) == QX_SHARED_VIEW_SIZE, "the block fills the view exactly");
static_assert(QX_SHARED_VIEW_SIZE == QX_SHARED_MAPPING_SIZE - 4, "views stop 4 bytes short");
static_assert(alignof(SHARED_BLOCK) == 4, "no padding the agent does not expect");

// Byte copies throughout: a view promises no alignment to a reader built elsewhere.
inline void QXPutBlockWord(void* pView, size_t cbOffset, uint32_t uValue) {
    std::memcpy(static_cast<BYTE*>(pView) + cbOffset, &uValue, sizeof(uValue));
}
inline uint32_t QXGetBlockWord(const void* pView, size_t cbOffset) {
    uint32_t uValue = 0;
    std::memcpy(&uValue, static_cast<const BYTE*>(pView) + cbOffset, sizeof(uValue));
    return uValue;
}

// ---- The library's side -----------------------------------------------------------------------

// Writes the request into a view of cbView bytes: the mode, the volume with its terminator, the
// requesting process's id, and no word to finish yet. FALSE, writing nothing, for a view too
// short for the request or a volume that does not fit its field whole: a name is never cut.
inline BOOL QXWriteAgentRequest(void* pView, size_t cbView, int32_t nBackupMode, LPCWSTR pszVolume,
                                DWORD dwRequesterId) {
    if (pView == NULL || pszVolume == NULL || cbView < offsetof(SHARED_BLOCK, reserved))
        return FALSE;
    size_t cch = 0;
    while (pszVolume[cch] != 0)
        if (++cch == QX_SHARED_VOLUME_CHARS) return FALSE;
    QXPutBlockWord(pView, offsetof(SHARED_BLOCK, nBackupMode), static_cast<uint32_t>(nBackupMode));
    // Only up to the terminator: the rest of the field is nobody's business.
    std::memcpy(static_cast<BYTE*>(pView) + offsetof(SHARED_BLOCK, szVolume), pszVolume,
                (cch + 1) * sizeof(WCHAR));
    QXPutBlockWord(pView, offsetof(SHARED_BLOCK, dwFinish), QX_FINISH_NONE);
    QXPutBlockWord(pView, offsetof(SHARED_BLOCK, dwRequesterId), dwRequesterId);
    return TRUE;
}

// Reads the agent's return code out of a view of cbView bytes. FALSE for a view too short.
inline BOOL QXReadAgentReturnCode(const void* pView, size_t cbView, DWORD& dwReturnCode) {
    dwReturnCode = 0;
    if (pView == NULL || cbView < offsetof(SHARED_BLOCK, szShadowVolume)) return FALSE;
    dwReturnCode = QXGetBlockWord(pView, offsetof(SHARED_BLOCK, dwReturnCode));
    return TRUE;
}

// Copies the agent's device name out of a view of cbView bytes into a buffer of cchDst
// characters, whole and terminated, or not at all. Answers 0; ERROR_INSUFFICIENT_BUFFER when
// the name and its terminator do not fit the buffer; ERROR_INVALID_DATA when the field holds no
// terminated name, an empty one, or the view is too short for it. Whenever it answers other than 0
// the buffer's first character (if it has one) is a NUL: no part of a name is left to be taken for
// one.
inline DWORD QXReadAgentDevice(const void* pView, size_t cbView, WCHAR* pszDst, size_t cchDst) {
    const size_t cbField = offsetof(SHARED_BLOCK, szShadowVolume);
    DWORD dwResult = ERROR_INVALID_DATA;
    size_t cch = 0;
    if (pView != NULL && cbView >= cbField) {
        const size_t cchField =
            std::min<size_t>((cbView - cbField) / sizeof(WCHAR), QX_SHARED_DEVICE_CHARS);
        const BYTE* pName = static_cast<const BYTE*>(pView) + cbField;
        for (; cch < cchField; ++cch) {
            WCHAR ch = 0;
            std::memcpy(&ch, pName + cch * sizeof(WCHAR), sizeof(WCHAR));
            if (ch == 0) break;
        }
        // No shadow copy has an empty name; the agent leaves one after a failure.
        if (cch != 0 && cch < cchField) dwResult = cch < cchDst ? 0 : ERROR_INSUFFICIENT_BUFFER;
        if (dwResult == 0) {
            std::memcpy(pszDst, pName, cch * sizeof(WCHAR));
            pszDst[cch] = 0;
        }
    }
    if (dwResult != 0 && cchDst != 0) pszDst[0] = 0;
    return dwResult;
}

// Writes what the agent must do on "PALDRO event" into a view of cbView bytes. FALSE for a view
// too short.
inline BOOL QXWriteFinishWord(void* pView, size_t cbView, DWORD dwFinish) {
    if (pView == NULL || cbView < offsetof(SHARED_BLOCK, dwRequesterId)) return FALSE;
    QXPutBlockWord(pView, offsetof(SHARED_BLOCK, dwFinish), dwFinish);
    return TRUE;
}

// ---- The agent's side -------------------------------------------------------------------------

// The library's request as the agent keeps it.
struct AGENT_REQUEST {
    int32_t nBackupMode;
    WCHAR szVolume[QX_SHARED_VOLUME_CHARS];  // always terminated
    DWORD dwRequesterId;
};

// Reads nBackupMode, szVolume and dwRequesterId out of a view of cbView bytes. At most 260
// characters of the name are read: a name without a terminator among them is refused, not read
// further. Answers 0, ERROR_INVALID_NAME for an unterminated name, ERROR_INVALID_DATA for a view
// too short for the request.
inline DWORD QXReadAgentRequest(const void* pView, size_t cbView, AGENT_REQUEST& request) {
    request.nBackupMode = 0;
    request.szVolume[0] = 0;
    request.dwRequesterId = 0;
    if (pView == NULL || cbView < offsetof(SHARED_BLOCK, reserved)) return ERROR_INVALID_DATA;
    const BYTE* pBlock = static_cast<const BYTE*>(pView);
    request.nBackupMode =
        static_cast<int32_t>(QXGetBlockWord(pView, offsetof(SHARED_BLOCK, nBackupMode)));
    request.dwRequesterId = QXGetBlockWord(pView, offsetof(SHARED_BLOCK, dwRequesterId));
    const BYTE* pName = pBlock + offsetof(SHARED_BLOCK, szVolume);
    for (DWORD i = 0; i < QX_SHARED_VOLUME_CHARS; ++i) {
        WCHAR ch = 0;
        std::memcpy(&ch, pName + i * sizeof(WCHAR), sizeof(WCHAR));
        request.szVolume[i] = ch;
        if (ch == 0) return 0;
    }
    request.szVolume[0] = 0;
    return ERROR_INVALID_NAME;
}

// What the library wrote for the agent to do, out of a view of cbView bytes; QX_FINISH_NONE for
// a view too short (which the agent takes, as any word but QX_FINISH_COMPLETE, for "abort").
inline DWORD QXReadFinishWord(const void* pView, size_t cbView) {
    if (pView == NULL || cbView < offsetof(SHARED_BLOCK, dwRequesterId)) return QX_FINISH_NONE;
    return QXGetBlockWord(pView, offsetof(SHARED_BLOCK, dwFinish));
}

// Writes the agent's answer into a view of cbView bytes: dwReturnCode, and szShadowVolume cut to
// its field and always terminated within it (the empty name when pszShadowVolume is null, so a
// failed snapshot leaves no earlier exchange's name behind). FALSE, writing nothing, for a view
// too short for the block.
inline BOOL QXWriteAgentAnswer(void* pView, size_t cbView, DWORD dwReturnCode,
                               LPCWSTR pszShadowVolume) {
    if (pView == NULL || cbView < sizeof(SHARED_BLOCK)) return FALSE;
    BYTE* pBlock = static_cast<BYTE*>(pView);
    QXPutBlockWord(pView, offsetof(SHARED_BLOCK, dwReturnCode), dwReturnCode);
    BYTE* pName = pBlock + offsetof(SHARED_BLOCK, szShadowVolume);
    DWORD i = 0;
    if (pszShadowVolume != NULL)
        for (; i + 1 < QX_SHARED_DEVICE_CHARS && pszShadowVolume[i] != 0; ++i)
            std::memcpy(pName + i * sizeof(WCHAR), &pszShadowVolume[i], sizeof(WCHAR));
    const WCHAR chEnd = 0;
    std::memcpy(pName + i * sizeof(WCHAR), &chEnd, sizeof(WCHAR));
    return TRUE;
}
