#!/usr/bin/env bash
# The main job: builds the library and its sample host, records the shipped
# example actions (examples/actions.jsonl) with the JSON echo on, and prints
# the host log file the library wrote and the logger's output file; then
# records the same actions into an event store (--store) and prints what
# lumenfold-store stats and export --format jsonl show of it.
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
cmake --build "$dir" --target lumenfold_sample_host lumenfold_store_tool

out=$dir/example-run
mkdir -p "$out"
log=$out/host.log
events=$out/events.jsonl
store=$out/events.db
rm -f "$log" "$events" "$store" "$store-wal" "$store-shm"

status=0
"$dir/examples/lumenfold-sample-host" --echo --log-file "$log" --output "$events" \
    examples/actions.jsonl || status=$?

echo "--- $log (the library's JSON echo, one object per event)"
cat "$log"
echo "--- $events (the sample host's logger, one JSON line per event)"
cat "$events"

# The same actions into the durable event store, then drained by the tool.
"$dir/examples/lumenfold-sample-host" --no-echo --log-file "$log" --store "$store" \
    examples/actions.jsonl || status=$?
echo "--- lumenfold-store stats $store"
"$dir/tools/lumenfold-store/lumenfold-store" stats "$store" || status=$?
echo "--- lumenfold-store export $store --format jsonl"
"$dir/tools/lumenfold-store/lumenfold-store" export "$store" --format jsonl || status=$?
exit $status
