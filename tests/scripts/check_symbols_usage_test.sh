#!/usr/bin/env bash
# check_symbols.sh with too few or too many arguments prints its usage and
# exits with 2, without comparing or printing anything.
#   check_symbols_usage_test.sh CHECK_SYMBOLS LIBRARY
set -euo pipefail
script=$1 lib=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cases=("" "--print" "$lib" "--print $lib extra" "$lib list extra")
for args in "${cases[@]}"; do
    status=0
    # shellcheck disable=SC2086
    out=$("$script" $args 2>"$lib.usage.err") || status=$?
    [ $status -eq 2 ] || fail "check_symbols.sh $args exited with $status, not 2"
    [ -z "$out" ] || fail "check_symbols.sh $args printed '$out' to standard output"
    grep -q '^usage: check_symbols.sh LIBRARY LIST' "$lib.usage.err" ||
        fail "check_symbols.sh $args did not print its usage: $(cat "$lib.usage.err")"
done
rm -f "$lib.usage.err"
echo "check_symbols.sh prints its usage for ${#cases[@]} wrong calls"
