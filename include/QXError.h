// CQXError: the framework's error holder, a message and a 32-bit code.
#pragma once

#include "QXString.h"

class QX_FRAMEWORK_CLASS CQXError final {
public:
    QXERROR_API CQXError();
    // Not virtual: the one virtual operation is the deleting destructor below, declared as the
    // platform's ABI lays it out, so the table has one slot whichever compiler reads this.
    QXERROR_API ~CQXError();
    // Slot 0: destroys the holder and, when bit 0 of uFlags is set, frees it; returns its address.
    virtual void* QX_THISCALL DeletingDestructor(unsigned int uFlags);

    // Records dwError as the holder's code. Callers ignore the result.
    QXERROR_API int SetError(DWORD dwError);

    // Read in the header, so a host reads an object's outcome code without calling the library.
    DWORD GetError() const { return m_dwError; }

    CQXError(const CQXError&) = default;
    CQXError& operator=(const CQXError&) = default;

private:
    CQXString m_strMessage;
    DWORD m_dwError;

    friend struct CQXErrorTestAccess;
};
