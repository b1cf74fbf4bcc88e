// The floor of figure 5: a requester with nothing of its own. It makes the VSS and COM calls that
// the library's native Start and Stop make, in the same order with the same arguments, and keeps
// of the writers' metadata only what SetBackupSucceeded needs: each writer's two identifiers, and
// each component's type, logical path and name. No privileges, no WOW64 test, no trace, no
// display path, no cut texts: those are what the library adds. Written for the benchmark's
// machines, where every call succeeds: it stops at the first failure and answers false.
#pragma once

#include <string>
#include <vector>

#include <winsim/win32.h>
#include <winsim/vss.h>

namespace qxbench {

class CBareRequester {
public:
    CBareRequester() = default;
    // Releases what a Stop did not; the kept components go with it (as the library's table goes
    // with its object).
    ~CBareRequester();
    CBareRequester(const CBareRequester&) = delete;
    CBareRequester& operator=(const CBareRequester&) = delete;

    bool Start(LPCWSTR pszVolume, VSS_BACKUP_TYPE backupType);
    bool Stop();

private:
    struct Component {
        VSS_COMPONENT_TYPE ct;
        std::u16string strLogicalPath;  // empty when the writer gives none
        std::u16string strName;
    };
    struct Writer {
        VSS_ID idInstance;
        VSS_ID idWriter;
        std::vector<Component> components;
    };

    bool ReadWriters();
    bool ReadWriter(IVssExamineWriterMetadata* pMetadata);
    void Release();

    IVssBackupComponents* m_pBackup = nullptr;
    bool m_bComJoined = false;
    VSS_ID m_SnapshotSetId = {};
    VSS_ID m_SnapshotId = {};
    std::vector<Writer> m_writers;
};

}  // namespace qxbench
