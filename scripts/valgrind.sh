#!/usr/bin/env bash
# Runs the whole test suite under valgrind memcheck: a g++ Debug build in
# build-valgrind/, every test that ctest knows run through valgrind by
# `ctest -T memcheck`. Any memcheck error or definite/indirect leak fails the
# test it happened in (valgrind exits with 86 then), and so the script.
#   scripts/valgrind.sh [ctest arguments, e.g. -R HostileText]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}" valgrind jq nlohmann-json3-dev

dir=build-valgrind
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON ${CI:+-DLUMENFOLD_WERROR=ON} >/dev/null
cmake --build "$dir"

# One known false report, suppressed by name: glibc's AVX2 wmemcmp
# (__wmemcmp_avx2_movbe, reached through std::wstring::compare) loads 32 bytes
# at a time and may read past the end of a short heap block inside the same
# page, which the hardware allows and the routine masks off. Memcheck 3.19
# does not replace wmemcmp with a checked version, as it does memcmp, so it
# reports every such load. Only the vectorised routine itself is matched as
# the innermost frame; a bad read anywhere else is still reported.
# And one leak by design: the package test that unloads the library while it
# is initialised shows that unloading destroys nothing, so the state it leaves
# is lost on purpose. Only leaks allocated below that test's function match.
supp=$dir/lumenfold-valgrind.supp
cat >"$supp" <<'SUPP'
{
   glibc-vectorised-wmemcmp-reads-a-whole-vector
   Memcheck:Addr32
   fun:__wmemcmp_avx2_movbe
}
{
   glibc-vectorised-wmemcmp-reads-a-whole-vector-16
   Memcheck:Addr16
   fun:__wmemcmp_avx2_movbe
}
{
   glibc-vectorised-wmemcmp-uses-the-whole-vector
   Memcheck:Cond
   fun:__wmemcmp_avx2_movbe
}
{
   the-state-left-at-unload-is-neither-flushed-nor-destroyed
   Memcheck:Leak
   match-leak-kinds: definite,indirect
   ...
   fun:*unloadInitialised*
}
SUPP

# Settings, and why:
#   --error-exitcode=86        a memcheck error fails the test (86 tells it
#                              apart from the test's own failures)
#   --leak-check=full, --errors-for-leak-kinds=definite,indirect
#                              a leak is an error too; "possibly lost" and
#                              "still reachable" are not (the host log file
#                              that open() creates lives until exit)
#   --track-origins=yes        uninitialised values name where they came from
#   --soname-synonyms=somalloc=nouserintercepts
#                              some test executables replace the global
#                              operator new (the allocation-failure loops, the
#                              core tests' failing allocations). Memcheck would
#                              swap a replacement in the main executable for its
#                              own, and no failure would be injected any more;
#                              with this it replaces only the C and C++
#                              runtimes' allocation functions, the tests'
#                              replacements stay in force, and memcheck checks
#                              the malloc and free that they call.
options="--error-exitcode=86 --leak-check=full --errors-for-leak-kinds=definite,indirect"
options+=" --show-leak-kinds=definite,indirect --track-origins=yes --num-callers=30"
options+=" --soname-synonyms=somalloc=nouserintercepts --suppressions=$PWD/$supp"

# Left out under memcheck, with the reason: each repeats one path thousands of
# times and runs for 2 to 10 minutes here (the whole rest of the suite takes
# about as long), while the plain and the sanitizer builds (AddressSanitizer,
# LeakSanitizer, UndefinedBehaviorSanitizer) run every one of them in full:
#   StoreAllocation.*   SQLite's allocation failed at each of its points in turn
#   ParentAndItsChild   thousands of messages of a parent and a forked child
#   RandomTrees         thousands of random trees printed twice
#   LongLineIsWholeOrAbsent, StaysBoundedWhileADrainer
#                       an allocation-failure loop over a 1 MiB line; 240
#                       batches through a write-ahead log
# LUMENFOLD_VALGRIND_ALL=1 runs them too.
exclude='StoreAllocation\.|ParentAndItsChildNeverInterleave|RandomTreesPrintAsBoostPrintsThem'
exclude+='|LongLineIsWholeOrAbsent|StaysBoundedWhileADrainerEmptiesTheStoreBetweenBatches'
filter=(-E "$exclude")
[ -n "${LUMENFOLD_VALGRIND_ALL:-}" ] && filter=()

# Each test of the suite is its own process under valgrind; they run in
# parallel since memcheck runs each one several times slower.
ctest --test-dir "$dir" -T memcheck -j "$(nproc)" --output-on-failure \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckCommandOptions="$options" "${filter[@]}" "$@"
