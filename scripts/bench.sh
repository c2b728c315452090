#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them.
#   scripts/bench.sh            the documented run: every benchmark with
#                               repetitions, interleaved at random (the suite,
#                               then the program linked against the shared
#                               libraries), then the memory program over one
#                               million echoes; prints the tables of ratios and
#                               the memory figures last
#   scripts/bench.sh --smoke    builds and runs every benchmark once, briefly,
#                               and the memory program over a few thousand
#                               echoes; then the test of the programs' failure
#                               handling (a read-only folder, a full disk, two
#                               runs in one folder); fails only when something
#                               does not build or run or that test fails, never
#                               on a timing
# Extra arguments after the mode go to the benchmark program
# (for example --benchmark_filter=echo).
# Every program writes its files into a private folder of its run, made in
# the working folder (build-bench/bench) or, when that cannot be written,
# under TMPDIR, and removed at the end; the benchmark programs exit with 0, 1
# when a benchmark failed (listed as FAILED) and 2 when no folder can be made.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi

lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}" libbenchmark-dev rapidjson-dev curl \
    nlohmann-json3-dev

dir=build-bench
args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMENFOLD_BUILD_BENCHMARKS=ON
    -DLUMENFOLD_BUILD_TESTS=OFF -DLUMENFOLD_BUILD_EXAMPLES=OFF)
[ -n "${CI:-}" ] && args+=(-DLUMENFOLD_WERROR=ON)
cmake -S . -B "$dir" "${args[@]}" >/dev/null
targets=(lumenfold_bench lumenfold_bench_memory lumenfold_bench_host)
# The event store's memory program, when the build has the store.
store_memory=0
if grep -q '^LUMENFOLD_BUILD_STORE:BOOL=ON' "$dir/CMakeCache.txt"; then
    targets+=(lumenfold_bench_store_memory)
    store_memory=1
fi
# The uploader's program, when the build has the uploader.
upload_bench=0
if grep -q '^LUMENFOLD_BUILD_UPLOAD:BOOL=ON' "$dir/CMakeCache.txt"; then
    targets+=(lumenfold_bench_upload)
    upload_bench=1
fi
# The background logger's program, when the build has the store and the pipeline.
pipeline_bench=0
if grep -q '^LUMENFOLD_BUILD_PIPELINE:BOOL=ON' "$dir/CMakeCache.txt" && [ $store_memory -eq 1 ]; then
    targets+=(lumenfold_bench_pipeline)
    pipeline_bench=1
fi
cmake --build "$dir" --target "${targets[@]}"

echo "nproc: $(nproc); CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
cd "$dir/bench"

# The memory program exits with 1 when a goal is not met and with anything
# else when it could not run; only the latter stops the script.
memory_status=0
if [ $smoke -eq 1 ]; then
    ./lumenfold_bench_memory 5000 || memory_status=$?
    [ $memory_status -le 1 ] || exit $memory_status
    if [ $store_memory -eq 1 ]; then
        ./lumenfold_bench_store_memory 5000 || memory_status=$?
        [ $memory_status -le 1 ] || exit $memory_status
    fi
    if [ $pipeline_bench -eq 1 ]; then
        for mode in latency throughput memory; do
            ./lumenfold_bench_pipeline $mode 3000 || memory_status=$?
            [ $memory_status -le 1 ] || exit $memory_status
        done
    fi
    ./lumenfold_bench --benchmark_min_time=0.001 "$@"
    ./lumenfold_bench_host --benchmark_min_time=0.001 "$@"
    [ $upload_bench -eq 0 ] || ./lumenfold_bench_upload --smoke
    echo "(smoke run: every benchmark ran once, briefly; the figures above are not judged)"
    ../../tests/bench/failure_handling_test.sh . ../failure-handling-test
    exit 0
fi

memory=$(./lumenfold_bench_memory 1000000) || memory_status=$?
[ $memory_status -le 1 ] || { echo "$memory"; exit $memory_status; }
status=0
./lumenfold_bench --benchmark_repetitions=15 --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true "$@" || status=$?
# The figures of the library as a host links it (the shared libraries).
echo
./lumenfold_bench_host --benchmark_repetitions=15 --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true "$@" || status=$?
if [ $upload_bench -eq 1 ]; then
    echo
    echo "The uploader (median of five runs)"
    ./lumenfold_bench_upload || status=$?
fi
echo
echo "Memory (one process)"
echo "$memory"
exit $status
