// Replaces the whole family of global allocation functions with one hook, for
// the test and benchmark executables that count or fail allocations.
//
// Include in exactly one source file of an executable, and define there the
// hook lumenfoldAllocate declared below, which every form of operator new and
// operator new[] calls (alignment 0 for the forms without one; nothrow true
// for the forms that answer null instead of throwing). The hook allocates with
// plainAllocate, or fails; every operator delete frees with std::free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace LumenfoldTest {

// malloc, or posix_memalign for an alignment beyond malloc's; throws
// std::bad_alloc on failure unless nothrow.
inline void* plainAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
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

}  // namespace LumenfoldTest

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow);

void* operator new(std::size_t size) {
    return lumenfoldAllocate(size, 0, false);
}
void* operator new[](std::size_t size) {
    return lumenfoldAllocate(size, 0, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return lumenfoldAllocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return lumenfoldAllocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return lumenfoldAllocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return lumenfoldAllocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return lumenfoldAllocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return lumenfoldAllocate(size, static_cast<std::size_t>(alignment), true);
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
