#include "AllocInjector.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "support/ReplacedAllocation.h"

namespace LumenfoldRobust::Alloc {

namespace {

// Atomics: the background logger's tests allocate on two threads while armed
// (the count is then of both threads' allocations, in whatever order they
// come); arm and disarm are called while no other thread allocates.
std::atomic<bool> gArmed{false};
long gFailAt = 0;
std::atomic<long> gSeen{0};
std::atomic<bool> gFired{false};
Mode gMode = Mode::Once;

bool shouldFail() {
    if (!gArmed.load(std::memory_order_acquire)) {
        return false;
    }
    const long seen = ++gSeen;
    if (seen == gFailAt || (gMode == Mode::FromNOn && seen > gFailAt)) {
        gFired = true;
        return true;
    }
    return false;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (shouldFail()) {
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    return LumenfoldTest::plainAllocate(size, alignment, nothrow);
}

}  // namespace

void arm(long n, Mode mode) {
    gSeen = 0;
    gFired = false;
    gFailAt = n;
    gMode = mode;
    gArmed.store(true, std::memory_order_release);
}

void disarm() {
    gArmed = false;
}

long seen() {
    return gSeen;
}

bool fired() {
    return gFired;
}

}  // namespace LumenfoldRobust::Alloc

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
    return LumenfoldRobust::Alloc::allocate(size, alignment, nothrow);
}
