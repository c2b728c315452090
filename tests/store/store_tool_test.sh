#!/usr/bin/env bash
# End-to-end test of lumenfold-store on a store the sample host wrote with
# --store: the five commands, the formats against the sample host's own JSON
# Lines output, draining, and the errors and exit statuses.
#   store_tool_test.sh TOOL SAMPLE_HOST ACTIONS WORK_DIR
set -euo pipefail
tool=$1 host=$2 actions=$3 work=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v jq >/dev/null || fail "jq is needed (scripts/test.sh installs it)"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Expects the exit status $1 of the command after it.
expect_status() {
    local want=$1 status=0
    shift
    "$@" >out.txt 2>err.txt || status=$?
    [ "$status" -eq "$want" ] || {
        cat out.txt err.txt >&2
        fail "exit status $status of '$*', expected $want"
    }
}

# --- a store written by the sample host, and the same input as JSON Lines.
expect_status 0 "$host" --store events.db -l host.log "$actions"
grep -q '6 events recorded' out.txt || fail "the sample host did not record six events"
expect_status 0 "$host" -o logger.jsonl -l host2.log "$actions"
expect_status 2 "$host" --store other.db -o other.jsonl "$actions"
grep -q -- '--store and --output cannot both be given' err.txt || fail "no message for --store with -o"

# --- stats
expect_status 0 "$tool" stats events.db
for line in 'store: events.db' 'pending rows: 6' 'dropped rows: 0' 'acknowledged through id: 0' \
    'schema version: 1'; do
    grep -qx "$line" out.txt || { cat out.txt >&2; fail "stats lacks '$line'"; }
done
grep -qE '^oldest: id 1, logged [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z$' out.txt ||
    fail "stats shows no oldest row"
grep -qE '^newest: id 6, ' out.txt || fail "stats shows no newest row"

# --- export --format jsonl: the sample host logger's lines, byte for byte
# once the start times (which differ between the two runs) agree.
expect_status 0 "$tool" export events.db --format jsonl
cp out.txt export.jsonl
[ "$(wc -l <export.jsonl)" -eq 6 ] || fail "export wrote $(wc -l <export.jsonl) lines, expected 6"
grep -qx 'lumenfold-store: exported 6 events, ids 1 to 6' err.txt || { cat err.txt >&2; fail "no summary"; }
! grep -q $'\r' err.txt || fail "progress shown on a file"
same_time='s/"start_time":"[^"]*"/"start_time":"T"/'
diff <(sed -E "$same_time" export.jsonl) <(sed -E "$same_time" logger.jsonl) ||
    fail "the export's bytes differ from the sample host's JSON Lines"

# The rows after id 2, three of them: the third to fifth events.
expect_status 0 "$tool" export events.db --after 2 --limit 3
diff out.txt <(sed -n 3,5p export.jsonl) || fail "--after 2 --limit 3 gave other rows"
grep -qx 'lumenfold-store: exported 3 events, ids 3 to 5' err.txt || fail "wrong summary for a range"

# --- export --format otlp-json: one request a batch.
expect_status 0 "$tool" export events.db --format=otlp-json --batch 4
[ "$(wc -l <out.txt)" -eq 2 ] || fail "expected two OTLP lines for six rows in batches of 4"
[ "$(jq -c '[.resourceLogs[0].scopeLogs[0].logRecords | length]' out.txt | tr -d '\n')" = '[4][2]' ] ||
    fail "the batches do not hold 4 and 2 records"
jq -e -s '.[0].resourceLogs[0].scopeLogs[0] as $s
    | $s.scope == {"name":"lumenfold","version":"1.0.0"}
    and ($s.logRecords[0].severityNumber == 9)
    and ($s.logRecords[0].eventName == "AnalyticsEvent")
    and ($s.logRecords[0].attributes[3] == {"key":"duration","value":{"intValue":"125"}})
    and ($s.logRecords[0].timeUnixNano | test("^[0-9]{19}$"))
    and ($s.logRecords[2].eventName == "KeyValueEvent")' out.txt >/dev/null ||
    fail "the OTLP records are not as expected"

# --- ack, then only the rest is exported.
expect_status 0 "$tool" ack events.db 3
grep -qx 'lumenfold-store: acknowledged 3 events through id 3' out.txt || fail "ack said $(cat out.txt)"
expect_status 0 "$tool" export events.db
diff out.txt <(sed -n 4,6p export.jsonl) || fail "acknowledged rows exported again"
grep -qx 'lumenfold-store: exported 3 events, ids 4 to 6' err.txt || fail "wrong summary after ack"
expect_status 0 "$tool" stats events.db
grep -qx 'pending rows: 3' out.txt && grep -qx 'acknowledged through id: 3' out.txt ||
    fail "stats after ack: $(cat out.txt)"

