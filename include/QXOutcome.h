// Names for the outcome codes of the traced build (m_Error.GetError()), for a host's messages and
// logs: QXOutcomeText(dwCode) names a code, QXOutcomeMeaning(dwCode) says in a few words what it
// means. They know the library's own codes (QXCodes.h), those of its 64-bit agent, the HRESULTs
// of the VSS and COM calls the library makes and the common system error codes. A code they do
// not know is named by its kind ("unnamed VSS error", "unnamed system error code", ...): print
// the number beside the name.
//
// Header only, with no SDK header needed; the texts are ASCII, the names those of the Windows SDK
// where it has one. Some values have more than one name: the library gives a few of its own codes
// the value of a system error code (QXCodes.h says which), so the text names both, the library's
// first, and the operation that recorded the code tells which is meant (host guide, section 8).
#pragma once

#include "QXTypes.h"

struct QXOutcomeEntry {
    DWORD dwCode;
    const char* pszName;
    const char* pszMeaning;
};

// Every code this header names, *pCount of them, each value once.
inline const QXOutcomeEntry* QXOutcomeTable(unsigned* pCount) {
    // One row a line: value, name(s), meaning. In order of value within each group.
    static const QXOutcomeEntry kEntries[] = {
        // ---- Success, and the library's codes that share a system error code's value ----
        {0x00000000UL, "QX_OK", "success"},
        {0x00000001UL, "S_FALSE / ERROR_INVALID_FUNCTION",
         "a VSS call answered S_FALSE where only S_OK is success"},
        {0x00000002UL, "QX_NO_SHARED_MEMORY / ERROR_FILE_NOT_FOUND",
         "no exchange with the 64-bit agent is open; from Start: a file (PALDRO.exe) was not "
         "found"},
        {0x00000003UL, "ERROR_PATH_NOT_FOUND", "the path was not found"},
        {0x00000005UL, "ERROR_ACCESS_DENIED", "access denied"},
        {0x00000006UL, "ERROR_INVALID_HANDLE", "the handle is not valid"},
        {0x00000008UL, "QX_BUFFER_NOT_WRITABLE / ERROR_NOT_ENOUGH_MEMORY",
         "the host's buffer cannot be written for the length it gave; else: not enough memory"},
        {0x0000000EUL, "ERROR_OUTOFMEMORY", "not enough memory"},
        {0x00000020UL, "ERROR_SHARING_VIOLATION", "the file is in use by another process"},
        {0x00000032UL, "ERROR_NOT_SUPPORTED", "not supported"},
        {0x00000057UL, "QX_NAME_MISSING / QX_PATH_NOT_READABLE / ERROR_INVALID_PARAMETER",
         "the volume or path is missing, empty or cannot be read; else: a parameter is not valid"},
        {0x0000007AUL, "QX_BUFFER_TOO_SMALL / ERROR_INSUFFICIENT_BUFFER",
         "the device name does not fit the host's buffer; nothing usable was written"},
        {0x0000007EUL, "ERROR_MOD_NOT_FOUND", "a DLL was not found"},
        {0x0000007FUL, "ERROR_PROC_NOT_FOUND", "a DLL lacks a function"},
        {0x000000AAUL, "QX_EXCHANGE_IN_USE / ERROR_BUSY",
         "another exchange with a 64-bit agent held the named objects too long"},
        {0x000000B7UL, "ERROR_ALREADY_EXISTS", "the object already exists"},
        {0x000000C1UL, "ERROR_BAD_EXE_FORMAT", "not a program this system can run"},
        {0x000000CEUL, "QX_NAME_TOO_LONG / ERROR_FILENAME_EXCED_RANGE",
         "the volume or path does not fit 260 characters; refused, not cut"},
        {0x000000D8UL, "ERROR_EXE_MACHINE_TYPE_MISMATCH", "a program for another processor"},
        {0x00000102UL, "WAIT_TIMEOUT", "the wait timed out"},
        {0x000002E4UL, "ERROR_ELEVATION_REQUIRED", "the operation needs elevation"},
        {0x0000042BUL, "QX_AGENT_ENDED / ERROR_PROCESS_ABORTED",
         "the 64-bit agent ended: its shadow copy is gone"},
        {0x00000522UL, "ERROR_PRIVILEGE_NOT_HELD", "a required privilege is not held"},
        {0x000005AAUL, "ERROR_NO_SYSTEM_RESOURCES", "not enough system resources"},
        {0x000005AFUL, "ERROR_COMMITMENT_LIMIT", "the paging file is too small"},
        // ---- VSS's success codes (an asynchronous step's status) ----
        {0x00042309UL, "VSS_S_ASYNC_PENDING", "the asynchronous step is still running"},
        {0x0004230AUL, "VSS_S_ASYNC_FINISHED", "the asynchronous step finished"},
        {0x0004230BUL, "VSS_S_ASYNC_CANCELLED", "the asynchronous step was cancelled"},
        // ---- The library's and its agent's own codes ----
        {0x10000101UL, "QX_NO_SHADOW_COPY", "there is no shadow copy"},
        {0x10000201UL, "QX_AGENT_NO_STARTER",
         "the agent cannot find, open or trust its starting process; nothing was taken"},
        {0x10000202UL, "QX_AGENT_STARTER_ENDED",
         "the agent's starting process ended before Stop; the backup was aborted"},
        {0x10000203UL, "QX_AGENT_UNTRUSTED_BLOCK",
         "the agent does not trust the shared block's owner or requester; nothing was taken"},
        {0x10000204UL, "QX_AGENT_GIVEN_UP",
         "the library gave the snapshot up (no word to complete came); the backup was aborted"},
        // ---- COM and RPC ----
        {0x80004001UL, "E_NOTIMPL",
         "not implemented (under Wine: Wine's own VSS, not a scripted one, answered)"},
        {0x80004002UL, "E_NOINTERFACE", "no such interface"},
        {0x80004003UL, "E_POINTER", "a pointer is not valid"},
        {0x80004005UL, "E_FAIL", "unspecified failure"},
        {0x8000FFFFUL, "E_UNEXPECTED",
         "an asynchronous VSS step reported a failed status, or an unexpected failure"},
        {0x80010001UL, "RPC_E_CALL_REJECTED", "the callee rejected the call"},
        {0x80010105UL, "RPC_E_SERVERFAULT", "the server raised an exception"},
        {0x80010106UL, "RPC_E_CHANGED_MODE", "the thread is in another COM apartment"},
        {0x80010108UL, "RPC_E_DISCONNECTED", "the object's server is gone"},
        {0x80010119UL, "RPC_E_TOO_LATE", "the process's COM security was set before"},
        {0x8001011AUL, "RPC_E_NO_GOOD_SECURITY_PACKAGES", "no security packages are installed"},
        {0x80040154UL, "REGDB_E_CLASSNOTREG", "class not registered: VSS is not available"},
        {0x800401F0UL, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"},
        // ---- VSS ----
        {0x80042301UL, "VSS_E_BAD_STATE", "a VSS call was made in the wrong state"},
        {0x80042302UL, "VSS_E_UNEXPECTED", "VSS failed unexpectedly (see the event log)"},
        {0x80042304UL, "VSS_E_PROVIDER_NOT_REGISTERED",
         "the shadow-copy provider is not registered"},
        {0x80042306UL, "VSS_E_PROVIDER_VETO", "the shadow-copy provider refused"},
        {0x80042307UL, "VSS_E_PROVIDER_IN_USE", "the shadow-copy provider is in use"},
        {0x80042308UL, "VSS_E_OBJECT_NOT_FOUND",
         "the volume or shadow copy was not found (a volume is named with its trailing backslash)"},
        {0x8004230CUL, "VSS_E_VOLUME_NOT_SUPPORTED",
         "shadow copies of this volume are not supported"},
        {0x8004230DUL, "VSS_E_OBJECT_ALREADY_EXISTS", "the object already exists"},
        {0x8004230EUL, "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER",
         "the provider does not support this volume"},
        {0x8004230FUL, "VSS_E_UNEXPECTED_PROVIDER_ERROR", "the provider failed unexpectedly"},
        {0x80042310UL, "VSS_E_CORRUPT_XML_DOCUMENT", "an XML document is corrupt"},
        {0x80042311UL, "VSS_E_INVALID_XML_DOCUMENT", "an XML document is not valid"},
        {0x80042312UL, "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED",
         "the snapshot set holds as many volumes as it can"},
        {0x80042313UL, "VSS_E_FLUSH_WRITES_TIMEOUT", "writes could not be flushed in time"},
        {0x80042314UL, "VSS_E_HOLD_WRITES_TIMEOUT", "writes could not be held in time"},
        {0x80042315UL, "VSS_E_UNEXPECTED_WRITER_ERROR", "a writer failed unexpectedly"},
        {0x80042316UL, "VSS_E_SNAPSHOT_SET_IN_PROGRESS", "another shadow copy is being taken"},
        {0x80042317UL, "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED",
         "the volume has as many shadow copies as it can"},
        {0x80042318UL, "VSS_E_WRITER_INFRASTRUCTURE", "the writers' infrastructure is not working"},
        {0x80042319UL, "VSS_E_WRITER_NOT_RESPONDING", "a writer did not respond"},
        {0x8004231BUL, "VSS_E_UNSUPPORTED_CONTEXT", "the context is not supported"},
        {0x8004231DUL, "VSS_E_VOLUME_IN_USE", "the volume is in use"},
        {0x8004231EUL, "VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED",
         "the volume has as many shadow storage areas as it can"},
        {0x8004231FUL, "VSS_E_INSUFFICIENT_STORAGE", "not enough shadow storage space"},
        {0x80042327UL, "VSS_E_REBOOT_REQUIRED", "the system must be restarted first"},
        {0x80042328UL, "VSS_E_TRANSACTION_FREEZE_TIMEOUT",
         "a transaction could not be frozen in time"},
        {0x80042329UL, "VSS_E_TRANSACTION_THAW_TIMEOUT",
         "a transaction could not be thawed in time"},
        {0x8004232AUL, "VSS_E_UNSELECTED_VOLUME", "the volume was not selected"},
        {0x8004232BUL, "VSS_E_SNAPSHOT_NOT_IN_SET", "the shadow copy is not in the set"},
        {0x8004232CUL, "VSS_E_NESTED_VOLUME_LIMIT", "too many nested volumes"},
        {0x8004232DUL, "VSS_E_VOLUME_NOT_LOCAL", "the volume is not local"},
        {0x8004232FUL, "VSS_E_NOT_SUPPORTED", "not supported by VSS"},
        {0x800423F0UL, "VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT",
         "a writer says the shadow copy is inconsistent"},
        {0x800423F1UL, "VSS_E_WRITERERROR_OUTOFRESOURCES", "a writer ran out of resources"},
        {0x800423F2UL, "VSS_E_WRITERERROR_TIMEOUT", "a writer timed out"},
        {0x800423F3UL, "VSS_E_WRITERERROR_RETRYABLE", "a writer failed; trying again may work"},
        {0x800423F4UL, "VSS_E_WRITERERROR_NONRETRYABLE", "a writer failed for good"},
        {0x800423F5UL, "VSS_E_WRITERERROR_RECOVERY_FAILED", "a writer's recovery failed"},
        // ---- System error codes as HRESULTs ----
        {0x80070005UL, "E_ACCESSDENIED",
         "access denied: VSS takes shadow copies for administrators only"},
        {0x80070006UL, "E_HANDLE", "the handle is not valid"},
        {0x8007000EUL, "E_OUTOFMEMORY", "out of memory"},
        {0x80070057UL, "E_INVALIDARG", "an argument is not valid"},
        {0x80070422UL, "HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED)", "the VSS service is disabled"},
        {0x800706BAUL, "HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)",
         "the RPC server (the VSS service) is unavailable"},
    };
    if (pCount != 0) *pCount = sizeof(kEntries) / sizeof(kEntries[0]);
    return kEntries;
}

// The entry of a code this header names, or null.
inline const QXOutcomeEntry* QXOutcomeFind(DWORD dwCode) {
    unsigned uCount = 0;
    const QXOutcomeEntry* pEntries = QXOutcomeTable(&uCount);
    for (unsigned i = 0; i < uCount; ++i)
        if (pEntries[i].dwCode == dwCode) return &pEntries[i];
    return 0;
}

// What kind of code an unnamed one is: its name and its meaning, from its value's layout.
inline const QXOutcomeEntry& QXOutcomeKind(DWORD dwCode) {
    static const QXOutcomeEntry kKinds[] = {
        {0, "unnamed Quorel code", "a code of the library or its agent that this header predates"},
        {0, "unnamed VSS error", "an HRESULT of the Volume Shadow Copy Service"},
        {0, "unnamed system error as an HRESULT", "its low 16 bits are a system error code"},
        {0, "unnamed COM or RPC error", "an HRESULT of COM's remote calls"},
        {0, "unnamed failure HRESULT", "an HRESULT that reports a failure"},
        {0, "unnamed system error code", "a Windows system error code"},
        {0, "unnamed success code", "an HRESULT that reports success"},
    };
    if ((dwCode & 0xFFFFF000UL) == 0x10000000UL) return kKinds[0];
    if (dwCode >= 0x80042300UL && dwCode <= 0x800424FFUL) return kKinds[1];
    if ((dwCode & 0xFFFF0000UL) == 0x80070000UL) return kKinds[2];
    if ((dwCode & 0xFFFF0000UL) == 0x80010000UL) return kKinds[3];
    if ((dwCode & 0x80000000UL) != 0) return kKinds[4];
    if (dwCode <= 0xFFFFUL) return kKinds[5];
    return kKinds[6];
}

// The code's name, e.g. "VSS_E_OBJECT_NOT_FOUND"; never null.
inline const char* QXOutcomeText(DWORD dwCode) {
    const QXOutcomeEntry* pEntry = QXOutcomeFind(dwCode);
    return pEntry != 0 ? pEntry->pszName : QXOutcomeKind(dwCode).pszName;
}

// What the code means, in a few words; never null.
inline const char* QXOutcomeMeaning(DWORD dwCode) {
    const QXOutcomeEntry* pEntry = QXOutcomeFind(dwCode);
    return pEntry != 0 ? pEntry->pszMeaning : QXOutcomeKind(dwCode).pszMeaning;
}
