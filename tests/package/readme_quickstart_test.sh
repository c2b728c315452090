#!/usr/bin/env bash
# The README's examples must be the programs the consumer test builds: for
# each HEADING and SOURCE, the first cpp block after the line HEADING equals
# SOURCE.
#   readme_quickstart_test.sh README.md HEADING SOURCE [HEADING SOURCE]...
set -euo pipefail
readme=$1
shift
[ -f "$readme" ] || { echo "FAIL: $readme is missing" >&2; exit 1; }
[ $# -gt 0 ] && [ $(($# % 2)) -eq 0 ] || { echo "usage: $0 README HEADING SOURCE [HEADING SOURCE]..." >&2; exit 2; }
status=0
while [ $# -gt 0 ]; do
    heading=$1 source=$2
    shift 2
    block=$(awk -v heading="$heading" '$0 == heading { section = 1; next }
                 section && /^```cpp$/ { inside = 1; next }
                 inside && /^```$/ { exit }
                 inside { print }' "$readme")
    if [ -z "$block" ]; then
        echo "FAIL: no cpp block under '$heading' in $readme" >&2
        status=1
    elif ! diff <(printf '%s\n' "$block") "$source" >&2; then
        echo "FAIL: the example under '$heading' in $readme differs from $source (< README, > source)" >&2
        status=1
    else
        echo "the example under '$heading' is $source"
    fi
done
exit $status
