#!/usr/bin/env bash
# Validates the records of the library and its tools against the JSON Schemas
# in schema/ with an independent validator (Debian's python3-jsonschema, run
# by /usr/bin/python3): the echoes the core and action tests capture, sample
# echoes of every form, the sample host's run on examples/actions.jsonl, and
# the failing fixtures of schema/tests/refused.jsonl. It is the ctest test
# schema.records, run here with the validator installed, so that it cannot be
# skipped.
#   scripts/schema.sh                          in build/
#   LUMENFOLD_BUILD_DIR=dir scripts/schema.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}" python3-jsonschema

dir=${LUMENFOLD_BUILD_DIR:-build}
args=(-G Ninja -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON)
[ -n "${CI:-}" ] && args+=(-DLUMENFOLD_WERROR=ON)
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" --target lumenfold_core_tests lumenfold_action_tests \
    lumenfold_schema_samples lumenfold_sample_host

LUMENFOLD_SCHEMA_REQUIRED=1 ctest --test-dir "$dir" -R '^schema\.records$' --output-on-failure
cat "$dir/schema/records/summary.txt"
