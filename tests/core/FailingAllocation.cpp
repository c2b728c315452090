// Replaces the global allocation functions of the core test executable so
// that a test can make large allocations fail on demand (a stream's buffer,
// for instance) while the small ones around it go on.
#include <atomic>
#include <new>

#include "CoreDoubles.h"
#include "support/ReplacedAllocation.h"

namespace {

std::atomic<std::size_t> gFailFrom{0};

}  // namespace

namespace LumenfoldTest {

void failAllocationsFrom(std::size_t minBytes) {
    gFailFrom.store(minBytes);
}

}  // namespace LumenfoldTest

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
    const std::size_t failFrom = gFailFrom.load();
    if (failFrom != 0 && size >= failFrom) {
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    return LumenfoldTest::plainAllocate(size, alignment, nothrow);
}