# --- refused rows: set aside, shown apart, kept by ack, put back or deleted.
expect_status 0 "$tool" stats events.db
grep -qE '^store id: [0-9a-f]{32}$' out.txt || fail "stats shows no store id: $(cat out.txt)"
grep -qx 'refused rows: 0' out.txt || fail "stats shows no refused rows: $(cat out.txt)"
id_before=$(grep '^store id: ' out.txt)
expect_status 0 "$tool" refused events.db set-aside 4 5 $'HTTP 400: bad "field"\x1b[31m'
grep -qx 'lumenfold-store: set aside 2 events with ids 4 to 5' out.txt || fail "set-aside said $(cat out.txt)"
expect_status 0 "$tool" stats events.db
grep -qx 'refused rows: 2' out.txt && grep -qx 'pending rows: 1' out.txt ||
    fail "stats after set-aside: $(cat out.txt)"
grep -qx "$id_before" out.txt || fail "the store id changed"
expect_status 0 "$tool" export events.db
diff out.txt <(sed -n 6p export.jsonl) || fail "refused rows exported as pending"
expect_status 0 "$tool" export events.db --refused
[ "$(wc -l <out.txt)" -eq 2 ] || fail "export --refused wrote $(wc -l <out.txt) lines"
grep -qx 'lumenfold-store: exported 2 refused events, ids 4 to 5' err.txt || fail "$(cat err.txt)"
! grep -q $'\x1b' out.txt || fail "a reason's escape character written raw"
jq -e -s '.[0].id == 4 and .[1].id == 5
    and (.[0].reason == "HTTP 400: bad \"field\"\u001b[31m")
    and (.[0].refused_at | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z$"))
    and (.[0] | del(.id, .logged_at, .refused_at, .reason)) == $e[0]' \
    --slurpfile e <(sed -n 4p export.jsonl) out.txt >/dev/null || fail "export --refused: $(cat out.txt)"
expect_status 0 "$tool" ack events.db 6
expect_status 0 "$tool" refused events.db retry 5 5
grep -qx 'lumenfold-store: put back for another try 1 events with ids 5 to 5' out.txt || fail "$(cat out.txt)"
expect_status 0 "$tool" export events.db
diff out.txt <(sed -n 5p export.jsonl) || fail "the row put back is not pending again"
expect_status 0 "$tool" refused events.db delete 1 100
grep -qx 'lumenfold-store: deleted 1 events with ids 1 to 100' out.txt || fail "$(cat out.txt)"
expect_status 0 "$tool" export events.db --refused
[ ! -s out.txt ] || fail "a deleted refused row exported"
expect_status 2 "$tool" refused events.db frob 1 2
expect_status 2 "$tool" refused events.db set-aside 1 2
expect_status 2 "$tool" refused events.db delete 1 x
expect_status 2 "$tool" export events.db --refused --format=otlp-json
expect_status 2 "$tool" stats events.db --refused
expect_status 0 "$tool" ack events.db 6

# --- check
expect_status 0 "$tool" check events.db
grep -qx 'events.db: ok (schema version 1, 0 pending rows)' out.txt || fail "check said $(cat out.txt)"
head -c 60 events.db >cut.db
expect_status 1 "$tool" check cut.db
grep -q 'cut.db: database disk image is malformed' err.txt || fail "check of a damaged store: $(cat err.txt)"

# --- errors: the store's path and SQLite's message, exit 2.
head -c 4096 /dev/urandom >random.db
expect_status 2 "$tool" stats random.db
[ "$(cat err.txt)" = 'lumenfold-store: random.db: file is not a database' ] ||
    fail "unexpected message: $(cat err.txt)"
expect_status 2 "$tool" export missing.db
grep -q '^lumenfold-store: missing.db: unable to open database file$' err.txt || fail "$(cat err.txt)"
[ ! -e missing.db ] || fail "export created a missing store"
expect_status 2 "$tool"
expect_status 2 "$tool" frobnicate events.db
expect_status 2 "$tool" export events.db --format xml
expect_status 2 "$tool" export events.db --limit many
expect_status 2 "$tool" ack events.db
expect_status 2 "$tool" stats events.db --after 3
expect_status 0 "$tool" --help
grep -q '^Usage: lumenfold-store COMMAND STORE' out.txt || fail "no usage text"
echo "store tool test passed"
