#!/usr/bin/env bash
# End-to-end test of lumenfold-store on a store the sample host wrote with
# --store: the commands, the formats against the sample host's own JSON Lines
# output, the JSON forms for scripts, draining, exports stopped by a damaged
# store or a closed pipe, and the errors and exit statuses.
#   store_tool_test.sh TOOL SAMPLE_HOST ACTIONS WORK_DIR
set -euo pipefail
tool=$1 host=$2 actions=$3 work=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
for program in jq sqlite3; do
    command -v $program >/dev/null || fail "$program is needed (scripts/test.sh installs it)"
done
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

sqlite3_run() { sqlite3 "$1" "$2" || fail "sqlite3 $2"; }

# --- stats
expect_status 0 "$tool" stats events.db
for line in 'store: events.db' 'pending rows: 6' 'dropped rows: 0' 'acknowledged through id: 0' \
    'schema version: 1' 'expired rows: 0' 'sampled out: 0'; do
    grep -qx "$line" out.txt || { cat out.txt >&2; fail "stats lacks '$line'"; }
done
grep -qE '^oldest: id 1, logged [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z$' out.txt ||
    fail "stats shows no oldest row"
grep -qE '^newest: id 6, ' out.txt || fail "stats shows no newest row"

# --- stats --json: one object on standard output, the same figures.
cp out.txt stats.txt
expect_status 0 "$tool" stats events.db --json
[ "$(wc -l <out.txt)" -eq 1 ] && jq -e 'type == "object"' out.txt >/dev/null || fail "stats --json: $(cat out.txt)"
stat_of() { sed -n "s/^$1: //p" stats.txt; }
jq -e --arg oldest "$(stat_of oldest)" --arg newest "$(stat_of newest)" --arg id "$(stat_of 'store id')" \
    --argjson bytes "$(stat_of 'pending bytes')" --arg files "$(stat_of 'file bytes')" '
    .store == "events.db" and .pending_rows == 6 and .pending_bytes == $bytes
    and .store_id == $id and .refused_rows == 0 and .refused_bytes == 0
    and "id \(.oldest_id), logged \(.oldest_logged_at)" == $oldest
    and "id \(.newest_id), logged \(.newest_logged_at)" == $newest
    and .dropped_rows == 0 and .acknowledged_through == 0 and .schema_version == 1
    and .expired_rows == 0 and .sampled_out == 0
    and "\(.file_bytes) (write-ahead log: \(.wal_bytes))" == $files' out.txt >/dev/null ||
    fail "stats --json differs from stats: $(cat out.txt stats.txt)"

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

# --with-ids: the row's id, logged time and the store's id first, then the
# same line; the times are those stats gives for the first and the last row.
expect_status 0 "$tool" export events.db --with-ids --summary=json
diff <(jq -c 'del(.id, .logged_at, .store_id)' out.txt) <(jq -c . export.jsonl) ||
    fail "--with-ids changed the event's part of the lines"
[ "$(jq -c '[.id]' out.txt | tr -d '\n')" = '[1][2][3][4][5][6]' ] || fail "--with-ids: wrong ids"
[ "$(jq -c 'keys_unsorted[0:4]' out.txt | sort -u)" = '["id","logged_at","store_id","type"]' ] ||
    fail "--with-ids: id, logged_at and store_id do not come first"
[ "$(jq -r .store_id out.txt | sort -u)" = "$(stat_of 'store id')" ] || fail "--with-ids: not the store's id"
jq -e -s --arg oldest "$(stat_of oldest)" --arg newest "$(stat_of newest)" '
    "id 1, logged \(.[0].logged_at)" == $oldest and "id 6, logged \(.[5].logged_at)" == $newest
    and ([.[].logged_at] | . == sort)' out.txt >/dev/null || fail "--with-ids: wrong times"
jq -e '. == {"events":6,"first_id":1,"last_id":6,"complete":true,"error":null}' err.txt >/dev/null ||
    fail "--summary=json: $(cat err.txt)"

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
    and ($s.logRecords[0].attributes[5] == {"key":"duration","value":{"intValue":"125"}})
    and ($s.logRecords[0].timeUnixNano | test("^[0-9]{19}$"))
    and ($s.logRecords[2].eventName == "KeyValueEvent")' out.txt >/dev/null ||
    fail "the OTLP records are not as expected"
