// The start hook of a program built for the allocation-failure tests (the
// sample host, lumenfold-store, compiled with LUMENFOLD_PROGRAM_START_HOOK),
// driven by the environment:
//   LUMENFOLD_FAIL_ALLOCATIONS_FROM=N      the Nth allocation of operator new
//                                          after main starts fails, and every
//                                          later one;
//   LUMENFOLD_FAIL_SQLITE_ALLOCATION_AT=N  (built with LUMENFOLD_HOOK_SQLITE)
//                                          SQLite's Nth allocation fails, only
//                                          that one.
// At exit, "allocation-hook: failed" on standard error says that a failure
// was injected, so that a test knows when N has passed every allocation.
// Linked with the project's allocation injector, which replaces the global
// operator new for the whole process, the shared libraries included.
#include <cstdio>
#include <cstdlib>

#include "robustness/AllocInjector.h"

#ifdef LUMENFOLD_HOOK_SQLITE
#include <sqlite3.h>
#endif

namespace {

#ifdef LUMENFOLD_HOOK_SQLITE
sqlite3_mem_methods gSqliteDefault;
long gSqliteFailAt = 0;
long gSqliteSeen = 0;
bool gSqliteFired = false;

bool sqliteShouldFail() {
    if (++gSqliteSeen == gSqliteFailAt) {
        gSqliteFired = true;
        return true;
    }
    return false;
}
void* failingMalloc(int size) {
    return sqliteShouldFail() ? nullptr : gSqliteDefault.xMalloc(size);
}
void* failingRealloc(void* p, int size) {
    return sqliteShouldFail() ? nullptr : gSqliteDefault.xRealloc(p, size);
}
#endif

bool fired() {
#ifdef LUMENFOLD_HOOK_SQLITE
    if (gSqliteFired) {
        return true;
    }
#endif
    return LumenfoldRobust::Alloc::fired();
}

extern "C" void reportInjection() {
    LumenfoldRobust::Alloc::disarm();
    if (fired()) {
        std::fputs("allocation-hook: failed\n", stderr);
    }
}

}  // namespace

void lumenfoldProgramStarts() {
    std::atexit(reportInjection);
#ifdef LUMENFOLD_HOOK_SQLITE
    const char* at = std::getenv("LUMENFOLD_FAIL_SQLITE_ALLOCATION_AT");
    if (at != nullptr && *at != '\0') {
        // Before SQLite starts: its allocator cannot be replaced afterwards.
        sqlite3_config(SQLITE_CONFIG_GETMALLOC, &gSqliteDefault);
        static sqlite3_mem_methods failing = gSqliteDefault;
        failing.xMalloc = failingMalloc;
        failing.xRealloc = failingRealloc;
        sqlite3_config(SQLITE_CONFIG_MALLOC, &failing);
        gSqliteFailAt = std::atol(at);
    }
#endif
    const char* from = std::getenv("LUMENFOLD_FAIL_ALLOCATIONS_FROM");
    if (from != nullptr && *from != '\0') {
        LumenfoldRobust::Alloc::arm(std::atol(from), LumenfoldRobust::Alloc::Mode::FromNOn);
    }
}
