#!/usr/bin/env bash
# The benchmark programs under hostile folders: a read-only working folder, no
# folder to be had at all, a full disk, and two runs at once in one folder.
# Every case checks the exit status (0 ran, 1 a benchmark failed and is listed
# as FAILED, 2 refused to run; never a crash), that the error is reported, and
# that no file is left outside the run's own folder (listings of / and of the
# working folder's parent before and after).
#   failure_handling_test.sh BENCH_BUILD_DIR WORK_DIR
set -euo pipefail
bin=$(cd "$1" && pwd) work=$2
fast=(--benchmark_min_time=0.001)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/logs"
work=$(cd "$work" && pwd) logs=$work/logs
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
    chmod -R u+w "$work" 2>/dev/null || true
}
trap cleanup EXIT
root=0
[ "$(id -u)" -eq 0 ] && root=1

# A folder that cannot be written: a read-only tmpfs as root (root writes
# through permission bits), the permission bits otherwise.
readonly_dir() {
    mkdir -p "$1"
    if [ $root -eq 1 ]; then
        mount -t tmpfs -o ro,size=64k lumenfold-bench-ro "$1"
        mounts+=("$1")
    else
        chmod 555 "$1"
    fi
}

listing() { ls -A / "$work"; }

# NAME EXPECTED_STATUS DIR COMMAND...: runs COMMAND in DIR (its output in
# NAME.out and NAME.err) and checks its status and that / and the work folder
# hold what they held before.
run_case() {
    local name=$1 expected=$2 dir=$3
    shift 3
    local before status=0
    before=$(listing)
    (cd "$dir" && exec "$@") >"$logs/$name.out" 2>"$logs/$name.err" || status=$?
    [ $status -eq "$expected" ] ||
        fail "$name: exit status $status, expected $expected: $(tail -n 5 "$logs/$name.err")"
    [ "$(listing)" = "$before" ] ||
        fail "$name: files outside the run's folder: $(diff <(echo "$before") <(listing) || true)"
}

# A read-only working folder with a writable TMPDIR: the run's files go under
# TMPDIR (the export's store among them) and are gone at the end.
readonly_dir "$work/ro"
mkdir -p "$work/tmp"
run_case readonly-tmpdir 0 "$work/ro" env TMPDIR="$work/tmp" \
    "$bin/lumenfold_bench" --benchmark_filter='^(store/export-floor/real_time|logfile/disk)$' "${fast[@]}"
grep -q "files are in $work/tmp/lumenfold_bench-" "$logs/readonly-tmpdir.err" ||
    fail "readonly-tmpdir: the run's folder is not named: $(cat "$logs/readonly-tmpdir.err")"
[ -z "$(ls -A "$work/tmp")" ] || fail "readonly-tmpdir: left in TMPDIR: $(ls -A "$work/tmp")"
grep -q '^store/export-floor' "$logs/readonly-tmpdir.out" || fail "readonly-tmpdir: the export did not run"

# No folder to be had: each program refuses to run, names why, writes nothing.
readonly_dir "$work/ro-tmp"
for program in lumenfold_bench lumenfold_bench_host lumenfold_bench_store_memory lumenfold_bench_pipeline; do
    [ -x "$bin/$program" ] || continue
    for tmpdir in unset empty "$work/ro-tmp" "$work/missing"; do
        case $tmpdir in
            unset) env=(env -u TMPDIR) ;;
            empty) env=(env TMPDIR=) ;;
            *) env=(env TMPDIR="$tmpdir") ;;
        esac
        name="refused-$program-$(basename "$tmpdir")"
        run_case "$name" 2 "$work/ro" "${env[@]}" "$bin/$program" "${fast[@]}"
        grep -q "refusing to run: no folder for the run's files" "$logs/$name.err" ||
            fail "$name: no reason given: $(cat "$logs/$name.err")"
    done
done

# Two runs at once in one folder, beside a file of another run's name: each
# writes only into its own folder.
mkdir -p "$work/shared"
echo "another run's log" >"$work/shared/lumenfold-bench.log"
(cd "$work/shared" && exec "$bin/lumenfold_bench" --benchmark_filter='^logfile/disk$' \
    --benchmark_min_time=0.2 >"$logs/twice-1.out" 2>&1) &
first=$!
run_case twice-2 0 "$work/shared" "$bin/lumenfold_bench_host" \
    --benchmark_filter='^host/logfile/growing$' --benchmark_min_time=0.2
run_case twice-3 0 "$work/shared" "$bin/lumenfold_bench" --benchmark_filter='^logfile/disk$' \
    --benchmark_min_time=0.2
wait $first || fail "twice-1: exit status $?: $(tail -n 5 "$logs/twice-1.out")"
[ "$(cat "$work/shared/lumenfold-bench.log")" = "another run's log" ] ||
    fail "twice: another run's log file was written"
[ "$(ls -A "$work/shared")" = "lumenfold-bench.log" ] || fail "twice: left behind: $(ls -A "$work/shared")"

# A full disk (a 256 KiB tmpfs as the working folder): every store benchmark
# fails with the store's error, listed as FAILED, over repetitions too; the
# log file's check fails the same way; the store's memory program says why
# and exits with 2.
if [ $root -ne 1 ]; then
    echo "full disk: skipped, mounting a tmpfs needs root"
else
    mkdir -p "$work/full"
    mount -t tmpfs -o size=256k lumenfold-bench-full "$work/full"
    mounts+=("$work/full")
    if [ -n "$(find "$bin" -maxdepth 1 -name lumenfold_bench_store_memory)" ]; then
        run_case full-store 1 "$work/full" env -u TMPDIR "$bin/lumenfold_bench" \
            --benchmark_filter='^store/(logEvent|flush/real_time|export/real_time)$' --benchmark_repetitions=2 "${fast[@]}"
        for benchmark in store/logEvent store/flush store/export; do
            grep -q "^FAILED $benchmark: .*disk is full" "$logs/full-store.out" ||
                fail "full-store: $benchmark not reported: $(grep FAILED "$logs/full-store.out")"
        done
        run_case full-store-memory 2 "$work/full" env -u TMPDIR \
            "$bin/lumenfold_bench_store_memory" 5000
        grep -q "disk is full" "$logs/full-store-memory.err" ||
            fail "full-store-memory: no error: $(cat "$logs/full-store-memory.err")"
    fi
    run_case full-host 1 "$work/full" env -u TMPDIR "$bin/lumenfold_bench_host" \
        --benchmark_filter='^host/logfile/growing$' --benchmark_repetitions=3 "${fast[@]}"
    grep -q "^FAILED host/logfile/growing: the log file does not hold every message" \
        "$logs/full-host.out" || fail "full-host: not reported: $(cat "$logs/full-host.out")"
    [ -z "$(ls -A "$work/full")" ] || fail "full disk: left behind: $(ls -A "$work/full")"
fi
echo "benchmark failure handling test passed"
