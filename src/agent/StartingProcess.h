// CQXStartingProcess: the process that started the agent, watched so that a shadow copy is
// never held for a host that has gone.
#pragma once

#include "QXExport.h"
#include "QXOwners.h"

QX_LIB_BEGIN

class CQXStartingProcess {
public:
    // Finds the parent process in the Toolhelp process list and opens it for waiting. The id
    // alone may already name another process (the starter ended and its id was handed out
    // again), so a parent created after this process does not count. FALSE when there is no
    // such process, it cannot be opened or it has already ended.
    BOOL Find();

    // Signalled when the starting process ends; null before a successful Find.
    HANDLE Handle() const { return m_hProcess.get(); }
    // Its process id; 0 before a successful Find.
    DWORD Id() const { return m_dwId; }

private:
    CQXHandle m_hProcess;
    DWORD m_dwId = 0;
};

QX_LIB_END
