// The shadow-copy interface that a host compiles against, and the library's one export.
//
// The host calls the operations through the table of virtual functions by position, so the
// table below is the binary interface, and it is the platform's: every compiler on Windows
// (Visual C++, clang-cl, g++) lays it out alike, one entry per declared function, in order.
// Slot 0 is the deleting destructor in the form the platform's C++ ABI gives it: __thiscall,
// one flags argument (bit 0: free the object after destroying it; a host's `delete p` passes
// 1), the object's address as the result. It is declared as a plain virtual function, and the
// interface's C++ destructor is not virtual, because g++ would otherwise give a destructor two
// entries and move every operation one slot on. End an object's life with Release (or slot 0
// with flags 1, which does the same); the C++ destructor is protected, so `delete` through the
// interface does not compile.
//
// The two builds have different orders; define QX_STANDALONE=1 to compile against the
// standalone build. Text is UTF-16 in both.
//
// Names are used whole or refused, never cut (a cut name is another volume, folder or device):
//   Start(pstrVolume, iBackupMode)  takes the shadow copy of a volume named as VSS takes it
//       ("C:\"); FALSE for a null or empty name (QX_NAME_MISSING) or one that does not fit 260
//       characters with its NUL (QX_NAME_TOO_LONG), before anything is done. Under WOW64, FALSE
//       with QX_EXCHANGE_IN_USE when another exchange held the agent's shared objects for 60 s.
//   GetShadowVolume(pstrShadowVolume, dwLen)  copies the device name whole, NUL-terminated;
//       when it and its NUL do not fit dwLen characters (natively: nor 260), FALSE with
//       QX_BUFFER_TOO_SMALL and a NUL in the first character (when dwLen is at least 1).
//   Expose(pstrPath)  exposes the shadow copy at a path; a null, empty or too long path is
//       refused as Start refuses a volume.
//   Stop()  completes the backup. Under WOW64, GetShadowVolume and Stop answer FALSE with the
//       agent's exit code (QX_AGENT_ENDED for 0) once the agent that held the shadow copy has
//       ended.
// The codes are the traced build's outcome codes (QXCodes.h); the standalone build answers the
// same BOOL and records none.
//
// Including this header defines neither UNICODE nor _WIN32_WINNT and needs no SDK header.
#pragma once

#include "QXExport.h"
#include "QXTypes.h"
#include "QXCodes.h"

#if !QX_BUILD_STANDALONE
#include "QXError.h"

// Where a host of the traced build finds the outcome code of the object's last operation
// without the framework's headers: the 32-bit value at this byte offset of the object, 28 on
// 32-bit Windows (48 in a 64-bit process). m_Error.GetError() reads the same value.
#define QX_OUTCOME_CODE_OFFSET (sizeof(void*) == 4 ? 28 : 48)

// Base of every framework object: holds the outcome code of the last operation.
class CQXObject {
public:
    virtual void* QX_THISCALL DeletingDestructor(unsigned int uFlags) = 0;  // slot 0
    virtual BOOL QX_THISCALL Reserved1() = 0;                               // slot 1

    // The outcome code of the object's last operation is m_Error.GetError().
    CQXError m_Error;

protected:
    // Defaulted, so that a host, which never makes or ends one, needs nothing of CQXError's.
    CQXObject() = default;
    ~CQXObject() = default;
};

class CQXVss : public CQXObject {
public:
    virtual BOOL QX_THISCALL Expose(LPCWSTR pstrPath) = 0;                               // slot 2
    virtual BOOL QX_THISCALL GetShadowVolume(LPWSTR pstrShadowVolume, DWORD dwLen) = 0;  // slot 3
    virtual BOOL QX_THISCALL Stop() = 0;                                                 // slot 4
    virtual BOOL QX_THISCALL Start(LPCWSTR pstrVolume, int iBackupMode) = 0;             // slot 5
    virtual BOOL QX_THISCALL Reserved2(DWORD dwReserved) = 0;                            // slot 6
    virtual void QX_THISCALL Release() = 0;                                              // slot 7

protected:
    CQXVss() = default;
    ~CQXVss() = default;
};
#else
namespace qxlib {

class CQXVss {
public:
    virtual void* QX_THISCALL DeletingDestructor(unsigned int uFlags) = 0;               // slot 0
    virtual BOOL QX_THISCALL Expose(LPCWSTR pstrPath) = 0;                               // slot 1
    virtual void QX_THISCALL Release() = 0;                                              // slot 2
    virtual BOOL QX_THISCALL Stop() = 0;                                                 // slot 3
    virtual BOOL QX_THISCALL Start(LPCWSTR pstrVolume, int iBackupMode) = 0;             // slot 4
    virtual BOOL QX_THISCALL GetShadowVolume(LPWSTR pstrShadowVolume, DWORD dwLen) = 0;  // slot 5

protected:
    CQXVss() {}
    ~CQXVss() {}
};

}  // namespace qxlib
using qxlib::CQXVss;
#endif

// Makes a new shadow-copy object; null when it cannot be made. End its life with Release().
QUOREL_API CQXVss* QX_CDECL GetVSSVista(void);

typedef CQXVss*(QX_CDECL* PFN_GETVSSVISTA)(void);
