#include "CountingAllocator.h"

#include <atomic>
#include <new>

#include "support/ReplacedAllocation.h"

namespace {

// Relaxed loads and stores rather than a locked increment: the count costs a
// load and a store per allocation, so it barely moves the figures it serves.
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gBytes{0};

}  // namespace

namespace LumenfoldBench {

std::uint64_t allocationCount() {
    return gCount.load(std::memory_order_relaxed);
}

std::uint64_t allocatedBytes() {
    return gBytes.load(std::memory_order_relaxed);
}

}  // namespace LumenfoldBench

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
    gCount.store(gCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    gBytes.store(gBytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    return LumenfoldTest::plainAllocate(size, alignment, nothrow);
}
