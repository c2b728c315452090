#!/usr/bin/env bash
# Checks lumenfold-store's OTLP JSON export against an independent encoder:
# the OpenTelemetry JavaScript SDK (logs SDK and OTLP transformer, versions
# pinned in tests/store/otlp/package-lock.json, installed with npm ci) builds
# the same log records from the JSON Lines export of the same store, and
# tests/store/otlp/compare.mjs compares both encodings structurally.
#   scripts/otlp-check.sh              build in build/
#   LUMENFOLD_BUILD_DIR=dir scripts/otlp-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    lumenfold_require_packages nodejs npm
fi

dir=${LUMENFOLD_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON \
    ${CI:+-DLUMENFOLD_WERROR=ON} >/dev/null
cmake --build "$dir" --target lumenfold_store_tool lumenfold_store_otlp_fixture

work=$dir/otlp-check
rm -rf "$work/run"
mkdir -p "$work/run"
# The SDK is installed beside a copy of the script, in the build folder.
cp tests/store/otlp/package.json tests/store/otlp/package-lock.json tests/store/otlp/compare.mjs "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error)

store=$work/run/events.db
"$dir/tests/store/lumenfold_store_otlp_fixture" "$store" >"$work/run/times.txt"
tool=$dir/tools/lumenfold-store/lumenfold-store
"$tool" export "$store" --format jsonl >"$work/run/export.jsonl"
"$tool" export "$store" --format otlp-json --batch 2 >"$work/run/export.otlp.jsonl"
version=$("$tool" --version | awk '{print $2}')
node "$work/compare.mjs" "$work/run/export.jsonl" "$work/run/times.txt" "$work/run/export.otlp.jsonl" \
    "$version"
