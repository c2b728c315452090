#!/usr/bin/env bash
# The sample host when memory runs out for good: every allocation from the
# Nth on fails, for N = 1, 2, ... until a run completes. Each run must end
# with status 2 and "out of memory" (never std::terminate or a signal), with
# every event recorded before the failure written out as whole lines and the
# summary counting exactly those; JSON Lines output and --store both.
#   sample_host_alloc_test.sh PROBE INPUT WORK_DIR
# INPUT is the example input; its first three lines are recorded.
# PROBE is the sample host built with the allocation-failure start hook.
set -euo pipefail
probe=$1 input=$2 work=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Three lines of the input, the kinds it holds: an action, a key-value event
# (with a number), an action with a session.
head -n 3 "$input" >input.jsonl
input=$work/input.jsonl
lines=3

# The whole text of a file, without a process of its own (the loop runs
# about 1500 times).
slurp() {
    local -n into=$1
    into=
    [ ! -e "$2" ] || IFS= read -r -d '' into <"$2" || true
}

# MODE (jsonl or store): runs until N passes every allocation of a run.
fail_from_every_point() {
    local mode=$1 n status events stopped recorded text out err
    # A later failure point gets as far as an earlier one: it keeps as many
    # events (the line being recorded aside), and once a run reached its
    # summary, every later one does.
    local most=0 summarised=0
    local -a target=(-o events.jsonl)
    [ "$mode" = store ] && target=(--store events.db)
    for ((n = 1; ; ++n)); do
        rm -f events.* host.log
        status=0
        LUMENFOLD_FAIL_ALLOCATIONS_FROM=$n "$probe" -l host.log "${target[@]}" "$input" \
            >out.txt 2>err.txt || status=$?
        if [ "$mode" = store ]; then
            events=0
            # A store whose creation failed part way may have no table yet.
            [ ! -s events.db ] || events=$(sqlite3 events.db 'SELECT count(*) FROM events' 2>/dev/null) ||
                events=0
        else
            slurp text events.jsonl
            [ -z "$text" ] || [ "${text: -1}" = $'\n' ] || fail "$mode, from $n on: a partial last line"
            text=${text//[^$'\n']/}
            events=${#text}
        fi
        slurp out out.txt
        slurp err err.txt
        if [ $status -eq 0 ]; then
            [ "$events" -eq "$lines" ] || fail "$mode, from $n on: a run that succeeded kept $events events"
            echo "$mode: $((n - 1)) failure points"
            return
        fi
        [ $status -eq 2 ] && [[ $err == *'error: out of memory'* ]] ||
            fail "$mode, from $n on: status $status: $err"
        # The line it stopped at: every line before it is kept.
        if [[ $err =~ :([0-9]+):\ error:\ recording\ stopped\ at\ this\ line ]]; then
            stopped=${BASH_REMATCH[1]}
            [ "$events" -ge $((stopped - 1)) ] ||
                fail "$mode, from $n on: stopped at line $stopped with $events events kept"
        fi
        [ "$events" -ge $((most - 1)) ] ||
            fail "$mode, from $n on: $events events kept, an earlier failure point kept $most: $err"
        ((events > most)) && most=$events
        if [[ $out =~ :\ ([0-9]+)\ events\ recorded ]]; then
            summarised=1
            recorded=${BASH_REMATCH[1]}
            [ "$recorded" -eq "$events" ] ||
                fail "$mode, from $n on: the summary says $recorded recorded, $events kept"
        else
            [ "$events" -eq 0 ] && [ $summarised -eq 0 ] ||
                fail "$mode, from $n on: $events events kept and no summary: $err"
        fi
        ((n < 100000)) || fail "$mode: no run completed"
    done
}
fail_from_every_point jsonl
if "$probe" --help | grep -q -- '--store'; then
    command -v sqlite3 >/dev/null || fail "sqlite3 is needed (scripts/test.sh installs it)"
    fail_from_every_point store
fi
echo "sample host out-of-memory test passed"
