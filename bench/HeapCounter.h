// The library's heap, counted by the benchmark binary's own global operator new and delete:
// while armed on the calling thread, every allocation made outside the simulated platform
// (winsim::InsidePlatform) counts, with its requested size, until it is freed, wherever that
// happens. Current and peak bytes are kept; the simulated Windows' own work is not the library's.
#pragma once

#include <cstddef>

namespace qxbench {

struct HeapCount {
    std::size_t cbCurrent = 0;  // counted bytes not yet freed
    std::size_t cbPeak = 0;     // the most cbCurrent reached since armed
    long nAllocations = 0;      // counted allocations since armed
};

// Starts counting on the calling thread from zero; Disarm stops and answers what was counted.
void ArmHeapCount();
HeapCount DisarmHeapCount();

}  // namespace qxbench
