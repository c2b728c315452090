#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++ with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; the library's objects are instrumented too) in
# build-fuzz/ and runs them.
#   scripts/fuzz.sh --ci           replay the checked-in corpora, then fuzz every
#                                  target for FUZZ_SECONDS (default 40) seconds,
#                                  all at once, one process each
#   scripts/fuzz.sh --long [SECS]  fuzz each target for SECS (default 1800)
#                                  seconds, in parallel jobs, growing a working
#                                  corpus in build-fuzz/corpus/<target>/
#   scripts/fuzz.sh --build        build only
# Every run writes its findings into build-fuzz/findings/<target>/
# (-artifact_prefix), never into the source tree. A finding stops the run with
# a non-zero exit code and leaves the input there as crash-*, leak-*,
# timeout-* or oom-*. Reproduce it with the same prefix, so that the rerun's
# own artifact lands beside it:
#   build-fuzz/fuzz/<target> -artifact_prefix=build-fuzz/findings/<target>/ FILE
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

mode=${1:---ci}
case "$mode" in
    --ci | --long | --build) ;;
    *) echo "usage: scripts/fuzz.sh [--ci | --long [SECONDS] | --build]" >&2; exit 2 ;;
esac

lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev nlohmann-json3-dev

dir=build-fuzz
# -fsanitize=fuzzer-no-link gives the library's code the coverage
# instrumentation that guides the fuzzer; the targets link libFuzzer itself.
cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
    -DLUMENFOLD_SANITIZE=ON -DLUMENFOLD_BUILD_FUZZERS=ON \
    -DLUMENFOLD_BUILD_TESTS=OFF -DLUMENFOLD_BUILD_EXAMPLES=OFF \
    ${CI:+-DLUMENFOLD_WERROR=ON} >/dev/null
cmake --build "$dir" --target fuzz_json_target fuzz_digest fuzz_session fuzz_json_lines
[ "$mode" = --build ] && exit 0

targets=(fuzz_json_target fuzz_digest fuzz_session fuzz_json_lines)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Inputs up to 4 KiB: a record of hundreds of writes, a session of dozens of
# submissions, a JSON line of hundreds of keys. -rss_limit_mb stays at libFuzzer's 2 GiB; -timeout flags any
# single input that runs for more than 10 seconds.
common=(-max_len=4096 -timeout=10 -print_final_stats=1)

# --ci: each target's bounded run goes on in the background beside the
# others (one process each), with its output in build-fuzz/logs/; the replays
# run first, in turn.
pids=()
for target in "${targets[@]}"; do
    seeds=fuzz/corpus/$target
    work=$dir/corpus/$target
    findings=$dir/findings/$target
    mkdir -p "$work" "$findings" "$dir/logs"
    bin=$dir/fuzz/$target
    if [ "$mode" = --ci ]; then
        seconds=${FUZZ_SECONDS:-40}
        echo "== $target: replaying $(ls "$seeds" | wc -l) seeds" >&2
        "$bin" "${common[@]}" -runs=0 -artifact_prefix="$findings/" "$seeds"
        echo "== $target: fuzzing for ${seconds}s (log: $dir/logs/$target.log)" >&2
        "$bin" "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$findings/" \
            "$work" "$seeds" >"$dir/logs/$target.log" 2>&1 &
        pids+=($!)
    else
        seconds=${2:-1800}
        jobs=$(( $(nproc) > 2 ? $(nproc) / 3 : 1 ))
        echo "== $target: fuzzing for ${seconds}s in $jobs jobs" >&2
        "$bin" "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$findings/" \
            -fork="$jobs" "$work" "$seeds"
    fi
done

failed=0
for i in "${!pids[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "== $target: $(grep -E '^stat::number_of_executed_units' "$dir/logs/$target.log" |
            awk '{print $2}') executions, no finding" >&2
    else
        failed=1
        echo "== $target: FAILED; the end of its log:" >&2
        tail -n 60 "$dir/logs/$target.log" >&2
    fi
done
exit $failed
