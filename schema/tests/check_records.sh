#!/usr/bin/env bash
# Validates real records against the schemas in schema/ with an independent
# validator (Debian's python3-jsonschema for /usr/bin/python3):
#   - every echo the core and action test programs capture (their own tests
#     must pass too), kept through LUMENFOLD_ECHO_DUMP_DIR;
#   - the echoes of lumenfold_schema_samples;
#   - the sample host's run on examples/actions.jsonl: its log file and its
#     JSON Lines output;
#   - the case tables beside this script (accepted.jsonl, refused.jsonl).
# Exits 77 (skipped) when /usr/bin/python3 (or LUMENFOLD_SCHEMA_PYTHON) has no
# jsonschema, unless LUMENFOLD_SCHEMA_REQUIRED is set, which makes that a
# failure.
#   check_records.sh WORK CORE_TESTS ACTION_TESTS SAMPLES SAMPLE_HOST
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 5 ] || { echo "usage: $0 WORK CORE_TESTS ACTION_TESTS SAMPLES SAMPLE_HOST" >&2; exit 2; }
work=$1
core=$2
actions=$3
samples=$4
host=$5
python=${LUMENFOLD_SCHEMA_PYTHON:-/usr/bin/python3}

if ! "$python" -c 'import jsonschema' 2>/dev/null; then
    message="$python has no jsonschema module: Debian's python3-jsonschema is not installed (scripts/test.sh and scripts/schema.sh install it where they can run apt-get, as root or through sudo)"
    if [ -n "${LUMENFOLD_SCHEMA_REQUIRED:-}" ]; then
        echo "error: $message" >&2
        exit 1
    fi
    echo "skipped: $message"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/golden" "$work/samples" "$work/host" "$work/tmp"

for program in "$core" "$actions"; do
    out=$work/$(basename "$program").out
    if ! LUMENFOLD_ECHO_DUMP_DIR=$work/golden TMPDIR=$work/tmp "$program" --gtest_brief=1 >"$out" 2>&1; then
        cat "$out" >&2
        echo "error: $(basename "$program") failed while keeping its echoes" >&2
        exit 1
    fi
done

"$samples" "$work/samples"

# The sample host exits 0 when every line was recorded.
if ! (cd "$work/host" && "$host" --echo --log-file host.log --output events.jsonl \
    "$here/../../examples/actions.jsonl") >"$work/host/run.out" 2>&1; then
    cat "$work/host/run.out" >&2
    echo "error: the sample host failed on examples/actions.jsonl" >&2
    exit 1
fi

# The counts are kept in summary.txt for scripts/schema.sh to show.
"$python" "$here/check_records.py" --schemas "$here/.." --cases "$here" \
    --golden "$work/golden" --samples "$work/samples" \
    --host-log "$work/host/host.log" --host-lines "$work/host/events.jsonl" |
    tee "$work/summary.txt"
