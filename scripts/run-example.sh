#!/usr/bin/env bash
# Builds the library and runs the example host, which records a few events
# with the echo on and prints the log file it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}"

cmake -S . -B build -G Ninja -DLUMENFOLD_BUILD_EXAMPLES=ON >/dev/null
cmake --build build --target lumenfold_example_host
log=build/example-host.log
rm -f "$log"
build/examples/lumenfold_example_host "$log"
echo "--- $log"
cat "$log"
