// The shadow-copy object's trace and outcome-code facade. In the traced build each call goes to
// the process-wide logger or to the object's error holder; in the standalone build the calls
// vanish (the discarded branches are never instantiated, so no logger code is linked). The
// agent records codes as the traced build does but writes no log.
#pragma once

#include "QXConfig.h"
#include "../trace/QXLogger.h"

namespace qxtrace {

// Each call holds the logger's lock from its look-up to the end of its record (another
// thread's object may delete the logger at any time), and throws nothing: a logger that cannot
// be made, or a record that cannot be built, is dropped.
template <class... TArgs>
inline void Enter(const char* pszFormat, TArgs... args) {
    if constexpr (kWritesTrace) {
        CQXLoggerLock lock;
        if (QX_LOGGER* pLogger = lock.TryGet()) pLogger->TraceEnter(pszFormat, args...);
    }
}

// A message changes nothing but the file (unlike an entry, a return or an error, which keep the
// function stack and the counts), so with no file open it is not even formatted: the writer
// table's message per component would otherwise cost a log that is off as much as one that is on.
template <class... TArgs>
inline void Message(const char* pszFormat, TArgs... args) {
    if constexpr (kWritesTrace) {
        CQXLoggerLock lock;
        QX_LOGGER* pLogger = lock.TryGet();
        if (pLogger != NULL && pLogger->IsWriting()) pLogger->TraceMessage(pszFormat, args...);
    }
}

template <class... TArgs>
inline void Error(const char* pszFormat, TArgs... args) {
    if constexpr (kWritesTrace) {
        CQXLoggerLock lock;
        if (QX_LOGGER* pLogger = lock.TryGet()) pLogger->TraceError(pszFormat, args...);
    }
}

// Writes the return record and gives bResult back, so that `return qxtrace::Return(x);` both
// traces and returns.
template <class TResult>
inline TResult Return(TResult bResult) {
    if constexpr (kWritesTrace) {
        CQXLoggerLock lock;
        if (QX_LOGGER* pLogger = lock.TryGet())
            return static_cast<TResult>(pLogger->TraceReturn(bResult));
    }
    return bResult;
}

// Records dwCode as the object's outcome code (traced build only).
template <class TObject>
inline void RecordError(TObject& obj, DWORD dwCode) {
    if constexpr (kTraced) obj.m_Error.SetError(dwCode);
}

// An operation's end with an outcome code: the code in the error holder, the return record, and
// TRUE exactly when the code is 0. `return qxtrace::Fail(*this, dwCode);` ends a failed one.
template <class TObject>
inline BOOL Outcome(TObject& obj, DWORD dwCode) {
    RecordError(obj, dwCode);
    return Return(dwCode == 0 ? TRUE : FALSE);
}
template <class TObject>
inline BOOL Fail(TObject& obj, DWORD dwCode) {
    RecordError(obj, dwCode);
    return Return(FALSE);
}
// A failed step of a traced operation: the error record with the code twice (the format ends in
// "%u (%8.8X)"), then Fail.
template <class TObject, class... TArgs>
inline BOOL FailStep(TObject& obj, HRESULT hr, const char* pszFormat, TArgs... args) {
    const DWORD dwCode = static_cast<DWORD>(hr);
    Error(pszFormat, args..., dwCode, dwCode);
    return Fail(obj, dwCode);
}
// The failure of an operation that writes no trace (Expose): its code, FALSE.
template <class TObject>
inline BOOL RecordFailure(TObject& obj, DWORD dwCode) {
    RecordError(obj, dwCode);
    return FALSE;
}

}  // namespace qxtrace
