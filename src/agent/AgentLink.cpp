// CQXAgentLink: opening the library's objects, reading and answering through the block.
#include "agent/AgentLink.h"

#include "QXFailureCode.h"
#include "bridge/ExchangeSecurity.h"

QX_LIB_BEGIN

DWORD CQXAgentLink::Open() {
    // The least each object is used for: the block read and written (and its owner asked), one
    // event set, one waited on.
    m_hMapping.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE,
                                        QX_SHARED_MAPPING_NAME));
    if (!m_hMapping) return QXFailureCode();
    m_hDllEvent.reset(::OpenEventW(EVENT_MODIFY_STATE, FALSE, QX_DLL_EVENT_NAME));
    if (!m_hDllEvent) return QXFailureCode();
    m_hAgentEvent.reset(::OpenEventW(SYNCHRONIZE, FALSE, QX_AGENT_EVENT_NAME));
    if (!m_hAgentEvent) return QXFailureCode();
    return 0;
}

DWORD CQXAgentLink::ReadRequest(AGENT_REQUEST& request) {
    CQXMappedView view(::MapViewOfFile(m_hMapping.get(), FILE_MAP_READ, 0, 0, QX_SHARED_VIEW_SIZE));
    if (!view) return QXFailureCode();
    return QXReadAgentRequest(view.get(), QX_SHARED_VIEW_SIZE, request);
}

DWORD CQXAgentLink::Answer(DWORD dwReturnCode, LPCWSTR pszShadowVolume) {
    {
        CQXMappedView view(::MapViewOfFile(m_hMapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                           QX_SHARED_VIEW_SIZE));
        if (!view) return QXFailureCode();
        QXWriteAgentAnswer(view.get(), QX_SHARED_VIEW_SIZE, dwReturnCode, pszShadowVolume);
        // Every write reaches the library before it is told to look.
        ::FlushViewOfFile(view.get(), QX_SHARED_VIEW_SIZE);
    }
    if (!::SetEvent(m_hDllEvent.get())) return QXFailureCode();
    return 0;
}

BOOL CQXAgentLink::IsTrusted(HANDLE hStarter, DWORD dwStarterId,
                             const AGENT_REQUEST& request) const {
    if (request.dwRequesterId != dwStarterId) return FALSE;

    PSID pOwner = NULL;
    PSECURITY_DESCRIPTOR pRawDescriptor = NULL;
    if (::GetSecurityInfo(m_hMapping.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner,
                          NULL, NULL, NULL, &pRawDescriptor) != ERROR_SUCCESS)
        return FALSE;
    CQXLocalMemory descriptor(pRawDescriptor);  // pOwner points into it
    if (pOwner == NULL) return FALSE;
    if (::IsWellKnownSid(pOwner, WinLocalSystemSid) ||
        ::IsWellKnownSid(pOwner, WinBuiltinAdministratorsSid))
        return TRUE;

    CQXTokenUser starter;
    return starter.Read(hStarter) && ::EqualSid(pOwner, starter.Sid()) ? TRUE : FALSE;
}

CQXAgentLink::Ending CQXAgentLink::WaitForStop(HANDLE hStarter, DWORD* pdwError) {
    *pdwError = 0;
    // The event first: a host that signals and then ends has still asked for completion.
    HANDLE ahWait[2] = {m_hAgentEvent.get(), hStarter};
    DWORD dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);
    if (dwWait == WAIT_OBJECT_0) {
        CQXMappedView view(
            ::MapViewOfFile(m_hMapping.get(), FILE_MAP_READ, 0, 0, QX_SHARED_VIEW_SIZE));
        // A word that cannot be read is no word to complete.
        const DWORD dwFinish =
            view ? QXReadFinishWord(view.get(), QX_SHARED_VIEW_SIZE) : QX_FINISH_NONE;
        return dwFinish == QX_FINISH_COMPLETE ? Ending::Complete : Ending::GiveUp;
    }
    if (dwWait == WAIT_OBJECT_0 + 1) return Ending::StarterEnded;
    *pdwError = QXFailureCode();
    return Ending::WaitFailed;
}

QX_LIB_END
