#!/usr/bin/env bash
# The sample host with --store killed with SIGKILL during a long synthetic
# run: the store keeps every event but at most the last commit window (the
# store's defaults: a commit every 1,000 events or every second, whichever
# comes first). The events handed to the store before the kill are bounded
# from below by the echo in the log file, which the library writes before it
# hands an event on: with N complete echoes, at least N - 1 events were
# handed on. What the store committed is its pending rows plus the rows its
# size bound dropped (its ids run on without gaps). A few rounds, the wait
# before each kill drawn from a seed that is printed; only counts are judged.
#   sample_host_kill_test.sh SAMPLE_HOST STORE_TOOL WORK [SEED]
set -euo pipefail
host=$(realpath "$1") tool=$(realpath "$2") work=$3
seed=${4:-${LUMENFOLD_TEST_SEED:-$(date +%s)}}
window=1000 # the store's commitEveryEvents
rounds=3
least=2500 # complete echoes before a kill: more than a window handed on

fail() {
    echo "FAIL (seed $seed): $*" >&2
    exit 1
}
command -v jq >/dev/null || fail "jq is needed (scripts/test.sh installs it)"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "seed $seed"
RANDOM=$seed
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true' EXIT

stat_json() { "$tool" stats "$1" --json; }
echoed() { grep -c '^}$' "$1" 2>/dev/null || echo 0; }

for round in $(seq 1 "$rounds"); do
    rm -f s.db s.db-wal s.db-shm s.log
    "$host" --synthetic=1000000000 --store=s.db --log-file=s.log >host.out 2>host.err &
    pid=$!
    # About 2 s (1.5 to 2.5), then on until more than a window was echoed,
    # so that a store that commits only at its end cannot pass.
    tenths=$((15 + RANDOM % 11))
    sleep "$((tenths / 10)).$((tenths % 10))"
    for _ in $(seq 1 600); do
        [ "$(echoed s.log)" -ge $least ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    # What a reader sees committed while the host runs stays committed.
    seen=$(stat_json s.db | jq '.pending_rows + .dropped_rows')
    kill -KILL "$pid"
    status=0
    wait "$pid" || status=$?
    pid=
    [ $status -eq 137 ] || { cat host.err >&2; fail "round $round: the host ended with $status before the kill"; }
    handed=$(($(echoed s.log) - 1))
    [ "$handed" -ge $least ] || fail "round $round: only $handed events handed on before the kill"
    stats=$(stat_json s.db) || fail "round $round: stats on the killed store failed"
    rows=$(jq '.pending_rows + .dropped_rows' <<<"$stats")
    newest=$(jq '.newest_id // 0' <<<"$stats")
    echo "round $round: $handed events handed on (at least), $rows committed, $seen seen by a reader before the kill"
    [ "$rows" -gt 0 ] || fail "round $round: the store holds nothing"
    [ "$rows" -ge $((handed - window)) ] ||
        fail "round $round: $rows rows committed of at least $handed handed on: more than a window lost"
    [ "$rows" -ge "$seen" ] || fail "round $round: $seen rows were seen committed, $rows are left"
    [ "$newest" -eq "$rows" ] || fail "round $round: ids up to $newest, $rows rows held or dropped"
    "$tool" check s.db >check.out 2>&1 || { cat check.out >&2; fail "round $round: check on the killed store"; }
done
rm -f s.db s.db-wal s.db-shm s.log
echo "ok"
