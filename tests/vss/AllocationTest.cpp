// Allocation failures, as a host under memory pressure meets them: the factory answers null and
// throws nothing, and a Start whose writer table cannot grow fails with E_OUTOFMEMORY, every VSS
// object given back.
#include "VssObjectTest.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "trace/QXLogger.h"

namespace {

// The allocation that is to fail, counted from when it is armed (0: none).
long g_nFailAt = 0;
// The first allocation of exactly this many bytes fails (0: none).
size_t g_cbFailSize = 0;
// And the first of exactly this many (0: none).
size_t g_cbFailSize2 = 0;

void Disarm() {
    g_nFailAt = 0;
    g_cbFailSize = 0;
    g_cbFailSize2 = 0;
}

}  // namespace

// Every allocation of this executable, the library's included, comes here. Those the simulated
// platform makes for itself never fail: a size aimed at the library's could match one of them.
void* operator new(std::size_t cb) {
    if (!winsim::InsidePlatform()) {
        if (g_nFailAt > 0 && --g_nFailAt == 0) throw std::bad_alloc();
        if (g_cbFailSize != 0 && cb == g_cbFailSize) {
            g_cbFailSize = 0;
            throw std::bad_alloc();
        }
        if (g_cbFailSize2 != 0 && cb == g_cbFailSize2) {
            g_cbFailSize2 = 0;
            throw std::bad_alloc();
        }
    }
    void* p = std::malloc(cb != 0 ? cb : 1);
    if (p == NULL) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class AllocationTest : public VssObjectTest {
protected:
    void TearDown() override {
        Disarm();
        VssObjectTest::TearDown();
    }
};

TEST_F(AllocationTest, FactoryAnswersNullWhenAnAllocationFails) {
    struct Case {
        const char* pszName = "";
        size_t cbFail = 0;  // the size of the allocation that fails
    };
    std::vector<Case> cases = {{.pszName = "Object", .cbFail = sizeof(CQXVssVista)}};
    // The traced object's construction makes the process-wide logger.
    if constexpr (kTraced) cases.push_back({.pszName = "Logger", .cbFail = sizeof(QX_LOGGER)});
    ASSERT_NE(sizeof(CQXVssVista), sizeof(QX_LOGGER)) << "the two failures must be told apart";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // No object and (traced) no logger left from before.
        if (m_pVss != nullptr) ReleaseObject();
        g_cbFailSize = c.cbFail;
        bool bThrew = false;
        try {
            m_pVss = GetVSSVista();
        } catch (...) {
            bThrew = true;
        }
        const bool bFailed = g_cbFailSize == 0;
        Disarm();
        EXPECT_FALSE(bThrew) << "no exception leaves the export";
        EXPECT_TRUE(bFailed);
        EXPECT_EQ(m_pVss, nullptr);
        ExpectNothingLeft();  // no logger, no log file left open
    }

    // A later call is not hurt: a working object, its module named in the log.
    m_pVss = GetVSSVista();
    ASSERT_NE(m_pVss, nullptr);
    if constexpr (kTraced) {
        ASSERT_NE(PeekLogger(), nullptr);
        EXPECT_TRUE(PeekLogger()->m_strModuleName == TEXT("Quorel"));
    }
    EXPECT_TRUE(m_pVss->Start(u"C:\\", 1));
    EXPECT_TRUE(m_pVss->Stop());
}

// A machine whose table asks for room of sizes that no other allocation of Start has: 40 writers
// (the first with 30 components, the others with one) with short names, so every record's texts
// take a few bytes, and counts that are no powers of two, so no array grown one record at a time
// asks for the room made in advance.
constexpr UINT kRoomWriters = 40;
constexpr UINT kRoomComponents = 30;
constexpr size_t kRoomAdded = kRoomComponents + kRoomWriters - 1;

