// CQXExchangeSecurity: the security of the exchange's named objects. They live in the session's
// namespace, where the default security would let other users' processes of the session open
// them; these admit LocalSystem, the Administrators and the user of this process's token.
#pragma once

#include "QXConfig.h"
#include "QXOwners.h"

QX_LIB_BEGIN

// The user a process's token carries: the SID that owns the exchange's objects, and that the
// agent expects there.
class CQXTokenUser {
public:
    // Reads it from hProcess's token; FALSE (the last-error code set) when it cannot be read.
    BOOL Read(HANDLE hProcess);
    // Valid after a successful Read, while the object lives.
    PSID Sid() const { return m_Buffer.user.User.Sid; }

private:
    // TOKEN_USER and the SID it points to, in one buffer of the largest size a SID can have.
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } m_Buffer = {};
};

class CQXExchangeSecurity {
public:
    CQXExchangeSecurity() = default;
    CQXExchangeSecurity(const CQXExchangeSecurity&) = delete;
    CQXExchangeSecurity& operator=(const CQXExchangeSecurity&) = delete;

    // Builds the descriptor. 0, or the system error code of the call that failed.
    DWORD Build();
    // The attributes to create the objects with; valid after a successful Build.
    LPSECURITY_ATTRIBUTES Attributes() { return &m_Attributes; }

private:
    CQXLocalMemory m_Descriptor;
    SECURITY_ATTRIBUTES m_Attributes = {};
};

QX_LIB_END
