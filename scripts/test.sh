#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh              g++ build in build/
#   scripts/test.sh --sanitize   clang++ build with AddressSanitizer and
#                                UndefinedBehaviorSanitizer in build-sanitize/
# Warnings are errors when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

sanitize=0
[ "${1:-}" = "--sanitize" ] && sanitize=1

packages=("${LUMENFOLD_BUILD_PACKAGES[@]}")
[ $sanitize -eq 1 ] && packages+=(clang libclang-rt-14-dev)
lumenfold_require_packages "${packages[@]}"
# The schema validator too: schema.records runs wherever this script can
# install it, and is skipped (saying why) only where it cannot.
if ! lumenfold_require_packages "${LUMENFOLD_SCHEMA_PACKAGES[@]}"; then
    echo "warning: schema.records will be skipped: ${LUMENFOLD_SCHEMA_PACKAGES[*]} could not be installed" >&2
fi

args=(-G Ninja -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON)
[ -n "${CI:-}" ] && args+=(-DLUMENFOLD_WERROR=ON)
if [ $sanitize -eq 1 ]; then
    dir=build-sanitize
    args+=(-DCMAKE_CXX_COMPILER=clang++ -DLUMENFOLD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
else
    dir=build
fi

cmake -S . -B "$dir" "${args[@]}"
cmake --build "$dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
