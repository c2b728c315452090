#include "AllocInjector.h"

#include <cstddef>
#include <new>

#include "support/ReplacedAllocation.h"

namespace LumenfoldRobust::Alloc {

namespace {

// Plain globals: the library starts no threads, and neither do these tests.
bool gArmed = false;
long gFailAt = 0;
long gSeen = 0;
bool gFired = false;
Mode gMode = Mode::Once;

bool shouldFail() {
    if (!gArmed) {
        return false;
    }
    ++gSeen;
    if (gSeen == gFailAt || (gMode == Mode::FromNOn && gSeen > gFailAt)) {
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
    gArmed = true;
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