# Each record names its store and its id first, as the upload sends it.
[ "$(jq -c --arg id "$(stat_of 'store id')" '.resourceLogs[0].scopeLogs[0].logRecords[]
    | [.attributes[0] == {"key":"lumenfold.store_id","value":{"stringValue":$id}},
       .attributes[1].key, (.attributes[1].value.intValue | tonumber)]' out.txt | tr -d '\n')" = \
    "$(for i in 1 2 3 4 5 6; do printf '[true,"lumenfold.event_id",%d]' $i; done)" ] ||
    fail "the OTLP records do not carry the store and event ids"

# A store of an earlier version, without an id: the same forms without it.
cp events.db old.db
sqlite3_run old.db "DROP TABLE store_info; DROP TABLE refused_events;
    DELETE FROM store_state WHERE name IN ('refused_rows', 'refused_bytes')"
expect_status 0 "$tool" export old.db --with-ids
[ "$(jq -c '[.id, .store_id]' out.txt | tr -d '\n')" = '[1,null][2,null][3,null][4,null][5,null][6,null]' ] ||
    fail "--with-ids on a store without an id: $(head -1 out.txt)"
expect_status 0 "$tool" export old.db --format=otlp-json
! grep -q 'lumenfold\.' out.txt || fail "ids in the OTLP export of a store without an id"
expect_status 0 "$tool" export old.db
diff out.txt export.jsonl >/dev/null ||
    fail "the plain export of a store without an id changed"

# --- an export that stops on an error still writes its summary, after the
# error, naming the last id written whole: every line before it is whole and
# none after it was written. A store of 3000 events, damaged in three ways.
expect_status 0 "$host" --no-echo --synthetic 3000 --store big.db -l big.log
cp big.db bad-row.db
sqlite3_run bad-row.db "UPDATE events SET fields = x'01ff' WHERE id = 1234"
cp big.db bad-page.db
pages=$(sqlite3 big.db 'PRAGMA page_count')
dd if=/dev/zero of=bad-page.db bs=4096 seek=$((pages / 2)) count=1 conv=notrunc 2>/dev/null
# NAME STORE ARGUMENTS (after --summary=json) | the error's text | the last id
# written whole (0: any between 1 and 2999).
while IFS='|' read -r name store args message last_id; do
    # shellcheck disable=SC2086
    expect_status 2 "$tool" export "$store" --summary=json $args
    jq -e --arg m "$message" '.complete == false and (.error | contains($m)) and .first_id == 1' \
        err.txt >/dev/null || fail "$name: the summary: $(cat err.txt)"
    last=$(jq .last_id err.txt)
    [ "$last_id" = 0 ] && [ "$last" -gt 0 ] && [ "$last" -lt 3000 ] || [ "$last" = "$last_id" ] ||
        fail "$name: the last id written whole is $last"
    if [[ $args == *otlp-json* ]]; then
        written=$(jq -s '[.[].resourceLogs[0].scopeLogs[0].logRecords | length] | add' out.txt)
        ids="$(seq 1 "$last")"
    else
        written=$(wc -l <out.txt)
        ids=$(jq .id out.txt)
    fi
    [ "$(jq .events err.txt)" -eq "$written" ] && [ "$written" -eq "$last" ] ||
        fail "$name: $written events written, the summary says $(jq .events err.txt)"
    [ "$ids" = "$(seq 1 "$last")" ] || fail "$name: the written ids are not 1 to $last"
done <<'EOF'
a row that does not decode|bad-row.db|--with-ids --batch=100|bad-row.db: row 1234 does not decode|1233
the same in OTLP batches|bad-row.db|--format=otlp-json --batch=100|row 1234 does not decode|1233
a damaged page|bad-page.db|--with-ids|database disk image is malformed|0
EOF
# --- a row that does not decode among good ones: every row before it is
# written, also in its own batch, and the summary names it; --skip-bad sets
# it aside and goes on; setting it aside by hand lets a plain export through.
cp big.db bad-ten.db
sqlite3_run bad-ten.db "UPDATE events SET fields = x'01ff' WHERE id = 10"
expect_status 2 "$tool" export bad-ten.db --batch=1000 --with-ids --summary=json
jq -e '.events == 9 and .last_id == 9 and .bad_id == 10 and .complete == false' err.txt >/dev/null &&
    [ "$(jq -c .id out.txt | tr '\n' ' ')" = "1 2 3 4 5 6 7 8 9 " ] ||
    fail "the good rows before a bad one in its batch: $(cat err.txt)"
expect_status 2 "$tool" export bad-ten.db
grep -qF "set it aside ('refused STORE set-aside 10 10 REASON') or export with --skip-bad" err.txt ||
    fail "the text summary does not say how to go past the bad row: $(cat err.txt)"
cp bad-ten.db bad-two.db
sqlite3_run bad-two.db "UPDATE events SET fields = x'01ff' WHERE id = 2000"
# STORE | ARGUMENTS | the ids set aside (JSON) | the events written
while IFS='|' read -r store args set_aside events; do
    cp "$store" skip.db
    # shellcheck disable=SC2086
    expect_status 0 "$tool" export skip.db --skip-bad --summary=json $args
    jq -e --argjson ids "$set_aside" --argjson n "$events" \
        '.complete and .set_aside == $ids and .events == $n and .first_id == 1 and .last_id == 3000' \
        err.txt >/dev/null || fail "--skip-bad $args: $(cat err.txt)"
    if [[ $args == *otlp-json* ]]; then
        written=$(jq -s '[.[].resourceLogs[0].scopeLogs[0].logRecords | length] | add' out.txt)
    else
        written=$(wc -l <out.txt)
    fi
    [ "$written" -eq "$events" ] || fail "--skip-bad $args: $written events written"
    expect_status 0 "$tool" stats skip.db --json
    jq -e --argjson ids "$set_aside" '.refused_rows == ($ids | length) and .pending_rows == 3000 - ($ids | length)' \
        out.txt >/dev/null || fail "--skip-bad $args: the store after it: $(cat out.txt)"
    # Nothing is left to set aside: the same export again finds none.
    expect_status 0 "$tool" export skip.db --skip-bad --summary=json $args
    jq -e --argjson n "$events" '.set_aside == [] and .events == $n' err.txt >/dev/null ||
        fail "--skip-bad $args, again: $(cat err.txt)"
done <<'EOF'
bad-ten.db|--with-ids|[10]|2999
bad-two.db|--format=otlp-json --batch=100|[10,2000]|2998
bad-two.db|--batch=1|[10,2000]|2998
EOF
expect_status 0 "$tool" export bad-two.db --skip-bad --limit=12
grep -qx 'lumenfold-store: set aside 1 event that did not decode, id 10' err.txt &&
    grep -qx 'lumenfold-store: exported 12 events, ids 1 to 13' err.txt ||
    fail "the text summary of --skip-bad: $(cat err.txt)"
expect_status 0 "$tool" refused bad-ten.db set-aside 10 10 'does not decode'
expect_status 0 "$tool" export bad-ten.db --summary=json
jq -e '.complete and .events == 2999' err.txt >/dev/null || fail "after setting the bad row aside: $(cat err.txt)"
expect_status 2 "$tool" export bad-ten.db --refused --skip-bad

# The sentence form says the same after the error.
expect_status 2 "$tool" export bad-row.db
[ "$(tail -n 3 err.txt)" = "lumenfold-store: bad-row.db: row 1234 does not decode
lumenfold-store: to export past it, set it aside ('refused STORE set-aside 1234 1234 REASON') or export with --skip-bad
lumenfold-store: export stopped after 1233 events, ids 1 to 1233 (the last id written whole: 1233)" ] ||
    fail "the text summary of a stopped export: $(cat err.txt)"
# A reader that goes away: the write fails, and the summary names only what
# reached the pipe whole. All 3000 lines (about 1.5 MB) go in one write; the
# reader takes 100000 bytes, and the pipe held at most its buffer (64 KiB by
# default; four times that allowed) when the reader left.
status=$({
    st=0
    "$tool" export big.db --with-ids --batch=3000 --summary=json 2>pipe-err.txt || st=$?
    echo $st >pipe-status.txt
} | head -c 100000 >pipe-out.txt; cat pipe-status.txt)
[ "$status" -eq 2 ] && jq -e '.complete == false and (.error | contains("Broken pipe"))' pipe-err.txt >/dev/null ||
    fail "a closed pipe: status $status, $(cat pipe-err.txt)"
pipe_last=$(jq .last_id pipe-err.txt)
[ "$pipe_last" -ge 1 ] && [ "$pipe_last" -lt 3000 ] || fail "a closed pipe: last id $pipe_last"
# What head passed on is a prefix of the whole lines up to that id.
jq -R -c 'fromjson? | .id' pipe-out.txt | tail -n 1 | { read -r seen; [ "$seen" -le "$pipe_last" ]; } ||
    fail "a closed pipe: more lines arrived than the summary names"
expect_status 0 "$tool" export big.db --with-ids
[ "$(head -n "$pipe_last" out.txt | wc -c)" -le $((100000 + 4 * 65536)) ] ||
    fail "a closed pipe: the summary names lines that cannot have reached the pipe"
expect_status 0 "$tool" export big.db --with-ids --after="$pipe_last" --limit=1
[ "$(jq .id out.txt)" -eq $((pipe_last + 1)) ] || fail "a closed pipe: the export does not go on after $pipe_last"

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
expect_status 0 "$tool" export events.db --refused --summary=json
jq -e '. == {"events":2,"first_id":4,"last_id":5,"complete":true,"error":null}' err.txt >/dev/null ||
    fail "export --refused --summary=json: $(cat err.txt)"
expect_status 2 "$tool" export events.db --refused --with-ids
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

# --- hostile names: a store path or an argument holding control characters,
# line separators or bytes that are not UTF-8 is shown escaped, in reports on
# standard output and in messages on standard error; the JSON forms carry it
# as a JSON string with every control escaped.
# Fails when a line of FILE holds a raw control (C0 but the line feed, DEL,
# C1), U+2028, U+2029 or a byte that is not part of valid UTF-8.
no_raw_controls() {
    ! LC_ALL=C grep -aqP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xa8\xa9]' "$1" &&
        ! LC_ALL=C.UTF-8 grep -aqxv '.*' "$1"
}
while IFS='|' read -r what raw shown; do
    name=$(printf "h%bx.db" "$raw")
    cp events.db "$name"
    expect_status 0 "$tool" stats "$name"
    no_raw_controls out.txt || fail "$what: stats wrote the name raw: $(od -c out.txt | head)"
    grep -qxF "store: h${shown}x.db" out.txt || fail "$what: stats shows $(head -n 1 out.txt)"
    expect_status 0 "$tool" check "$name"
    no_raw_controls out.txt && [ "$(wc -l <out.txt)" -eq 1 ] || fail "$what: check wrote the name raw"
    grep -qF "h${shown}x.db: ok" out.txt || fail "$what: check shows $(cat out.txt)"
    expect_status 0 "$tool" stats "$name" --json
    no_raw_controls out.txt && [ "$(wc -l <out.txt)" -eq 1 ] || fail "$what: stats --json wrote it raw"
    if LC_ALL=C.UTF-8 grep -aqx '.*' <<<"$name"; then
        jq -e --arg n "$name" '.store == $n' out.txt >/dev/null || fail "$what: stats --json: $(cat out.txt)"
    fi
    expect_status 2 "$tool" stats "missing-$name"
    no_raw_controls err.txt || fail "$what: an error message wrote the name raw"
    grep -qF "missing-h${shown}x.db: unable to open database file" err.txt || fail "$what: $(cat err.txt)"
    expect_status 2 "$tool" export "missing-$name" --summary=json
    no_raw_controls err.txt || fail "$what: the JSON summary wrote the name raw"
    expect_status 2 "$tool" export events.db "--format=$(printf "%b" "$raw")"
    no_raw_controls err.txt || fail "$what: a refused argument was written raw"
    grep -qF "not '${shown}'" err.txt || fail "$what: $(cat err.txt)"
    rm -f "$name"
done <<'EOF'
ESC, a colour change|\x1b[31m|\u001b[31m
BEL and a title|\x1b]0;owned\x07|\u001b]0;owned\u0007
CR|\r|\u000d
LF, a forged line|\nlumenfold-store: ok|\u000alumenfold-store: ok
U+2028|\xe2\x80\xa8|\u2028
a byte that is not UTF-8|\xff|\xff
C1 CSI|\xc2\x9b|\u009b
DEL|\x7f|\u007f
EOF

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
# Usage errors: exit 2 and a message that names the fault.
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    expect_status 2 "$tool" $args
    grep -qF -- "$message" err.txt || fail "'$args': $(cat err.txt)"
done <<'EOF'
stats events.db --after 3|--after belongs to export
stats events.db --with-ids|--with-ids belongs to export
check events.db --json|--json belongs to stats
export events.db --json|--json belongs to stats
export events.db --format=otlp-json --with-ids|--with-ids belongs to --format=jsonl
export events.db --summary=xml|--summary is text or json, not 'xml'
export events.db --with-ids=yes|option '--with-ids=yes' takes no value
export events.db --limit|option '--limit' needs a value
export events.db --frobnicate|unknown option '--frobnicate'
export events.db -x|unknown option '-x'
export events.db --limit=1 --limit=2|option '--limit' given more than once
export events.db --format=jsonl --form=otlp-json|option '--format' given more than once
export events.db --with-ids --with-ids|option '--with-ids' given more than once
stats events.db --json --json|option '--json' given more than once
export events.db --limit=0|--limit needs at least 1
check events.db --batch=5|--batch belongs to export
check events.db --summary=json|--summary belongs to export
ack events.db 1 --refused|--refused belongs to export
refused events.db delete 1 2 --json|--json belongs to stats
refused events.db delete 1 2 --limit=3|--limit belongs to export
EOF
# A failed write to standard output (a full disk) is a failure, exit 2, for
# every command that reports there.
if [ -w /dev/full ]; then
    while read -r args; do
        status=0
        # shellcheck disable=SC2086
        "$tool" $args >/dev/full 2>err.txt || status=$?
        [ $status -eq 2 ] && grep -q 'cannot write standard output: No space left on device' err.txt ||
            fail "'$args' into a full disk: status $status: $(cat err.txt)"
    done <<'EOF'
stats events.db
stats events.db --json
check events.db
ack events.db 0
refused events.db delete 1000 1000
refused events.db set-aside 1000 1000 none
--help
--version
export big.db --limit=1
EOF
fi
# GNU long options: '=' or the next argument, a unique prefix, '--'.
expect_status 0 "$tool" export big.db --form otlp-json --lim=2 --summ=json
jq -e '.events == 2' err.txt >/dev/null && [ "$(jq '.resourceLogs[0].scopeLogs[0].logRecords | length' out.txt)" = 2 ] ||
    fail "abbreviated options: $(cat err.txt)"
expect_status 0 "$tool" --limit 1 export -- big.db
grep -qx 'lumenfold-store: exported 1 events, ids 1 to 1' err.txt || fail "options before the command: $(cat err.txt)"

# --- the help says what the output holds: the JSON Lines line as the sample
# host writes it, id and logged_at only with --with-ids, the summary's keys.
expect_status 0 "$tool" --help
grep -q '^Usage: lumenfold-store COMMAND STORE' out.txt || fail "no usage text"
help=$(tr -s ' \n' ' ' <out.txt)
for part in '--format=jsonl one JSON object a line, exactly as the sample host' \
    '--with-ids with jsonl: each line begins with the row'"'"'s "id", "logged_at" (UTC, ISO 8601, microseconds) and the store'"'"'s "store_id"' \
    'each record carries the attributes lumenfold.store_id (text) and lumenfold.event_id (int)' \
    'events, first_id, last_id' 'complete (true or false), error' 'pending_rows' \
    'the last line written whole'; do
    [[ $help == *"$part"* ]] || fail "--help does not say '$part'"
done
# --- purge: every row goes, and no byte of a stored text is left in the
# file or its write-ahead log.
expect_status 0 "$host" --store purge.db -l purge.log "$actions"
grep -qa 'openDocument' purge.db purge.db-wal 2>/dev/null || fail "no stored text before purge"
expect_status 0 "$tool" purge purge.db
grep -qx 'lumenfold-store: purged 6 pending and 0 refused events' out.txt ||
    fail "purge said: $(cat out.txt err.txt)"
! grep -qa 'openDocument' purge.db purge.db-wal 2>/dev/null || fail "a stored text survived purge"
expect_status 0 "$tool" stats --json purge.db
jq -e '.pending_rows == 0' out.txt >/dev/null || fail "rows after purge: $(cat out.txt)"
expect_status 2 "$tool" purge missing.db
[ ! -e missing.db ] || fail "purge created a store"

# --- a store on a read-only medium (a tmpfs remounted read only, as root;
# permissions stop no write of root's): read, not written.
if [ "$(id -u)" = 0 ] && mkdir -p ro && mount -t tmpfs -o size=4m tmpfs ro 2>/dev/null; then
    trap 'umount -l "$work/ro" 2>/dev/null || true' EXIT
    expect_status 0 "$host" --store ro/events.db -l ro.log "$actions"
    mount -o remount,ro,size=4m ro
    expect_status 0 "$tool" stats ro/events.db
    grep -qx 'opened: read-only, immutable (no -shm file can be made)' out.txt ||
        fail "stats does not say it read a read-only store: $(cat out.txt)"
    grep -qx 'pending rows: 6' out.txt || fail "stats of a read-only store: $(cat out.txt)"
    expect_status 0 "$tool" check ro/events.db
    grep -q 'ro/events.db: ok' out.txt || fail "check of a read-only store: $(cat out.txt err.txt)"
    expect_status 0 "$tool" export ro/events.db
    [ "$(wc -l <out.txt)" -eq 6 ] || fail "export of a read-only store: $(cat err.txt)"
    expect_status 2 "$tool" ack ro/events.db 6
    grep -q 'cannot acknowledge: the store is opened read only' err.txt ||
        fail "ack on a read-only store said: $(cat err.txt)"
    umount -l ro
    trap - EXIT
else
    echo "skipped the read-only medium: mounting a tmpfs needs root"
fi

echo "store tool test passed"
