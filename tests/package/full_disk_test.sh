#!/usr/bin/env bash
# The sample host on a real full disk: a run that fills the disk must leave
# the events file with whole lines only, and a later run on the same file must
# add every one of its events as whole lines. Two ways to fill it: a small
# tmpfs mounted for the test (as root; skipped with a message where mounting
# is impossible) and a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored).
#   full_disk_test.sh SAMPLE_HOST WORK_DIR
set -euo pipefail
host=$1 work=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v jq >/dev/null || fail "jq is needed (scripts/test.sh installs it)"

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Five actions whose identities tell the second run's events apart.
for i in 1 2 3 4 5; do
    echo "{\"origin_server\": \"o\", \"context_identity\": \"second-$i\", \"status\": \"s\", \"context_call\": \"c\", \"source_service\": \"v\", \"api_category\": \"a\"}"
done >second.jsonl

# Every line of FILE is one JSON object and the file ends with a line feed.
check_whole_lines() {
    [ ! -s "$1" ] || [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] ||
        fail "$2: $1 ends in part of a line"
    jq -e -R -s 'split("\n") | .[:-1] | all(fromjson? | type == "object")' "$1" >/dev/null ||
        fail "$2: a line of $1 is not one JSON object"
}

# CASE_NAME EVENTS_FILE FILL_COMMAND...: the first run fills the disk through
# FILL_COMMAND (which runs the host with the arguments it is given); the second
# run, with room again, records second.jsonl into the same file.
full_disk_case() {
    local name=$1 events=$2
    shift 2
    local status=0
    "$@" --no-echo --synthetic 5000 -l "$name-first.log" -o "$events" \
        >"$name-first.txt" 2>"$name-first-errors.txt" || status=$?
    [ $status -eq 2 ] || fail "$name: the run that fills the disk: status $status"
    grep -qE 'cannot write .*(No space left on device|File too large)' "$name-first-errors.txt" ||
        fail "$name: no write error: $(cat "$name-first-errors.txt")"
    check_whole_lines "$events" "$name, after the failed run"
    local kept recorded
    kept=$(wc -l <"$events")
    recorded=$(sed -n 's/.*: \([0-9]*\) events recorded.*/\1/p' "$name-first.txt")
    [ "$kept" -gt 0 ] && [ "$kept" -eq "$recorded" ] ||
        fail "$name: $kept whole lines in the file, the summary says $recorded recorded"
    grep -q "of [0-9]* events did not reach" "$name-first-errors.txt" ||
        fail "$name: the lost events were not counted: $(cat "$name-first-errors.txt")"
    echo "$name: the full disk kept $kept whole lines ($(wc -c <"$events") bytes)" \
        "of $(sed -n 's/.* of \([0-9]*\) events did not reach.*/\1/p' "$name-first-errors.txt") events"

    "${SECOND_RUN[@]}" -l "$name-second.log" -o "$events" second.jsonl >/dev/null \
        2>"$name-second-errors.txt" || fail "$name: the second run: $(cat "$name-second-errors.txt")"
    check_whole_lines "$events" "$name, after the second run"
    [ "$(wc -l <"$events")" -eq $((kept + 5)) ] || fail "$name: the second run's lines are not all there"
    jq -e -s '[.[] | .fields.context_identity | select(startswith("second-"))]
              == ["second-1", "second-2", "second-3", "second-4", "second-5"]' "$events" >/dev/null ||
        fail "$name: an event of the second run is missing"
}

SECOND_RUN=("$host")

# A file-size limit of 64 KiB: writes past it fail with EFBIG.
limited_host() {
    (
        trap '' XFSZ
        ulimit -f 64
        exec "$host" "$@"
    )
}
full_disk_case fsize "$work/fsize.jsonl" limited_host

# The same with --store: the summary counts only the events the store
# committed, and names the ones it took and lost again (a failed commit rolls
# back its transaction), with and without a flush after every event.
# store_full_disk_case NAME STORE_FILE FILL_COMMAND...
store_full_disk_case() {
    local name=$1 db=$2
    shift 2
    local each status recorded rows lost failed
    for each in "" --flush-each; do
        rm -f "$db" "$db-wal" "$db-shm" "$db-journal"
        status=0
        # shellcheck disable=SC2086
        "$@" --no-echo $each --synthetic 20000 -l "$name-store.log" --store "$db" \
            >"$name-store.txt" 2>"$name-store-errors.txt" || status=$?
        [ $status -eq 2 ] || fail "$name store $each: status $status: $(cat "$name-store-errors.txt")"
        recorded=$(sed -n 's/.*: \([0-9]*\) events recorded.*/\1/p' "$name-store.txt")
        rows=$(sqlite3 "$db" 'SELECT count(*) FROM events') || fail "$name store $each: unreadable"
        [ "$recorded" = "$rows" ] ||
            fail "$name store $each: the summary says $recorded recorded, the store holds $rows rows"
        lost=$(sed -n 's/.*the store lost \([0-9]*\) event.*/\1/p' "$name-store-errors.txt")
        failed=$(sed -n 's/.* \([0-9]*\) of [0-9]* events did not reach.*/\1/p' "$name-store-errors.txt")
        # Every event not recorded is the one refused or one of those lost.
        [ "${failed:-0}" -le $((${lost:-0} + 1)) ] ||
            fail "$name store $each: $failed events not recorded, $lost named lost: $(cat "$name-store-errors.txt")"
        echo "$name store $each: $rows rows committed and counted, ${lost:-0} lost and named"
    done
}
command -v sqlite3 >/dev/null || fail "sqlite3 is needed (scripts/test.sh installs it)"
store_full_disk_case fsize "$work/fsize.db" limited_host

# A 64 KiB tmpfs, a quarter of it taken by a filler that the second run frees.
mnt=$work/tmpfs
mkdir -p "$mnt"
if [ "$(id -u)" -ne 0 ] || ! mount -t tmpfs -o size=64k lumenfold-full-disk "$mnt" 2>mount-errors.txt; then
    echo "tmpfs: skipped, a tmpfs cannot be mounted here: $(cat mount-errors.txt 2>/dev/null)"
else
    trap 'umount "$mnt"' EXIT
    head -c 16384 /dev/zero >"$mnt/filler"
    free_and_run() {
        rm -f "$mnt/filler"
        "$host" "$@"
    }
    SECOND_RUN=(free_and_run)
    full_disk_case tmpfs "$mnt/events.jsonl" "$host"
    rm -f "$mnt/events.jsonl"
    store_full_disk_case tmpfs "$mnt/events.db" "$host"
fi
echo "full disk test passed"
