// CQXVssVista: the shadow-copy object behind CQXVss.
#pragma once

#include <vector>

#include "QXPlatform.h"
#include "QXVss.h"
#include "QXConfig.h"
#include "../bridge/AgentExchange.h"
#include "RecordTexts.h"
#include "../bridge/QXWin64OS.h"

QX_LIB_BEGIN

// One component of a writer, copied out of VSS so that it outlives the writer metadata. Its three
// texts share one block of their own size (RecordTexts.h), so a table of many components holds
// little more than its texts. Each text is read through an accessor that bears its name (sz: a
// terminated text), and the record stays a plain value: a copy copies the texts.
struct COMPONENT_RECORD {
    enum { kName, kLogicalPath, kFullPath, kTexts };

    LPCWSTR szComponentName() const { return texts.Text(kName); }
    LPCWSTR szLogicalPath() const { return texts.Text(kLogicalPath); }
    LPCWSTR szFullPath() const { return texts.Text(kFullPath); }  // for the trace only

    CQXRecordTexts<kTexts> texts;
    VSS_COMPONENT_TYPE ct = VSS_CT_UNDEFINED;
};

// One VSS writer with its components; a value, as its components are.
struct WRITER_RECORD {
    WRITER_RECORD();

    LPCWSTR szWriterName() const { return texts.Text(0); }

    VSS_ID idInstance;
    VSS_ID idWriter;
    CQXRecordTexts<1> texts;  // the writer's name
    std::vector<COMPONENT_RECORD> vecComponents;
};

class CQXVssVista final : public CQXVss {
public:
    CQXVssVista();
    // Reached through slot 0 or Release only: the interface's own destructor is not virtual.
    // Throws nothing (as every destructor): what it calls catches inside.
    ~CQXVssVista();

    // No exception leaves an operation: a host cannot catch one (a Visual C++ host not even
    // one of g++'s). Each operation catches at its boundary and fails as for a failed call.
    void* QX_THISCALL DeletingDestructor(unsigned int uFlags) noexcept override;
    BOOL QX_THISCALL Expose(LPCWSTR pstrPath) noexcept override;
    BOOL QX_THISCALL GetShadowVolume(LPWSTR pstrShadowVolume, DWORD dwLen) noexcept override;
    BOOL QX_THISCALL Stop() noexcept override;
    BOOL QX_THISCALL Start(LPCWSTR pstrVolume, int iBackupMode) noexcept override;
    void QX_THISCALL Release() noexcept override;
#if !QX_BUILD_STANDALONE
    // CQXObject's reserved slots: they answer TRUE and touch nothing.
    BOOL QX_THISCALL Reserved1() noexcept override { return TRUE; }
    BOOL QX_THISCALL Reserved2(DWORD /*dwReserved*/) noexcept override { return TRUE; }
#endif

    // Gives up a snapshot that native Start made and that will never be completed (the 64-bit
    // agent, when its host ends before Stop): VSS is told the backup was aborted, and the
    // backup components and COM are released as Stop releases them. FALSE when there was none.
    // Not part of the host's interface.
    BOOL Abort();

private:
    // Ends a native snapshot, completed or given up: the backup components released, the
    // snapshot no longer marked done, COM left when the object's own Start joined it.
    void ReleaseNativeSnapshot();

    // Start (Start.cpp)
    void EnablePrivilege(LPCWSTR pszPrivilege);
    BOOL StartNative(WCHAR* pszVolume, int iBackupMode);

    // The writer table (Writers.cpp)
    void IncludeAllComponents();
    BOOL ReadWriterMetadata(IVssExamineWriterMetadata* pMetadata, WRITER_RECORD& writer);
    HRESULT ReadComponentInfo(IVssWMComponent* pComponent, COMPONENT_RECORD& component);
    void SelectComponentsForBackup();
    void SetComponentsBackupSucceeded();

    // The exchange with the 64-bit agent under WOW64 (bridge/Wow64Branches.cpp)
    BOOL StartWow64(CQXWin64OS& os, LPCWSTR pszVolume, int iBackupMode);
    BOOL GetShadowVolumeWow64(LPWSTR pstrShadowVolume, DWORD dwLen);
    BOOL StopWow64(CQXWin64OS& os);

    // What the object holds decides where GetShadowVolume and Stop go, before the WOW64 test
    // of the moment: a snapshot Start took natively is read and completed natively, an
    // exchange with the agent is ended through the agent.
    bool HoldsNativeSnapshot() const { return m_pBackupComponents != NULL && m_bSnapshotDone; }
    bool HoldsAgentExchange() const { return m_Exchange.IsOpen(); }
    // bWow64: the WOW64 test of the moment, made by the caller whatever the object holds.
    bool GoesToAgent(BOOL bWow64) const {
        return !HoldsNativeSnapshot() && (bWow64 || HoldsAgentExchange());
    }

    IVssBackupComponents* m_pBackupComponents;
    VSS_ID m_SnapshotId;
    VSS_ID m_SnapshotSetId;
    BOOL m_bSnapshotDone;
    // The mapping "VSS Shared x64", its view while a step has it mapped, the events
    // "QXVssVistaDll event" and "PALDRO event", and the agent's process, owned together from
    // Start to Stop. An exchange the object drops is ended on the way: its agent aborts.
    CQXAgentExchange m_Exchange;
    // Standalone build only: the started state and the outcome of launching the agent. They
    // exist in both builds so that `if constexpr` can name them; the traced build never does.
    bool m_bAgentLaunchAttempted;
    bool m_bAgentLaunched;
    bool m_bStarted;
    // This object's Start joined COM itself on its thread (S_OK or S_FALSE): it holds one
    // initialisation, which Stop, a repeated Start or its own failure gives back. A thread
    // that was already in another apartment (RPC_E_CHANGED_MODE) gave none: the host's
    // apartment stays the host's to end.
    bool m_bComInitialized;
    std::vector<WRITER_RECORD> m_Writers;

    friend struct CQXVssVistaTestAccess;
};

QX_LIB_END
