// Replaces the global allocation functions of the core test executable so
// that a test can make large allocations fail on demand (a stream's buffer,
// for instance) while the small ones around it go on.
#include <atomic>
#include <cstdlib>
#include <new>

#include "CoreDoubles.h"

namespace {

std::atomic<std::size_t> gFailFrom{0};

}  // namespace

namespace LumenfoldTest {

void failAllocationsFrom(std::size_t minBytes) {
    gFailFrom.store(minBytes);
}

}  // namespace LumenfoldTest

void* operator new(std::size_t size) {
    const std::size_t failFrom = gFailFrom.load();
    if (failFrom != 0 && size >= failFrom) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
