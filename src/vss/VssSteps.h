// Small pieces that Start, the writer table, GetShadowVolume and Stop share: the wait for an
// asynchronous VSS step, the code of a caught exception, leaving COM (bounded text copies:
// QXText.h).
#pragma once

#include <new>
#include <stdexcept>

#include "QXConfig.h"
#include "QXOwners.h"
#include "QXText.h"
#include "VssTrace.h"

QX_LIB_BEGIN

// Makes an asynchronous VSS call and waits for it without a time limit. The result is the
// call's own result when that is not S_OK exactly, else the first result of Wait and QueryStatus
// that is not S_OK, else E_UNEXPECTED when the operation reports a negative status. The
// IVssAsync is released on every path.
template <class TInterface, class TMethod>
HRESULT QXCallAndWait(TInterface* pInterface, TMethod pfnMethod) {
    CQXComPtr<IVssAsync> pAsync;
    HRESULT hr = (pInterface->*pfnMethod)(pAsync.put());
    if (hr != S_OK) return hr;
    if (!pAsync) return S_OK;
    hr = pAsync->Wait(INFINITE);
    if (hr != S_OK) return hr;
    HRESULT hrStatus = 0;
    hr = pAsync->QueryStatus(&hrStatus, NULL);
    if (hr != S_OK) return hr;
    return hrStatus < 0 ? E_UNEXPECTED : S_OK;
}

// The outcome code of the exception an operation caught at its boundary (call it inside the
// handler): a failed allocation, or a container grown past its maximum, is E_OUTOFMEMORY;
// anything else E_UNEXPECTED.
inline DWORD QXCodeOfCaughtException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return static_cast<DWORD>(E_OUTOFMEMORY);
    } catch (const std::length_error&) {
        return static_cast<DWORD>(E_OUTOFMEMORY);
    } catch (...) {
        return static_cast<DWORD>(E_UNEXPECTED);
    }
}

// Whether a host operation writes its return record (Start, GetShadowVolume, Stop) or no trace
// at all (Expose).
enum QXOperationTrace { kWritesReturnRecord, kWritesNoTrace };

// The boundary of an operation the host calls: nothing leaves it as an exception, which a host
// could not catch. One that arrives here is the operation's failure, as a failed call's would
// be, after the owners have given back what the operation obtained: E_OUTOFMEMORY for a failed
// allocation, E_UNEXPECTED otherwise.
template <class TObject, class TBody>
BOOL QXHostOperation(TObject& obj, QXOperationTrace trace, TBody&& body) noexcept {
    try {
        return body();
    } catch (...) {
        const DWORD dwCode = QXCodeOfCaughtException();
        return trace == kWritesReturnRecord ? qxtrace::Fail(obj, dwCode)
                                            : qxtrace::RecordFailure(obj, dwCode);
    }
}

// Undoes an object's own COM initialisation, if it holds one (its m_bComInitialized), and only
// that: an apartment the host made stays the host's.
inline void QXLeaveCom(bool& rbComInitialized) {
    if (!rbComInitialized) return;
    rbComInitialized = false;
    ::CoUninitialize();
}

QX_LIB_END
