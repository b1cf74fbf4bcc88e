// CQXError: the framework's error holder.
#include "QXError.h"

#include <cstddef>

#include "QXPlatform.h"

CQXError::CQXError() : m_strMessage(TEXT("OK")), m_dwError(0) {
    // The code follows the table pointer and the message, as a host's compiler places it too
    // (see QX_OUTCOME_CODE_OFFSET); a member placed between them would move it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(CQXError, m_dwError) == sizeof(void*) + sizeof(CQXString),
                  "the code follows the message");
#pragma GCC diagnostic pop
}

CQXError::~CQXError() {}

void* CQXError::DeletingDestructor(unsigned int uFlags) {
    void* pThis = this;
    if (uFlags & 1)
        delete this;
    else
        this->~CQXError();
    return pThis;
}

// The message stays as it is: nothing reads it back, and a code alone names the failure.
int CQXError::SetError(DWORD dwError) {
    m_dwError = dwError;
    return 1;
}
