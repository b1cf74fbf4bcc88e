// The shadow-copy interface that a host compiles against, and the library's one export.
//
// The host calls the operations through the table of virtual functions by position, so the
// order of the declarations below is the binary interface. The two builds have different
// orders; define QX_STANDALONE=1 to compile against the standalone build.
#pragma once

#include "QXExport.h"
#include "QXPlatform.h"

#if !QX_BUILD_STANDALONE
#include "QXError.h"

// Base of every framework object: holds the outcome code of the last operation.
class CQXObject {
public:
    virtual ~CQXObject() {}
    virtual BOOL Reserved1() = 0;

    // The outcome code of the object's last operation is m_Error.GetError().
    CQXError m_Error;
};

class CQXVss : public CQXObject {
public:
    // slot 0: destructor; slot 1: Reserved1 (from CQXObject)
    virtual BOOL Expose(LPCTSTR pstrPath) = 0;                               // slot 2
    virtual BOOL GetShadowVolume(LPTSTR pstrShadowVolume, DWORD dwLen) = 0;  // slot 3
    virtual BOOL Stop() = 0;                                                 // slot 4
    virtual BOOL Start(LPCTSTR pstrVolume, int iBackupMode) = 0;             // slot 5
    virtual BOOL Reserved2(DWORD dwReserved) = 0;                            // slot 6
    virtual void Release() = 0;                                              // slot 7
};
#else
namespace qxlib {

class CQXVss {
public:
    virtual ~CQXVss() {}                                                     // slot 0
    virtual BOOL Expose(LPCTSTR pstrPath) = 0;                               // slot 1
    virtual void Release() = 0;                                              // slot 2
    virtual BOOL Stop() = 0;                                                 // slot 3
    virtual BOOL Start(LPCTSTR pstrVolume, int iBackupMode) = 0;             // slot 4
    virtual BOOL GetShadowVolume(LPTSTR pstrShadowVolume, DWORD dwLen) = 0;  // slot 5
};

}  // namespace qxlib
using qxlib::CQXVss;
#endif

// Makes a new shadow-copy object; null when it cannot be made. End its life with Release().
QUOREL_API CQXVss* GetVSSVista(void);

typedef CQXVss* (*PFN_GETVSSVISTA)(void);
