// Owners for what the platform hands out, for locals inside one operation: every way out of the
// operation gives back what it obtained, with no clean-up line at each return; and a one-off
// clean-up (CQXScopeExit) for what has no owner of its own.
#pragma once

#include "QXPlatform.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// Plain functions, so that their addresses are constants whatever the platform's calling
// convention or import thunks make of the real ones.
inline void QXCloseHandle(HANDLE hObject) { ::CloseHandle(hObject); }
inline void QXUnmapView(LPVOID pView) { ::UnmapViewOfFile(pView); }
inline void QXFreeBstr(BSTR bstr) { ::SysFreeString(bstr); }
inline void QXGlobalFree(HGLOBAL hMem) { ::GlobalFree(hMem); }
inline void QXFindClose(HANDLE hFind) { ::FindClose(hFind); }
inline void QXLocalFree(HLOCAL hMem) { ::LocalFree(hMem); }
inline void QXReleaseMutex(HANDLE hMutex) { ::ReleaseMutex(hMutex); }

// One value of a pointer-like type, its invalid value and the function that gives it back.
// Movable, not copyable.
template <class T, void (*pfnClose)(T), uintptr_t uInvalid = 0>
class CQXUniqueAny {
    static_assert(std::is_pointer_v<T>, "owners hold handles and pointers");

public:
    static T Invalid() { return reinterpret_cast<T>(uInvalid); }

    CQXUniqueAny() : m_Value(Invalid()) {}
    explicit CQXUniqueAny(T value) : m_Value(value) {}
    CQXUniqueAny(CQXUniqueAny&& other) noexcept : m_Value(other.release()) {}
    CQXUniqueAny& operator=(CQXUniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    CQXUniqueAny(const CQXUniqueAny&) = delete;
    CQXUniqueAny& operator=(const CQXUniqueAny&) = delete;
    ~CQXUniqueAny() { reset(); }

    T get() const { return m_Value; }
    bool is_valid() const { return m_Value != Invalid(); }
    explicit operator bool() const { return is_valid(); }

    // Gives up ownership without closing.
    T release() {
        T value = m_Value;
        m_Value = Invalid();
        return value;
    }
    // Closes what is held (if valid) and takes value.
    void reset(T value = Invalid()) {
        T old = m_Value;
        m_Value = value;
        if (old != Invalid()) pfnClose(old);
    }
    // For out-parameters: closes what is held and lends the slot to the call.
    T* put() {
        reset();
        return &m_Value;
    }

private:
    T m_Value;
};

// A kernel object: events, mappings, processes, threads (null when absent).
typedef CQXUniqueAny<HANDLE, QXCloseHandle> CQXHandle;
// A file from CreateFileW, which answers INVALID_HANDLE_VALUE on failure, not null.
typedef CQXUniqueAny<HANDLE, QXCloseHandle, static_cast<uintptr_t>(-1)> CQXFileHandle;
// A view from MapViewOfFile.
typedef CQXUniqueAny<LPVOID, QXUnmapView> CQXMappedView;
// A BSTR handed out by a COM method.
typedef CQXUniqueAny<BSTR, QXFreeBstr> CQXBstr;
// A block from GlobalAlloc.
typedef CQXUniqueAny<HGLOBAL, QXGlobalFree> CQXGlobalMemory;
// A search from FindFirstFileW, which answers INVALID_HANDLE_VALUE on failure.
typedef CQXUniqueAny<HANDLE, QXFindClose, static_cast<uintptr_t>(-1)> CQXFindHandle;
// A block the system allocated for the caller to free with LocalFree (a message text, a SID's
// text, a security descriptor).
typedef CQXUniqueAny<HLOCAL, QXLocalFree> CQXLocalMemory;
// A mutex that a wait of this thread took: the value is the mutex's handle, which stays open.
typedef CQXUniqueAny<HANDLE, QXReleaseMutex> CQXMutexHold;

// A one-off clean-up beside what it undoes: its function runs when it goes out of scope, on every
// way out, an exception's included, unless it was dismissed once the work succeeded.
//     auto leaveCom = QXScopeExit([&] { ::CoUninitialize(); });
//     ...
//     leaveCom.Dismiss();  // the host keeps the apartment from here on
template <class TFunction>
class CQXScopeExit {
public:
    explicit CQXScopeExit(TFunction fn) : m_Fn(std::move(fn)) {}
    CQXScopeExit(const CQXScopeExit&) = delete;
    CQXScopeExit& operator=(const CQXScopeExit&) = delete;
    ~CQXScopeExit() {
        if (m_bArmed) m_Fn();
    }

