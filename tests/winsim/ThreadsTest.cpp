// winsim for callers on several threads: which thread made a call, results forced for one
// thread only, and the slim reader/writer lock.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

class ThreadsTest : public WinsimTest {};

// Runs fn on a thread of its own and gives back that thread's id.
template <class TFunction>
std::thread::id OnOtherThread(TFunction fn) {
    std::thread::id id;
    std::thread thread([&] {
        id = std::this_thread::get_id();
        fn();
    });
    thread.join();
    return id;
}

TEST_F(ThreadsTest, EachCallRecordsTheThreadThatMadeIt) {
    HANDLE hHere = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hThere = nullptr;
    const std::thread::id other =
        OnOtherThread([&] { hThere = CreateEventW(nullptr, TRUE, FALSE, nullptr); });
    std::vector<winsim::Call> calls = winsim::CallsTo("CreateEventW");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].thread, other);
    CloseHandle(hHere);
    CloseHandle(hThere);
}

// A result forced for one thread: another thread's calls neither get it nor count towards its
// nth, so a test can fail the library's n-th call while an agent makes the same calls.
TEST_F(ThreadsTest, AResultForcedForOneThreadLeavesTheOthersAlone) {
    winsim::Force({.call = "CreateEventW",
                   .result = 0,
                   .lastError = ERROR_ACCESS_DENIED,
                   .nth = 2,
                   .thread = std::this_thread::get_id()});

    std::vector<HANDLE> handles;
    auto create = [&] { handles.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr)); };
    create();               // this thread's first: not yet
    OnOtherThread(create);  // another thread's: passes by, not counted
    OnOtherThread(create);
    create();  // this thread's second: fails
    create();  // answered once only
    ASSERT_EQ(handles.size(), 5u);
    EXPECT_NE(handles[0], nullptr);
    EXPECT_NE(handles[1], nullptr);
    EXPECT_NE(handles[2], nullptr);
    EXPECT_EQ(handles[3], nullptr);
    EXPECT_NE(handles[4], nullptr);
    for (HANDLE h : handles)
        if (h != nullptr) CloseHandle(h);
}

TEST_F(ThreadsTest, InsidePlatformIsFalseForTheCaller) {
    // The caller sees itself outside, before and after a call; what happens inside is seen by
    // the allocation sweep, which counts only the caller's own allocations.
    EXPECT_FALSE(winsim::InsidePlatform());
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"inside");
    EXPECT_FALSE(winsim::InsidePlatform());
    CloseHandle(h);
}

TEST_F(ThreadsTest, TheSlimLockLetsOneThreadInAtATime) {
    static SRWLOCK s_lock = SRWLOCK_INIT;
    // Read, yield, write: without the lock the two threads' steps interleave and updates are
    // lost; the flag sees a second thread inside.
    long nCounter = 0;
    std::atomic<int> nInside{0};
    std::atomic<bool> bOverlap{false};
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            AcquireSRWLockExclusive(&s_lock);
            if (++nInside != 1) bOverlap = true;
            long n = nCounter;
            std::this_thread::yield();
            nCounter = n + 1;
            --nInside;
            ReleaseSRWLockExclusive(&s_lock);
        }
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    EXPECT_EQ(nCounter, 4000);
    EXPECT_FALSE(bOverlap);
    EXPECT_TRUE(winsim::CallsTo("AcquireSRWLockExclusive").empty()) << "locks are not recorded";
}

}  // namespace
