#include "HeapCounter.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <winsim/control.h>

namespace {

// In front of every block: its size and whether it was counted, so that a free anywhere (on any
// thread, armed or not) takes exactly what was added back off.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t cb;
    bool bCounted;
};

struct CountState {
    bool bArmed = false;
    qxbench::HeapCount count;
};
thread_local CountState t_state;

void* Allocate(std::size_t cb) {
    void* pBlock = std::malloc(sizeof(BlockHeader) + (cb != 0 ? cb : 1));
    if (pBlock == nullptr) throw std::bad_alloc();
    BlockHeader* pHeader = static_cast<BlockHeader*>(pBlock);
    pHeader->cb = cb;
    pHeader->bCounted = t_state.bArmed && !winsim::InsidePlatform();
    if (pHeader->bCounted) {
        qxbench::HeapCount& count = t_state.count;
        count.cbCurrent += cb;
        ++count.nAllocations;
        if (count.cbCurrent > count.cbPeak) count.cbPeak = count.cbCurrent;
    }
    return pHeader + 1;
}

void Free(void* p) noexcept {
    if (p == nullptr) return;
    BlockHeader* pHeader = static_cast<BlockHeader*>(p) - 1;
    // Freed on another thread than the counting one: not seen here, which only overstates.
    if (pHeader->bCounted && t_state.count.cbCurrent >= pHeader->cb)
        t_state.count.cbCurrent -= pHeader->cb;
    std::free(pHeader);
}

}  // namespace

namespace qxbench {

void ArmHeapCount() {
    t_state.count = HeapCount();
    t_state.bArmed = true;
}

HeapCount DisarmHeapCount() {
    t_state.bArmed = false;
    return t_state.count;
}

}  // namespace qxbench

void* operator new(std::size_t cb) { return Allocate(cb); }
void* operator new[](std::size_t cb) { return Allocate(cb); }
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept {
    try {
        return Allocate(cb);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept {
    try {
        return Allocate(cb);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
