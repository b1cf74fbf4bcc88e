// Named values of the interface: the backup modes that Start takes, and the outcome codes that
// the traced build records in an object's m_Error. The interface itself keeps its int and DWORD
// parameters; these names only spell its values out. QXVss.h includes this header, and it may
// be included on its own.
#pragma once

#include "QXTypes.h"

// ---- Backup modes: Start's iBackupMode ----------------------------------------------------
// Any other value, negative ones included, is taken as a full backup. Under WOW64 the value
// goes to the 64-bit agent unchanged.
const int QX_BACKUP_UNDEFINED = 0;     // VSS_BT_UNDEFINED: the writers' own default
const int QX_BACKUP_FULL = 1;          // VSS_BT_FULL
const int QX_BACKUP_INCREMENTAL = 2;   // VSS_BT_INCREMENTAL
const int QX_BACKUP_DIFFERENTIAL = 3;  // VSS_BT_DIFFERENTIAL

// ---- Outcome codes (traced build) ---------------------------------------------------------
// Read after an operation with m_Error.GetError(), or as the 32-bit value at
// QX_OUTCOME_CODE_OFFSET of the object. A failed operation records one of the library's own
// codes below or, as they are, the HRESULT of the VSS or COM call that failed, the system error
// code of the Windows call that failed, or the return code of the 64-bit agent. A successful
// Start records nothing: the code then still holds the previous operation's.
const DWORD QX_OK = 0;  // GetShadowVolume, Expose or Stop succeeded
// GetShadowVolume, Expose or Stop: there is no shadow copy (Start did not make one, or Stop
// already completed it).
const DWORD QX_NO_SHADOW_COPY = 0x10000101;
// GetShadowVolume: the host's buffer cannot be written for the length it gave (the value of
// ERROR_NOT_ENOUGH_MEMORY).
const DWORD QX_BUFFER_NOT_WRITABLE = 8;
// Expose: the path cannot be read within 260 characters (the value of ERROR_INVALID_PARAMETER).
const DWORD QX_PATH_NOT_READABLE = 87;
// Under WOW64: GetShadowVolume or Stop finds no exchange with the 64-bit agent open (before
// Start, after Stop, or after a Start that failed), or GetShadowVolume cannot map its shared
// memory. (The same value comes as a system error code, ERROR_FILE_NOT_FOUND, when Start finds
// PALDRO.exe in none of the places it looks.)
const DWORD QX_NO_SHARED_MEMORY = 2;
// Start or Expose: the volume or path is null or empty (the value of ERROR_INVALID_PARAMETER).
const DWORD QX_NAME_MISSING = 87;
// GetShadowVolume: the device name and its terminator do not fit the host's buffer; nothing
// usable is written (the value of ERROR_INSUFFICIENT_BUFFER).
const DWORD QX_BUFFER_TOO_SMALL = 122;
// Start or Expose: the volume or path and its terminator do not fit 260 characters; it is
// refused, never cut (the value of ERROR_FILENAME_EXCED_RANGE).
const DWORD QX_NAME_TOO_LONG = 206;
// Start under WOW64: another exchange with a 64-bit agent (another host, or an agent still
// completing the previous backup) held the named objects for longer than Start waits for them
// (the value of ERROR_BUSY).
const DWORD QX_EXCHANGE_IN_USE = 170;
// GetShadowVolume or Stop under WOW64: the 64-bit agent that held the shadow copy has ended
// with exit code 0, so the shadow copy is gone (the value of ERROR_PROCESS_ABORTED). An agent
// that ended with another code records that code.
const DWORD QX_AGENT_ENDED = 1067;
