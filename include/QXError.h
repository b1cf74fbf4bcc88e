// CQXError: the framework's error holder, a message and a 32-bit code.
#pragma once

#include "QXString.h"

// A host reads the code with GetError() and uses nothing else of it (QX_NOT_FOR_HOSTS says why).
class QX_FRAMEWORK_CLASS CQXError final {
public:
    QXERROR_API QX_NOT_FOR_HOSTS CQXError();
    // Not virtual: the one virtual operation is the deleting destructor below, declared as the
    // platform's ABI lays it out, so the table has one slot whichever compiler reads this.
    QXERROR_API QX_NOT_FOR_HOSTS ~CQXError();
    // Slot 0: destroys the holder and, when bit 0 of uFlags is set, frees it; returns its address.
    virtual QX_NOT_FOR_HOSTS void* QX_THISCALL DeletingDestructor(unsigned int uFlags);

    // Records dwError as the holder's code. Callers ignore the result.
    QXERROR_API QX_NOT_FOR_HOSTS int SetError(DWORD dwError);

    // Read in the header, so a host reads an object's outcome code without calling the library.
    DWORD GetError() const { return m_dwError; }

#if defined(_MSC_VER) && !defined(__clang__) && !QX_FRAMEWORK_OFFERED
    // Visual C++ has no attribute that refuses with a reason: a copy would not link.
    CQXError(const CQXError&) = delete;
    CQXError& operator=(const CQXError&) = delete;
#else
    QX_NOT_FOR_HOSTS CQXError(const CQXError&) = default;
    QX_NOT_FOR_HOSTS CQXError& operator=(const CQXError&) = default;
#endif

private:
    CQXString m_strMessage;
    DWORD m_dwError;

    friend struct CQXErrorTestAccess;
};
