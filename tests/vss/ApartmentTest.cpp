// The host's COM apartment stays the host's: a thread that the host joined to a single-threaded
// or a multithreaded apartment (or to none) is in the same apartment, as deep, after a cycle, a
// failed Start or a repeated Start and the object's Release as before.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VssObjectTest.h"

namespace {

struct HostThread {
    const char* pszName = "";
    bool bJoins = false;  // the host joined COM itself, before the library was called
    DWORD dwCoInit = 0;
};

const HostThread kHostThreads[] = {
    {.pszName = "NoCom", .bJoins = false},
    {.pszName = "SingleThreaded", .bJoins = true, .dwCoInit = COINIT_APARTMENTTHREADED},
    {.pszName = "Multithreaded", .bJoins = true, .dwCoInit = COINIT_MULTITHREADED},
};

struct Use {
    const char* pszName = "";
    std::function<void(CQXVss*)> run = {};
};

const Use kUses[] = {
    {.pszName = "StartStop",
     .run =
         [](CQXVss* p) {
             EXPECT_TRUE(p->Start(u"C:\\", 1));
             EXPECT_TRUE(p->Stop());
         }},
    {.pszName = "StartFailsAfterJoining",
     .run =
         [](CQXVss* p) {
             winsim::Force({.call = "CoInitializeSecurity", .result = E_ACCESSDENIED});
             EXPECT_FALSE(p->Start(u"C:\\", 1));
         }},
    {.pszName = "StartFailsLate",
     .run =
         [](CQXVss* p) {
             winsim::Force({.call = "IVssBackupComponents::DoSnapshotSet", .result = E_FAIL});
             EXPECT_FALSE(p->Start(u"C:\\", 1));
             EXPECT_FALSE(p->Stop());
         }},
    {.pszName = "StartFailsToJoin",
     .run =
         [](CQXVss* p) {
             winsim::Force({.call = "CoInitializeEx", .result = E_OUTOFMEMORY});
             EXPECT_FALSE(p->Start(u"C:\\", 1));
         }},
    // Traced: the second Start runs again and gives back the first one's initialisation;
    // standalone: it finds the object started.
    {.pszName = "StartTwiceStop",
     .run =
         [](CQXVss* p) {
             EXPECT_TRUE(p->Start(u"C:\\", 1));
             EXPECT_TRUE(p->Start(u"C:\\", 1));
             EXPECT_TRUE(p->Stop());
         }},
    {.pszName = "StopTwice",
     .run =
         [](CQXVss* p) {
             EXPECT_TRUE(p->Start(u"C:\\", 1));
             EXPECT_TRUE(p->Stop());
             EXPECT_FALSE(p->Stop());
         }},
};

// Whether the calling thread is in the apartment of this mode: joining it again answers
// S_FALSE, another mode RPC_E_CHANGED_MODE. The probe's own join is left again.
bool InApartment(DWORD dwCoInit) {
    const HRESULT hr = ::CoInitializeEx(NULL, dwCoInit);
    if (SUCCEEDED(hr)) ::CoUninitialize();
    return hr == S_FALSE;
}

using ApartmentTest = WinsimTest;

TEST_F(ApartmentTest, TheHostsApartmentIsAsTheHostLeftIt) {
    WriteTextFile("QX_LOG.INI", "[LOG]\r\n");
    for (const HostThread& host : kHostThreads) {
        for (const Use& use : kUses) {
            SCOPED_TRACE(std::string(host.pszName) + ", " + use.pszName);
            // A thread of its own: its apartment is the host's business alone.
            std::thread thread([&] {
                if (host.bJoins) {
                    ASSERT_EQ(::CoInitializeEx(NULL, host.dwCoInit), S_OK);
                }
                const int nDepth = winsim::ComInitDepth();

                CQXVss* pVss = GetVSSVista();
                ASSERT_NE(pVss, nullptr);
                use.run(pVss);
                pVss->Release();

                EXPECT_EQ(winsim::ComInitDepth(), nDepth);
                if (host.bJoins) {
                    EXPECT_TRUE(InApartment(host.dwCoInit)) << "the thread changed apartments";
                    ::CoUninitialize();
                }
                EXPECT_EQ(winsim::ComInitDepth(), 0);
            });
            thread.join();
            ExpectNothingLeft();
        }
    }
}

// A thread in a single-threaded apartment gives the library no initialisation of its own
// (RPC_E_CHANGED_MODE): it leaves COM not once, whatever happens.
TEST_F(ApartmentTest, ALibraryThatJoinedNothingLeavesNothing) {
    std::thread thread([] {
        ASSERT_EQ(::CoInitializeEx(NULL, COINIT_APARTMENTTHREADED), S_OK);
        CQXVss* pVss = GetVSSVista();
        ASSERT_NE(pVss, nullptr);
        EXPECT_TRUE(pVss->Start(u"C:\\", 1));
        EXPECT_TRUE(pVss->Start(u"C:\\", 1));
        EXPECT_TRUE(pVss->Stop());
        winsim::Force({.call = "IVssBackupComponents::DoSnapshotSet", .result = E_FAIL});
        EXPECT_FALSE(pVss->Start(u"C:\\", 1));
        EXPECT_FALSE(pVss->Stop());
        pVss->Release();
        EXPECT_EQ(winsim::CoUninitializeCalls(), 0);
        ::CoUninitialize();
    });
    thread.join();
}

}  // namespace
