// CQXError: the framework's error holder.
#include "QXError.h"

CQXError::CQXError() : m_strMessage(TEXT("OK")), m_dwError(0) {}

CQXError::~CQXError() {}

// The message stays as it is: nothing reads it back, and a code alone names the failure.
int CQXError::SetError(DWORD dwError) {
    m_dwError = dwError;
    return 1;
}