    void Dismiss() { m_bArmed = false; }

private:
    TFunction m_Fn;
    bool m_bArmed = true;
};

template <class TFunction>
CQXScopeExit<TFunction> QXScopeExit(TFunction fn) {
    return CQXScopeExit<TFunction>(std::move(fn));
}

// Holds a global memory block locked while it lives.
class CQXGlobalLock {
public:
    explicit CQXGlobalLock(HGLOBAL hMem)
        : m_hMem(hMem), m_pData(hMem ? ::GlobalLock(hMem) : NULL) {}
    CQXGlobalLock(const CQXGlobalLock&) = delete;
    CQXGlobalLock& operator=(const CQXGlobalLock&) = delete;
    ~CQXGlobalLock() {
        if (m_pData != NULL) ::GlobalUnlock(m_hMem);
    }

    LPVOID get() const { return m_pData; }

private:
    HGLOBAL m_hMem;
    LPVOID m_pData;
};

// The strings of a VSS_SNAPSHOT_PROP. Only armed once the call that filled it succeeded: a
// failed GetSnapshotProperties leaves nothing to free.
class CQXSnapshotProp {
public:
    CQXSnapshotProp() : m_bArmed(false) { std::memset(&m_Prop, 0, sizeof(m_Prop)); }
    CQXSnapshotProp(const CQXSnapshotProp&) = delete;
    CQXSnapshotProp& operator=(const CQXSnapshotProp&) = delete;
    ~CQXSnapshotProp() { reset(); }

    // Frees what is held and lends a zero-filled structure to the call.
    VSS_SNAPSHOT_PROP* put() {
        reset();
        return &m_Prop;
    }
    // The call succeeded: the structure's strings are ours to free.
    void arm() { m_bArmed = true; }
    void reset() {
        if (m_bArmed) ::VssFreeSnapshotProperties(&m_Prop);
        m_bArmed = false;
        std::memset(&m_Prop, 0, sizeof(m_Prop));
    }

    const VSS_SNAPSHOT_PROP& get() const { return m_Prop; }
    const VSS_SNAPSHOT_PROP* operator->() const { return &m_Prop; }

private:
    VSS_SNAPSHOT_PROP m_Prop;
    bool m_bArmed;
};

// One reference to a COM interface, released on reset and destruction.
template <class I>
class CQXComPtr {
public:
    CQXComPtr() : m_pInterface(NULL) {}
    // Takes over a reference the caller already holds (no AddRef).
    explicit CQXComPtr(I* pInterface) : m_pInterface(pInterface) {}
    CQXComPtr(CQXComPtr&& other) noexcept : m_pInterface(other.release()) {}
    CQXComPtr& operator=(CQXComPtr&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    CQXComPtr(const CQXComPtr&) = delete;
    CQXComPtr& operator=(const CQXComPtr&) = delete;
    ~CQXComPtr() { reset(); }

    I* get() const { return m_pInterface; }
    I* operator->() const { return m_pInterface; }
    explicit operator bool() const { return m_pInterface != NULL; }

    // Gives up the reference without releasing it.
    I* release() {
        I* pInterface = m_pInterface;
        m_pInterface = NULL;
        return pInterface;
    }
    void reset(I* pInterface = NULL) {
        I* pOld = m_pInterface;
        m_pInterface = pInterface;
        if (pOld != NULL) pOld->Release();
    }
    // For out-parameters: releases what is held and lends the slot to the call.
    I** put() {
        reset();
        return &m_pInterface;
    }

private:
    I* m_pInterface;
};
