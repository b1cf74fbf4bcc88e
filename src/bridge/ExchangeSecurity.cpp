// CQXExchangeSecurity: the descriptor, written as SDDL from the token's user.
#include "bridge/ExchangeSecurity.h"

#include "QXFailureCode.h"
#include "QXText.h"

QX_LIB_BEGIN

namespace {

// Owned by the user, and generic all to LocalSystem, the Administrators and the user; protected,
// so nothing is inherited: "O:<user>D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;<user>)". The owner is
// named rather than left to the token's default (the Administrators on Windows for an elevated
// token, the primary group under Wine), so that the agent finds its starter's user there.
const WCHAR kSddlOwner[] = TEXT("O:");
const WCHAR kSddlDacl[] = TEXT("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;");
const WCHAR kSddlEnd[] = TEXT(")");
// A SID's text is at most 184 characters (15 sub-authorities of 10 digits).
constexpr size_t kSddlChars = 512;

}  // namespace

BOOL CQXTokenUser::Read(HANDLE hProcess) {
    HANDLE hRawToken = NULL;
    if (!::OpenProcessToken(hProcess, TOKEN_QUERY, &hRawToken)) return FALSE;
    CQXHandle hToken(hRawToken);
    DWORD cbBuffer = 0;
    return ::GetTokenInformation(hToken.get(), TokenUser, &m_Buffer, sizeof(m_Buffer), &cbBuffer);
}

DWORD CQXExchangeSecurity::Build() {
    CQXTokenUser user;
    if (!user.Read(::GetCurrentProcess())) return QXFailureCode();
    LPWSTR pszRawSid = NULL;
    if (!::ConvertSidToStringSidW(user.Sid(), &pszRawSid)) return QXFailureCode();
    CQXLocalMemory sidText(pszRawSid);

    WCHAR szSddl[kSddlChars];
    size_t cchExpected = 0;
    szSddl[0] = 0;
    for (LPCWSTR pszPiece : {kSddlOwner, static_cast<LPCWSTR>(pszRawSid), kSddlDacl,
                             static_cast<LPCWSTR>(pszRawSid), kSddlEnd}) {
        QXAppendText(szSddl, kSddlChars, pszPiece);
        cchExpected += QXTextLength(pszPiece);
    }
    // A descriptor cut short would admit less than it should, or nobody: refuse instead.
    if (QXTextLength(szSddl) != cchExpected) return ERROR_INVALID_SID;

    PSECURITY_DESCRIPTOR pDescriptor = NULL;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(szSddl, SDDL_REVISION_1,
                                                                &pDescriptor, NULL))
        return QXFailureCode();
    m_Descriptor.reset(pDescriptor);
    m_Attributes.nLength = sizeof(m_Attributes);
    m_Attributes.lpSecurityDescriptor = pDescriptor;
    m_Attributes.bInheritHandle = FALSE;
    return 0;
}

QX_LIB_END
