// CQXError: the framework's error holder, a message and a 32-bit code.
#pragma once

#include "QXString.h"

class QX_FRAMEWORK_CLASS CQXError {
public:
    QXERROR_API CQXError();
    QXERROR_API virtual ~CQXError();

    // Records dwError as the holder's code. Callers ignore the result.
    QXERROR_API int SetError(DWORD dwError);

    // Read in the header, so a host reads an object's outcome code without calling the library.
    DWORD GetError() const { return m_dwError; }

private:
    CQXString m_strMessage;
    DWORD m_dwError;

    friend struct CQXErrorTestAccess;
};
