// The export, and the object's construction, destruction and reserved operations.
#include <cstddef>
#include <new>
#include <type_traits>

#include "vss/VssVista.h"
#include "vss/VssTrace.h"

QX_LIB_BEGIN

#if !QX_BUILD_STANDALONE
// Where a host finds the outcome code: the holder right after the table pointer, its code right
// after its own table pointer and message (checked where the holder is built).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CQXVssVista, m_Error) == sizeof(void*), "the holder follows the table");
#pragma GCC diagnostic pop
static_assert(2 * sizeof(void*) + sizeof(CQXString) == QX_OUTCOME_CODE_OFFSET,
              "the outcome code sits where the header says");
#endif

CQXVssVista::CQXVssVista()
    : m_pBackupComponents(NULL),
      m_SnapshotId(GUID_NULL),
      m_SnapshotSetId(GUID_NULL),
      m_bSnapshotDone(FALSE),
      m_bAgentLaunchAttempted(false),
      m_bAgentLaunched(false),
      m_bStarted(false),
      m_bComInitialized(false) {
    if constexpr (kWritesTrace) {
        // Every record from now on carries the module's name. A logger that cannot be made
        // fails the construction: GetVSSVista answers null.
        CQXLoggerLock lock;
        QX_LOGGER* pLogger = lock.Get();
        if (pLogger != NULL) pLogger->m_strModuleName = TEXT("Quorel");
    }
}

CQXVssVista::~CQXVssVista() {
    if constexpr (kWritesTrace) {
        // Writes the log's closing lines; the next record of any object makes a new logger.
        // Nothing is completed: the host calls Stop itself.
        DeleteLogger();
    } else if constexpr (kStandalone) {
        // Releasing a started object completes its backup. Stop lets nothing out.
        Stop();
    }
}

// Nothing the destructor calls throws; a change that let something through would end the
// host's process rather than reach it, so it must not compile.
static_assert(std::is_nothrow_destructible_v<CQXVssVista>, "the destructor throws nothing");
static_assert(noexcept(DeleteLogger()), "deleting the logger throws nothing");

// The platform ABI's deleting destructor: a host's `delete p` arrives here with flags 1.
void* CQXVssVista::DeletingDestructor(unsigned int uFlags) noexcept {
    void* pThis = this;
    if (uFlags & 1)
        delete this;
    else
        this->~CQXVssVista();
    return pThis;
}

void CQXVssVista::Release() noexcept { DeletingDestructor(1); }

QX_LIB_END

// A failed allocation or construction gives null: a constructor that throws has its memory
// freed by the new-expression itself, and nothing escapes to the host.
QUOREL_API CQXVss* GetVSSVista(void) {
    try {
        return new QX_LIB CQXVssVista();
    } catch (...) {
        return NULL;
    }
}
