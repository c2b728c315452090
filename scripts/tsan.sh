#!/usr/bin/env bash
# Runs the tests of the loggers that start threads (the pipeline) under
# ThreadSanitizer: a clang++ build in build-tsan/ of those test programs only
# (the shared libraries are not built there), each run whole. A reported race
# stops the program with a failure (halt_on_error).
#   scripts/tsan.sh [test program arguments, e.g. --gtest_filter=*Producers*]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

dir=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
    -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=OFF -DLUMENFOLD_BUILD_PSEUDONYM=OFF \
    ${CI:+-DLUMENFOLD_WERROR=ON} >/dev/null
cmake --build "$dir" --target lumenfold_pipeline_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
"$dir/tests/pipeline/lumenfold_pipeline_tests" "$@"
