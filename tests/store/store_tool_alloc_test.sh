#!/usr/bin/env bash
# lumenfold-store when memory runs out: for every command, the allocations of
# operator new fail from the Nth on, for N = 1, 2, ... until a run goes
# through without a failure; each run ends with the command's own status or
# with status 2 and "out of memory", never std::terminate or a signal. And
# check with one of SQLite's allocations failing, each in turn: a sound store
# is never called damaged (status 1).
#   store_tool_alloc_test.sh PROBE SAMPLE_HOST WORK_DIR
# PROBE is the tool built with the allocation-failure start hook.
set -euo pipefail
probe=$1 host=$2 work=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$host" --no-echo --synthetic=3 --store s.db -l host.log >/dev/null || fail "no store"
# SQLite's integrity check reads page after page: a store of a few hundred.
"$host" --no-echo --synthetic=1000 --store pages.db -l host.log >/dev/null || fail "no store"

# The whole text of a file, without a process of its own.
slurp() {
    local -n into=$1
    into=
    [ ! -e "$2" ] || IFS= read -r -d '' into <"$2" || true
}

# VARIABLE | ARGUMENTS | the status of a run without failure
while IFS='|' read -r variable args want; do
    points=0
    for ((n = 1; n < 100000; ++n)); do
        status=0
        # shellcheck disable=SC2086
        env "$variable=$n" "$probe" $args >out.txt 2>err.txt || status=$?
        slurp err err.txt
        if [[ $err != *'allocation-hook: failed'* ]]; then
            [ $status -eq "$want" ] || fail "'$args': status $status without a failure: $err"
            break
        fi
        points=$n
        [ $status -eq "$want" ] && continue
        [ $status -eq 2 ] && [[ $err == *'out of memory'* ]] ||
            fail "'$args', $variable=$n: status $status: $err"
    done
    echo "$variable '$args': $points failure points"
done <<'EOF'
LUMENFOLD_FAIL_ALLOCATIONS_FROM|stats s.db|0
LUMENFOLD_FAIL_ALLOCATIONS_FROM|stats s.db --json|0
LUMENFOLD_FAIL_ALLOCATIONS_FROM|check s.db|0
LUMENFOLD_FAIL_ALLOCATIONS_FROM|export s.db --with-ids --summary=json|0
LUMENFOLD_FAIL_ALLOCATIONS_FROM|export s.db --format=otlp-json|0
LUMENFOLD_FAIL_ALLOCATIONS_FROM|export s.db --limit=many|2
LUMENFOLD_FAIL_ALLOCATIONS_FROM|export s.db --frobnicate=yes|2
LUMENFOLD_FAIL_ALLOCATIONS_FROM|refused s.db delete 7 9|0
LUMENFOLD_FAIL_ALLOCATIONS_FROM|ack s.db 0|0
LUMENFOLD_FAIL_SQLITE_ALLOCATION_AT|check pages.db|0
EOF
echo "store tool out-of-memory test passed"
