#!/usr/bin/env bash
# The README's quickstart must be the program the consumer test builds.
#   readme_quickstart_test.sh README.md quickstart.cpp
set -euo pipefail
readme=$1 source=$2
[ -f "$readme" ] || { echo "FAIL: $readme is missing" >&2; exit 1; }
# The first cpp block after the "## Quickstart" heading.
block=$(awk '/^## Quickstart/ { section = 1; next }
             section && /^```cpp$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$readme")
[ -n "$block" ] || { echo "FAIL: no cpp block under '## Quickstart' in $readme" >&2; exit 1; }
if ! diff <(printf '%s\n' "$block") "$source" >&2; then
    echo "FAIL: the quickstart in $readme differs from $source (< README, > source)" >&2
    exit 1
fi
echo "the README quickstart is $source"
