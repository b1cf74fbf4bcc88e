// SHARED_BLOCK: the layout of the mapping "VSS Shared x64" that the library shares with the
// 64-bit agent PALDRO.exe. The agent is built by others against these offsets, so they are
// pinned below; the layout is the same for a 32-bit and a 64-bit reader.
#pragma once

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

struct SHARED_BLOCK {
    int32_t nBackupMode;                           // library -> agent: the host's mode, unchanged
    WCHAR szVolume[QX_SHARED_VOLUME_CHARS];        // library -> agent: at most 259 chars and a NUL
    BYTE reserved[7676];                           // the agent's; the library never touches it
    uint32_t dwReturnCode;                         // agent -> library: 0 when the snapshot exists
    WCHAR szShadowVolume[QX_SHARED_DEVICE_CHARS];  // agent -> library; may lack a terminator
};

static_assert(sizeof(WCHAR) == 2, "the block holds UTF-16 text");
static_assert(offsetof(SHARED_BLOCK, nBackupMode) == 0, "nBackupMode at 0");
static_assert(offsetof(SHARED_BLOCK, szVolume) == 4, "szVolume at 4");
static_assert(offsetof(SHARED_BLOCK, reserved) == 524, "reserved bytes at 524");
static_assert(offsetof(SHARED_BLOCK, dwReturnCode) == 8200, "dwReturnCode at 8200");
static_assert(offsetof(SHARED_BLOCK, szShadowVolume) == 8204, "szShadowVolume at 8204");
static_assert(sizeof(SHARED_BLOCK) == QX_SHARED_VIEW_SIZE, "the block fills the view exactly");
static_assert(QX_SHARED_VIEW_SIZE == QX_SHARED_MAPPING_SIZE - 4, "views stop 4 bytes short");
static_assert(alignof(SHARED_BLOCK) == 4, "no padding the agent does not expect");

// ---- The agent's side -------------------------------------------------------------------------
// The agent reads and writes the block through these two functions only, so that what it may
// touch is bounded in one place: never past the view it was given, never past a field.

// The library's request as the agent keeps it.
struct AGENT_REQUEST {
    int32_t nBackupMode;
    WCHAR szVolume[QX_SHARED_VOLUME_CHARS];  // always terminated
};

// Reads nBackupMode and szVolume out of a view of cbView bytes. At most 260 characters of the
// name are read: a name without a terminator among them is refused, not read further. Answers
// 0, ERROR_INVALID_NAME for an unterminated name, ERROR_INVALID_DATA for a view too short for
// the request.
inline DWORD QXReadAgentRequest(const void* pView, size_t cbView, AGENT_REQUEST& request) {
    request.nBackupMode = 0;
    request.szVolume[0] = 0;
    if (pView == NULL || cbView < offsetof(SHARED_BLOCK, reserved)) return ERROR_INVALID_DATA;
    const BYTE* pBlock = static_cast<const BYTE*>(pView);
    // Byte copies: the view promises no alignment to a reader built elsewhere.
    std::memcpy(&request.nBackupMode, pBlock + offsetof(SHARED_BLOCK, nBackupMode),
                sizeof(request.nBackupMode));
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

// Writes the agent's answer into a view of cbView bytes: dwReturnCode, and szShadowVolume cut to
// its field and always terminated within it (the empty name when pszShadowVolume is null, so a
// failed snapshot leaves no earlier exchange's name behind). FALSE, writing nothing, for a view
// too short for the block.
inline BOOL QXWriteAgentAnswer(void* pView, size_t cbView, DWORD dwReturnCode,
                               LPCWSTR pszShadowVolume) {
    if (pView == NULL || cbView < sizeof(SHARED_BLOCK)) return FALSE;
    BYTE* pBlock = static_cast<BYTE*>(pView);
    const uint32_t uCode = dwReturnCode;
    std::memcpy(pBlock + offsetof(SHARED_BLOCK, dwReturnCode), &uCode, sizeof(uCode));
    BYTE* pName = pBlock + offsetof(SHARED_BLOCK, szShadowVolume);
    DWORD i = 0;
    if (pszShadowVolume != NULL)
        for (; i + 1 < QX_SHARED_DEVICE_CHARS && pszShadowVolume[i] != 0; ++i)
            std::memcpy(pName + i * sizeof(WCHAR), &pszShadowVolume[i], sizeof(WCHAR));
    const WCHAR chEnd = 0;
    std::memcpy(pName + i * sizeof(WCHAR), &chEnd, sizeof(WCHAR));
    return TRUE;
}