winsim::VssScript RoomScript() {
    winsim::VssScript script;
    for (UINT iWriter = 0; iWriter < kRoomWriters; ++iWriter) {
        winsim::ScriptedWriter writer;
        writer.instanceId = VSS_ID{0x100 + iWriter, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        writer.writerId = VSS_ID{0x200 + iWriter, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        writer.name = winsim::Wide("w" + std::to_string(iWriter));
        const UINT cComponents = iWriter == 0 ? kRoomComponents : 1;
        for (UINT i = 0; i < cComponents; ++i)
            writer.components.push_back({winsim::Wide("c" + std::to_string(i)), std::nullopt});
        script.writers.push_back(writer);
    }
    return script;
}

// The room made for the records in advance (all of the writers, a writer's components) is a
// hint: when it cannot be had, the records are appended one by one as before, and Start answers
// as without the failure.
TEST_F(AllocationTest, RoomForTheTableThatCannotBeHadChangesNothing) {
    struct Case {
        const char* pszName = "";
        size_t cbFail = 0;  // the size of the room that cannot be had
    };
    const Case cases[] = {
        {.pszName = "writers", .cbFail = kRoomWriters * sizeof(WRITER_RECORD)},
        {.pszName = "components", .cbFail = kRoomComponents * sizeof(COMPONENT_RECORD)}};
    winsim::SetVss(RoomScript());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        if (m_pVss != nullptr) ReleaseObject();
        m_pVss = GetVSSVista();
        ASSERT_NE(m_pVss, nullptr);
        winsim::ClearCalls();
        g_cbFailSize = c.cbFail;
        const BOOL bStarted = m_pVss->Start(u"C:\\", 1);
        const bool bFailed = g_cbFailSize == 0;
        Disarm();
        ASSERT_TRUE(bFailed) << "the allocation to fail was never made";
        EXPECT_TRUE(bStarted);
        ASSERT_EQ(Access::Writers(Object()).size(), kRoomWriters);
        EXPECT_EQ(Access::Writers(Object())[0].vecComponents.size(), kRoomComponents);
        EXPECT_EQ(CountOf("IVssBackupComponents::AddComponent"), kRoomAdded);
        EXPECT_TRUE(m_pVss->Stop());
        EXPECT_EQ(CountOf("IVssBackupComponents::SetBackupSucceeded"), kRoomAdded);
    }
}

TEST_F(AllocationTest, WriterTableThatCannotGrowFailsStartAndGivesEverythingBack) {
    // The room for all the writers' records cannot be had, nor then the first record's alone.
    winsim::SetVss(RoomScript());
    g_cbFailSize = kRoomWriters * sizeof(WRITER_RECORD);
    g_cbFailSize2 = sizeof(WRITER_RECORD);
    bool bThrew = false;
    BOOL bResult = TRUE;
    try {
        bResult = m_pVss->Start(u"C:\\", 1);
    } catch (...) {
        bThrew = true;
    }
    const bool bFailed = g_cbFailSize == 0 && g_cbFailSize2 == 0;
    Disarm();
    ASSERT_TRUE(bFailed) << "the allocations to fail were never made";
    EXPECT_FALSE(bThrew) << "no exception leaves Start";
    EXPECT_FALSE(bResult);
    EXPECT_TRACED_CODE(0x8007000E);

    // Cleaned up as after a failed step: every VSS object given back, the writer's metadata
    // included, no part of the table kept, COM left; no snapshot set was started, so there is
    // nothing to abort.
    ExpectNothingHeld();
    EXPECT_EQ(Access::BackupComponents(Object()), nullptr);
    EXPECT_FALSE(Access::SnapshotDone(Object()));
    EXPECT_TRUE(Access::Writers(Object()).empty());
    EXPECT_EQ(CountOf("IVssBackupComponents::AbortBackup"), 0u);
    EXPECT_EQ(CountOf("IVssBackupComponents::StartSnapshotSet"), 0u);
    if constexpr (kStandalone) {
        EXPECT_TRUE(Access::Started(Object()));
    }
    if constexpr (kTraced) {
        // The failure's return record closes Start's records.
        std::vector<std::string> texts = LogTexts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], "Number of Writers: " + std::to_string(kRoomWriters));
        EXPECT_EQ(texts.back(), "RETURNED 0");
    }

    // Nothing to complete.
    winsim::ClearCalls();
    EXPECT_FALSE(m_pVss->Stop());
    EXPECT_TRACED_CODE(kNoShadowCopy);
    EXPECT_TRUE(BackupCalls().empty());
    EXPECT_EQ(CountOf("CoUninitialize"), 0u);
}

}  // namespace
