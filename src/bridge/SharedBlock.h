// SHARED_BLOCK: the layout of the mapping "VSS Shared x64" that the library shares with the
// 64-bit agent PALDRO.exe. The agent is built by others against these offsets, so they are
// pinned below; the layout is the same for a 32-bit and a 64-bit reader.
#pragma once

#include <cstddef>
#include <cstdint>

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
