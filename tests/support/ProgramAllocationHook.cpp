// The start hook of a program built for the allocation-failure tests (the
// sample host, lumenfold-store, compiled with LUMENFOLD_PROGRAM_START_HOOK):
// with LUMENFOLD_FAIL_ALLOCATIONS_FROM=N in the environment, the Nth
// allocation of operator new after main starts fails, and every later one.
// Linked with the project's allocation injector, which replaces the global
// operator new for the whole process, the shared libraries included.
#include <cstdlib>

#include "robustness/AllocInjector.h"

void lumenfoldProgramStarts() {
    const char* from = std::getenv("LUMENFOLD_FAIL_ALLOCATIONS_FROM");
    if (from != nullptr && *from != '\0') {
        LumenfoldRobust::Alloc::arm(std::atol(from), LumenfoldRobust::Alloc::Mode::FromNOn);
    }
}
