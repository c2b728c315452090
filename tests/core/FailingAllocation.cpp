// Replaces the global allocation functions of the core test executable so
// that a test can make large allocations fail on demand (a stream's buffer,
// for instance) while the small ones around it go on, and can count the bytes
// held, the allocations made and those of at least a size.
#include <atomic>
#include <new>

#include "CoreDoubles.h"

#define LUMENFOLD_ALLOCATION_RELEASE_HOOK
#include "support/ReplacedAllocation.h"

namespace {

std::atomic<std::size_t> gFailFrom{0};
// Counted with the usable size of each block, which is what its release
// gives back.
std::atomic<long long> gLiveBytes{0};
std::atomic<unsigned long long> gAllocations{0};
std::atomic<std::size_t> gCountFrom{0};
std::atomic<unsigned long long> gCounted{0};

}  // namespace

namespace LumenfoldTest {

void failAllocationsFrom(std::size_t minBytes) {
    gFailFrom.store(minBytes);
}

long long liveBytes() {
    return gLiveBytes.load();
}

unsigned long long allocationCount() {
    return gAllocations.load();
}

void countAllocationsFrom(std::size_t minBytes) {
    gCountFrom.store(minBytes);
    gCounted.store(0);
}

unsigned long long countedAllocations() {
    return gCounted.load();
}

}  // namespace LumenfoldTest

void lumenfoldRelease(void* p) noexcept {
    if (p != nullptr) {
        gLiveBytes.fetch_sub(static_cast<long long>(LumenfoldTest::usableSize(p)));
    }
}

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
    const std::size_t failFrom = gFailFrom.load();
    if (failFrom != 0 && size >= failFrom) {
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    void* const p = LumenfoldTest::plainAllocate(size, alignment, nothrow);
    if (p != nullptr) {
        gAllocations.fetch_add(1);
        const std::size_t countFrom = gCountFrom.load();
        if (countFrom != 0 && size >= countFrom) {
            gCounted.fetch_add(1);
        }
        gLiveBytes.fetch_add(static_cast<long long>(LumenfoldTest::usableSize(p)));
    }
    return p;
}
