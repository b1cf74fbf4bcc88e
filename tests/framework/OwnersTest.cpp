// The owners of src/support: each gives back what it holds exactly once, on every way out,
// as winsim's counters of open handles, views, BSTRs, allocations and COM objects show.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "QXOwners.h"
#include "TestSupport.h"

namespace {

class OwnersTest : public WinsimTest {};

HANDLE NewEvent() { return CreateEventW(NULL, TRUE, FALSE, NULL); }

size_t CountCalls(const char* pszName) { return winsim::CallsTo(pszName).size(); }

TEST_F(OwnersTest, HandleIsClosedOnceWhenTheOwnerGoes) {
    {
        // The inner block bounds the owner's life, so the counts after it show only what its
        // destructor did.
        CQXHandle hEvent(NewEvent());
        ASSERT_TRUE(hEvent);
        EXPECT_EQ(winsim::OpenHandles(), 1);
    }
    EXPECT_EQ(winsim::OpenHandles(), 0);
    // Exactly one CloseHandle: the destructor closes the handle and nothing closes it a second
    // time.
    EXPECT_EQ(CountCalls("CloseHandle"), 1u);
}

TEST_F(OwnersTest, ResetPutReleaseAndMoveHandOverOrCloseAsTheySay) {
    CQXHandle hA(NewEvent());
    // Trace: the first event makes one open handle, the second makes two, and reset closes the
    // first, leaving one.
    hA.reset(NewEvent());  // the first one is closed
    EXPECT_EQ(winsim::OpenHandles(), 1);

    *hA.put() = NewEvent();  // put() closes what was held before lending the slot
    EXPECT_EQ(winsim::OpenHandles(), 1);

    // After the move hA tests false, so its destructor at the end of the test has nothing to
    // close.
    CQXHandle hB(std::move(hA));  // moved, not duplicated
    EXPECT_FALSE(hA);
    EXPECT_EQ(winsim::OpenHandles(), 1);

    CQXHandle hC(NewEvent());
    // Move assignment first gives back what the target held: two handles are open just before it,
    // one after.
    hC = std::move(hB);  // hC's own handle is closed, hB's taken over
    EXPECT_EQ(winsim::OpenHandles(), 1);

    // release hands the raw handle out and empties the owner, so the later reset finds nothing to
    // close and the count stays at one until the explicit CloseHandle.
    HANDLE hRaw = hC.release();
    EXPECT_FALSE(hC);
    hC.reset();
    EXPECT_EQ(winsim::OpenHandles(), 1);  // released: no longer the owner's to close
    CloseHandle(hRaw);
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(OwnersTest, EmptyOwnersCloseNothing) {
    // Clearing the log here means the zero counts below speak only for the destructors in the
    // block.
    winsim::ClearCalls();
    {
        CQXHandle hNone;
        // A NULL handle is held as empty, like the default-constructed owner.
        CQXHandle hNull(NULL);
        CQXMappedView pNone;
        CQXBstr bstrNone;
        CQXGlobalMemory hMemNone;
        CQXComPtr<IVssBackupComponents> pNoComponents;
        // An unarmed CQXSnapshotProp owns no strings, so VssFreeSnapshotPropertiesInternal must
        // not be called for it.
        CQXSnapshotProp propNone;
    }
    EXPECT_EQ(CountCalls("CloseHandle"), 0u);
    EXPECT_EQ(CountCalls("UnmapViewOfFile"), 0u);
    EXPECT_EQ(CountCalls("SysFreeString"), 0u);
    EXPECT_EQ(CountCalls("GlobalFree"), 0u);
    EXPECT_EQ(CountCalls("VssFreeSnapshotPropertiesInternal"), 0u);
}

TEST_F(OwnersTest, FileHandleTreatsInvalidHandleValueAsEmpty) {
    winsim::ClearCalls();
    {
        // Opening a missing file makes CreateFileW return INVALID_HANDLE_VALUE rather than NULL;
        // the owner keeps that value but tests false and does not pass it to CloseHandle.
        CQXFileHandle hFile(CreateFileW(u"Z:\\no\\such\\file.txt", GENERIC_READ, 0, NULL,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
        EXPECT_EQ(hFile.get(), INVALID_HANDLE_VALUE);
        EXPECT_FALSE(hFile);
    }
    EXPECT_EQ(CountCalls("CloseHandle"), 0u);

    // The second half shows that the same owner still closes a real file handle, so the empty case
    // is not just an owner that closes nothing.
    WriteTextFile("present.txt", "x");
    {
        CQXFileHandle hFile(CreateFileW((WinDir() + u"\\present.txt").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                        NULL));
        ASSERT_TRUE(hFile);
        EXPECT_EQ(winsim::OpenHandles(), 1);
    }
    EXPECT_EQ(winsim::OpenHandles(), 0);
}

TEST_F(OwnersTest, MappedViewIsUnmappedBeforeItsMappingIsClosed) {
    {
        // A pagefile-backed mapping (INVALID_HANDLE_VALUE as the file) of 16,384 bytes; the view
        // covers all of it, since a size of zero maps to the end of the mapping.
        CQXHandle hMapping(CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 16384,
                                              u"Owners test mapping"));
        ASSERT_TRUE(hMapping);
        CQXMappedView pView(MapViewOfFile(hMapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_TRUE(pView);
        EXPECT_EQ(winsim::MappedViews(), 1);
    }  // declared in that order, so destroyed view first
    EXPECT_EQ(winsim::MappedViews(), 0);
    EXPECT_EQ(winsim::OpenHandles(), 0);
    // CallNames keeps the calls in the order they were made, so the first UnmapViewOfFile must
    // come before the first CloseHandle.
    std::vector<std::string> names = winsim::CallNames();
    auto itUnmap = std::find(names.begin(), names.end(), "UnmapViewOfFile");
    auto itClose = std::find(names.begin(), names.end(), "CloseHandle");
    ASSERT_NE(itUnmap, names.end());
    EXPECT_LT(itUnmap, itClose);
}

TEST_F(OwnersTest, BstrIsFreedOnce) {
    {
        CQXBstr bstrName(SysAllocString(u"Writer"));
        ASSERT_TRUE(bstrName);
        EXPECT_EQ(winsim::LiveBstrs(), 1);
        *bstrName.put() = SysAllocString(u"Another");
        EXPECT_EQ(winsim::LiveBstrs(), 1);
    }
    EXPECT_EQ(winsim::LiveBstrs(), 0);
}

TEST_F(OwnersTest, GlobalBlockIsUnlockedThenFreed) {
    {
        CQXGlobalMemory hMem(GlobalAlloc(GMEM_MOVEABLE, 64));
        ASSERT_TRUE(hMem);
        // The lock is declared after the memory, so it is destroyed first: GlobalUnlock runs
        // before GlobalFree, and each runs once.
        CQXGlobalLock lock(hMem.get());
        ASSERT_NE(lock.get(), nullptr);
        EXPECT_EQ(winsim::LiveAllocations(), 1);
    }
    EXPECT_EQ(winsim::LiveAllocations(), 0);
    EXPECT_EQ(CountCalls("GlobalUnlock"), 1u);
    EXPECT_EQ(CountCalls("GlobalFree"), 1u);
}

TEST_F(OwnersTest, ComPointerReleasesItsReference) {
    // COM is started in the multithreaded apartment for this test and stopped at its end, after
    // every object it made has been released.
    ASSERT_EQ(CoInitializeEx(NULL, COINIT_MULTITHREADED), S_OK);
    {
        CQXComPtr<IVssBackupComponents> pComponents;
        ASSERT_EQ(CreateVssBackupComponents(pComponents.put()), S_OK);
        ASSERT_TRUE(pComponents);
        EXPECT_GT(winsim::LiveComObjects(), 0);

        CQXComPtr<IVssBackupComponents> pMoved(std::move(pComponents));
        // The move hands the reference over, so only pMoved releases it when the block ends and
        // the live count drops to zero.
        EXPECT_FALSE(pComponents);
        EXPECT_TRUE(pMoved);
    }
    EXPECT_EQ(winsim::LiveComObjects(), 0);

    CQXComPtr<IVssBackupComponents> pComponents;
    ASSERT_EQ(CreateVssBackupComponents(pComponents.put()), S_OK);
    IVssBackupComponents* pRaw = pComponents.release();
    EXPECT_GT(winsim::LiveComObjects(), 0);
    CQXComPtr<IVssBackupComponents> pAgain(pRaw);  // takes the reference over, no AddRef
    // reset releases the one reference the raw pointer carried, bringing the live count back to
    // zero.
    pAgain.reset();
    EXPECT_EQ(winsim::LiveComObjects(), 0);
    CoUninitialize();
}

// A backup components object holding one snapshot, as a completed Start leaves it.
class SnapshotPropTest : public OwnersTest {
protected:
    void SetUp() override {
        OwnersTest::SetUp();
        ASSERT_EQ(CoInitializeEx(NULL, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CreateVssBackupComponents(m_pComponents.put()), S_OK);
        ASSERT_EQ(m_pComponents->InitializeForBackup(), S_OK);
        ASSERT_EQ(m_pComponents->SetBackupState(false, true, VSS_BT_FULL, false), S_OK);
        VSS_ID idSet;
        ASSERT_EQ(m_pComponents->StartSnapshotSet(&idSet), S_OK);
        // const_cast is needed because the volume parameter is a non-const VSS_PWSZ; the new
        // snapshot's id lands in m_idSnapshot.
        ASSERT_EQ(m_pComponents->AddToSnapshotSet(const_cast<VSS_PWSZ>(u"C:\\"), GUID_NULL,
                                                  &m_idSnapshot),
                  S_OK);
        CQXComPtr<IVssAsync> pPrepare;
        ASSERT_EQ(m_pComponents->PrepareForBackup(pPrepare.put()), S_OK);
        // Waiting on each async operation means the snapshot exists by the time SetUp returns.
        ASSERT_EQ(pPrepare->Wait(INFINITE), S_OK);
        CQXComPtr<IVssAsync> pSnapshot;
        ASSERT_EQ(m_pComponents->DoSnapshotSet(pSnapshot.put()), S_OK);
        ASSERT_EQ(pSnapshot->Wait(INFINITE), S_OK);
        // The call log and the allocation count are taken after setup, so each test measures only
        // what its own calls do.
        winsim::ClearCalls();
        m_lAllocationsBefore = winsim::LiveAllocations();
    }
    void TearDown() override {
        // The components object is released before CoUninitialize, while COM is still running.
        m_pComponents.reset();
        CoUninitialize();
        OwnersTest::TearDown();
    }

    CQXComPtr<IVssBackupComponents> m_pComponents;
    VSS_ID m_idSnapshot{};
    long m_lAllocationsBefore = 0;
};

TEST_F(SnapshotPropTest, ArmedPropertiesAreFreedOnce) {
    {
        CQXSnapshotProp prop;
        ASSERT_EQ(m_pComponents->GetSnapshotProperties(m_idSnapshot, prop.put()), S_OK);
        // arm follows only a successful fill; it is what makes the owner free the strings later.
        prop.arm();
        EXPECT_EQ(winsim::Narrow(prop->m_pwszSnapshotDeviceObject),
                  winsim::Narrow(winsim::DefaultVss().deviceName));
        EXPECT_GT(winsim::LiveAllocations(), m_lAllocationsBefore);

        // Filling it again gives the first set of strings back before lending the structure.
        long lAfterFirst = winsim::LiveAllocations();
        // Refilling an armed owner through put frees the first strings first, so the live count
        // ends where it was after the first fill.
        ASSERT_EQ(m_pComponents->GetSnapshotProperties(m_idSnapshot, prop.put()), S_OK);
        prop.arm();
        EXPECT_EQ(winsim::LiveAllocations(), lAfterFirst);
    }
    EXPECT_EQ(winsim::LiveAllocations(), m_lAllocationsBefore);
    // Two frees: one by put before the refill, one by the destructor.
    EXPECT_EQ(CountCalls("VssFreeSnapshotPropertiesInternal"), 2u);
}

TEST_F(SnapshotPropTest, PropertiesOfAFailedCallAreNotFreed) {
    // Forcing the call to fail shows that an owner lent out but never armed frees nothing.
    winsim::Force(
        {.call = "IVssBackupComponents::GetSnapshotProperties", .result = VSS_E_OBJECT_NOT_FOUND});
    {
        CQXSnapshotProp prop;
        ASSERT_EQ(m_pComponents->GetSnapshotProperties(m_idSnapshot, prop.put()),
                  VSS_E_OBJECT_NOT_FOUND);
        EXPECT_EQ(prop->m_pwszSnapshotDeviceObject, nullptr);  // lent zero-filled
    }
    EXPECT_EQ(CountCalls("VssFreeSnapshotPropertiesInternal"), 0u);
    EXPECT_EQ(winsim::LiveAllocations(), m_lAllocationsBefore);
}

}  // namespace
