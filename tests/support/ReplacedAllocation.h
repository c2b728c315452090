// Replaces the whole family of global allocation functions with one hook, for
// the test and benchmark executables that count or fail allocations.
//
// Include in exactly one source file of an executable, and define there the
// hook lumenfoldAllocate declared below, which every form of operator new and
// operator new[] calls (alignment 0 for the forms without one; nothrow true
// for the forms that answer null instead of throwing). The hook allocates with
// plainAllocate, or fails; every operator delete frees with plainRelease.
//
// An executable that also counts what is freed defines
// LUMENFOLD_ALLOCATION_RELEASE_HOOK before the include, and defines the hook
// lumenfoldRelease, which every operator delete then calls with the pointer
// (null included) before freeing it.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

void* lumenfoldAllocate(std::size_t size, std::size_t alignment, bool nothrow);
#ifdef LUMENFOLD_ALLOCATION_RELEASE_HOOK
void lumenfoldRelease(void* p) noexcept;
#endif

namespace LumenfoldTest {

// malloc, or posix_memalign for an alignment beyond malloc's; throws
// std::bad_alloc on failure unless nothrow. On Windows, where a block must be
// freed by the function of the allocator that made it, an alignment beyond
// malloc's is refused (no code of the project asks for one): every block is
// malloc's, and so is what the C++ runtime of another module frees.
inline void* plainAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (size == 0) {
        size = 1;
    }
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
#if !defined(_WIN32)
    } else if (posix_memalign(&p, alignment, size) != 0) {
        p = nullptr;
#endif
    }
    if (p == nullptr && !nothrow) {
        throw std::bad_alloc();
    }
    return p;
}

// The bytes the block at p holds, which its release gives back.
inline std::size_t usableSize(void* p) noexcept {
#if defined(_WIN32)
    return _msize(p);
#else
    return malloc_usable_size(p);
#endif
}

// std::free, after the release hook when there is one.
inline void plainRelease(void* p) noexcept {
#ifdef LUMENFOLD_ALLOCATION_RELEASE_HOOK
    lumenfoldRelease(p);
#endif
    std::free(p);
}

}  // namespace LumenfoldTest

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
    LumenfoldTest::plainRelease(p);
}
void operator delete[](void* p) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete(void* p, std::size_t) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    LumenfoldTest::plainRelease(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    LumenfoldTest::plainRelease(p);
}
