#include "AllocInjector.h"

#include <cstddef>
#include <cstdlib>
#include <new>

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
    if (size == 0) {
        size = 1;
    }
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else if (posix_memalign(&p, alignment, size) != 0) {
        p = nullptr;
    }
    if (p == nullptr && !nothrow) {
        throw std::bad_alloc();
    }
    return p;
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

namespace A = LumenfoldRobust::Alloc;

void* operator new(std::size_t size) {
    return A::allocate(size, 0, false);
}
void* operator new[](std::size_t size) {
    return A::allocate(size, 0, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return A::allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return A::allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return A::allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return A::allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return A::allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return A::allocate(size, static_cast<std::size_t>(alignment), true);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
