#!/usr/bin/env bash
# Checks lumenfold-store's OTLP JSON export against an independent encoder:
# the OpenTelemetry JavaScript SDK (logs SDK and OTLP transformer, versions
# pinned in tests/store/otlp/package-lock.json, installed with npm ci) builds
# the same log records from the JSON Lines export (with ids) of the same store, and
# tests/store/otlp/compare.mjs compares both encodings structurally. Beside
# that comparison, which brings both sides to one form first, every exported
# request is decoded strictly as OTLP/JSON (tests/store/otlp/strict-decode.mjs,
# with @bufbuild/protobuf and the schema in tests/store/otlp/proto/ compiled
# by protoc), and strict-decode.test.mjs plants faults in the export that the
# decoder must refuse.
#   scripts/otlp-check.sh              build in build/
#   LUMENFOLD_BUILD_DIR=dir scripts/otlp-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    lumenfold_require_packages nodejs npm
fi
command -v protoc >/dev/null || lumenfold_require_packages protobuf-compiler

dir=${LUMENFOLD_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON \
    ${CI:+-DLUMENFOLD_WERROR=ON} >/dev/null
cmake --build "$dir" --target lumenfold_store_tool lumenfold_store_otlp_fixture

work=$dir/otlp-check
rm -rf "$work/run"
mkdir -p "$work/run"
# The SDK is installed beside a copy of the script, in the build folder.
rm -rf "$work/proto"
cp -r tests/store/otlp/package.json tests/store/otlp/package-lock.json tests/store/otlp/compare.mjs \
    tests/store/otlp/strict-decode.mjs tests/store/otlp/strict-decode.test.mjs tests/store/otlp/proto "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error)

store=$work/run/events.db
"$dir/tests/store/lumenfold_store_otlp_fixture" "$store" >"$work/run/times.txt"
tool=$dir/tools/lumenfold-store/lumenfold-store
"$tool" export "$store" --format jsonl --with-ids >"$work/run/export.jsonl"
"$tool" export "$store" --format otlp-json --batch 2 >"$work/run/export.otlp.jsonl"
version=$("$tool" --version | awk '{print $2}')
node "$work/strict-decode.mjs" "$work/run/export.otlp.jsonl"
node "$work/strict-decode.test.mjs" "$work/run/export.otlp.jsonl" >"$work/run/strict-decode.test.log" 2>&1 || {
    cat "$work/run/strict-decode.test.log" >&2
    exit 1
}
awk '/^# pass /{p=$3} /^# fail /{f=$3} END{print "strict decoder tests: " p " passed, " f " failed"}' \
    "$work/run/strict-decode.test.log"
node "$work/compare.mjs" "$work/run/export.jsonl" "$work/run/times.txt" "$work/run/export.otlp.jsonl" \
    "$version"
