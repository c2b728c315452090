#!/usr/bin/env bash
# The main job: builds the library and its sample host, records the shipped
# example actions (examples/actions.jsonl) with the JSON echo on, and prints
# the host log file the library wrote and the logger's output file.
#   scripts/run-example.sh              build in build/
#   LUMENFOLD_BUILD_DIR=dir scripts/run-example.sh
# Installs the Debian packages the build needs when they are missing: not the
# test packages, since it builds only the sample host and the libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages "${LUMENFOLD_LIBRARY_PACKAGES[@]}"

dir=${LUMENFOLD_BUILD_DIR:-build}
args=(-G Ninja -DLUMENFOLD_BUILD_EXAMPLES=ON)
# A new build folder is configured without the tests; one that scripts/test.sh
# configured keeps them (their packages are there).
[ -f "$dir/CMakeCache.txt" ] || args+=(-DLUMENFOLD_BUILD_TESTS=OFF)
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" --target lumenfold_sample_host

out=$dir/example-run
mkdir -p "$out"
log=$out/host.log
events=$out/events.jsonl
rm -f "$log" "$events"

status=0
"$dir/examples/lumenfold-sample-host" --echo --log-file "$log" --output "$events" \
    examples/actions.jsonl || status=$?

echo "--- $log (the library's JSON echo, one object per event)"
cat "$log"
echo "--- $events (the sample host's logger, one JSON line per event)"
cat "$events"
exit $status
