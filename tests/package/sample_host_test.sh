#!/usr/bin/env bash
# End-to-end test of the sample host: records a mixed input with good and bad
# lines and checks both files it writes with jq, then its handling of missing
# files, standard input, the switches and the synthetic mode.
#   sample_host_test.sh SAMPLE_HOST DATA_DIR WORK_DIR SANITIZED(0|1) [STORE_TOOL]
# With STORE_TOOL (lumenfold-store), also --store and the rows it drops.
set -euo pipefail
host=$1 data=$2 work=$3 sanitized=${4:-0} tool=${5:-}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v jq >/dev/null || fail "jq is needed (scripts/test.sh installs it)"

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# --- the mixed input: 10 lines, one blank, five rejected, four recorded.
status=0
"$host" -l host.log -o events.jsonl "$data/mixed.jsonl" >summary.txt 2>errors.txt || status=$?
[ $status -eq 1 ] || fail "exit status $status for an input with rejected lines, expected 1"
expect_error() {
    grep -qF "$1" errors.txt || { cat errors.txt >&2; fail "no error message '$1'"; }
}
expect_error "$data/mixed.jsonl:2:"
expect_error "$data/mixed.jsonl:4: error: unknown field \"colour\""
# Two keys to anonymise: the library would anonymise only the first.
expect_error "$data/mixed.jsonl:6: error: more than one key contains \"unencrypted\" (\"device_unencrypted\" and \"serial_unencrypted\")"
expect_error "$data/mixed.jsonl:8:1: error: expected a JSON object, found an array"
expect_error "$data/mixed.jsonl:9: error: \"duration\" must be a whole number of milliseconds from 0 to 9223372036854775807"
[ "$(wc -l <errors.txt)" -eq 5 ] || { cat errors.txt >&2; fail "expected five error lines"; }
grep -qE '^lumenfold-sample-host: 4 events recorded, 5 lines rejected, [0-9.]+ s, [0-9]+ events/s$' \
    summary.txt || { cat summary.txt >&2; fail "unexpected summary line"; }

# The log file: one pretty-printed JSON object per event, in input order.
jq -e -s 'length == 4' host.log >/dev/null || fail "host.log does not hold four JSON objects"
action_keys='["start_time","version","origin_server","duration","status","context_call",
  "context_identity","source_service","consumer_src","api_category","api_scope","api_level",
  "facets_included"]'
jq -e -s --argjson keys "$action_keys" '
    (.[0] | keys_unsorted) == $keys and (.[2] | keys_unsorted) == $keys
    and .[0].duration == "125" and .[0].context_call == "openDocument"
    and .[2].api_scope == "E" and .[2].api_level == "internal" and .[2].consumer_src == "menu"
    and .[2].context_identity == "user-\u00e9\ud83d\ude00"
    and (.[1] | keys_unsorted) == ["event", "method", "UUID"]
    and .[1].UUID == "cec64e159fd76c48"
    and (.[3] | keys_unsorted) == ["event", "note", "UUID"]
    and .[3].note == "line \"quoted\"\ttab"
    and ([.[] | .. | strings] | all(type == "string"))
    and ([.[1], .[3]] | all(.UUID | test("^[0-9a-f]{16}$")))' host.log >/dev/null ||
    fail "host.log has not the expected keys and values"
grep -c '^{$' host.log | grep -qx 4 || fail "host.log objects do not each start on their own line"

# The output file: valid JSON Lines, one compact object per event.
[ "$(wc -l <events.jsonl)" -eq 4 ] || fail "events.jsonl has not four lines"
while IFS= read -r line; do
    jq -e -n --arg l "$line" '$l | fromjson | type == "object"' >/dev/null ||
        fail "not one JSON object on a line of events.jsonl: $line"
done <events.jsonl
jq -e -s --argjson keys "$action_keys" '
    [.[].type] == ["AnalyticsEvent", "KeyValueEvent", "AnalyticsEvent", "KeyValueEvent"]
    and (.[0].fields | keys_unsorted) == $keys and .[0].fields.duration == 125
    and .[2].fields.context_identity == "user-\u00e9\ud83d\ude00"
    and (.[1].fields | keys_unsorted) == ["event", "method", "UUID"]
    and .[1].fields.UUID == "cec64e159fd76c48"' events.jsonl >/dev/null ||
    fail "events.jsonl has not the expected events"

# An action with the session facet: its version and prefixed keys follow the
# thirteen record keys in the echo.
printf '%s\n' '{"origin_server": "o", "context_identity": "i", "status": "s", "context_call": "c", "source_service": "v", "api_category": "a", "session": 7}' \
    >session.jsonl
"$host" -l session.log -o session-events.jsonl session.jsonl >/dev/null 2>errors.txt ||
    fail "the session line was refused: $(cat errors.txt)"
jq -e -s --argjson keys "$action_keys" '
    length == 1 and (.[0] | keys_unsorted) == $keys + ["session_version", "session_sequence", "session_client"]
    and .[0].facets_included == "session" and .[0].session_version == "1"
    and .[0].session_sequence == "7" and .[0].session_client == "sample-host"' session.log >/dev/null ||
    fail "session.log has not the action with its facet: $(cat session.log)"
printf '%s\n' '{"origin_server": "o", "context_identity": "i", "status": "s", "context_call": "c", "source_service": "v", "api_category": "a", "session": "x"}' \
    >bad-session.jsonl
status=0
"$host" -l bad-session.log -o bad-session-events.jsonl bad-session.jsonl >/dev/null 2>errors.txt || status=$?
[ $status -eq 1 ] && grep '"session" must be a whole number' errors.txt >/dev/null ||
    fail "a session that is not a number: status $status, $(cat errors.txt)"

# The clear text of an anonymised value is in neither file.
for secret in SN-7781-secret second-in-clear tok-4242-clear '"abc"'; do
    ! grep -qF -- "$secret" host.log events.jsonl || fail "clear text $secret was recorded"
done

# --- files that cannot be used: a clear message, exit status 2, nothing recorded.
status=0
"$host" -l missing.log -o missing.jsonl no-such-input.jsonl 2>errors.txt >/dev/null || status=$?
[ $status -eq 2 ] && grep -q 'cannot open no-such-input.jsonl' errors.txt ||
    fail "a missing input file gives status $status: $(cat errors.txt)"
[ ! -e missing.log ] && [ ! -e missing.jsonl ] || fail "files were created for a run that did not start"
mkdir -p a-directory
status=0
"$host" -l ok.log -o a-directory "$data/mixed.jsonl" 2>errors.txt >/dev/null || status=$?
[ $status -eq 2 ] && grep -q 'cannot open a-directory' errors.txt ||
    fail "an unwritable output file gives status $status: $(cat errors.txt)"
status=0
"$host" -l a-directory -o ok.jsonl "$data/mixed.jsonl" 2>errors.txt >/dev/null || status=$?
[ $status -eq 2 ] && grep -q 'cannot open a-directory' errors.txt ||
    fail "an unwritable log file gives status $status: $(cat errors.txt)"
status=0
"$host" -l same.file -o same.file "$data/mixed.jsonl" 2>errors.txt >/dev/null || status=$?
[ $status -eq 2 ] && grep -q 'must differ' errors.txt || fail "one file for two roles: $(cat errors.txt)"
# A full disk: the failure is reported, and the summary counts only what was written.
if [ -w /dev/full ]; then
    status=0
    "$host" --synthetic 20 -l full.log -o /dev/full 2>errors.txt >summary.txt || status=$?
    [ $status -eq 2 ] && grep -q 'cannot write /dev/full: No space left on device' errors.txt &&
        grep -q '20 of 20 events did not reach /dev/full' errors.txt &&
        grep -q ' 0 events recorded' summary.txt ||
        fail "a full output file: status $status: $(cat errors.txt summary.txt)"
    [ "$(grep -c 'cannot write /dev/full' errors.txt)" -eq 1 ] || fail "the same error repeated"
    status=0
    "$host" --synthetic 20 -l /dev/full -o full.jsonl 2>errors.txt >/dev/null || status=$?
    [ $status -eq 2 ] && grep -q 'cannot write the log file /dev/full' errors.txt ||
        fail "a full log file: status $status: $(cat errors.txt)"
fi
status=0
"$host" --no-such-option 2>errors.txt >/dev/null || status=$?
[ $status -eq 2 ] && grep -q "unknown option '--no-such-option'" errors.txt || fail "a bad option"

# --- standard input, --no-echo and --flush-each.
head -n 1 "$data/mixed.jsonl" | "$host" --no-echo --flush-each -l quiet.log -o stdin.jsonl >/dev/null ||
    fail "reading standard input failed"
[ ! -s quiet.log ] || fail "--no-echo still echoed"
jq -e -s 'length == 1 and .[0].fields.context_identity == "user-1"' stdin.jsonl >/dev/null ||
    fail "the action read from standard input was not recorded"

# --- a line longer than the limit (1 MiB) is refused whole; the next one is read.
{
    head -c 1100000 /dev/zero | tr '\0' ' '
    echo
    head -n 1 "$data/mixed.jsonl"
} >long.jsonl
status=0
"$host" -l long.log -o long.jsonl.out long.jsonl >/dev/null 2>errors.txt || status=$?
[ $status -eq 1 ] && grep -q '^long.jsonl:1: error: line longer than 1048576 bytes$' errors.txt ||
    fail "an overlong line: status $status: $(cat errors.txt)"
[ "$(wc -l <long.jsonl.out)" -eq 1 ] || fail "the line after an overlong one was not recorded"

# --- the synthetic mode, and the files are appended to.
"$host" --synthetic 250 -l synthetic.log -o synthetic.jsonl >summary.txt || fail "--synthetic failed"
"$host" --synthetic=50 -l synthetic.log -o synthetic.jsonl >>summary.txt || fail "--synthetic= failed"
grep -q '250 events recorded, 0 lines rejected' summary.txt || fail "synthetic summary: $(cat summary.txt)"
jq -e -s 'length == 300 and all(.facets_included == "session" and .session_version == "1")' \
    synthetic.log >/dev/null || fail "synthetic.log does not hold 300 actions with their facet"
[ "$(wc -l <synthetic.jsonl)" -eq 300 ] || fail "synthetic.jsonl has not 300 lines"

# --- a line the library's echo cannot print is rejected with the library's
# message; the run goes on (and records everything without the echo).
action='{"origin_server": "o", "context_identity": "i", "status": "s", "context_call": "c", "source_service": "v", "api_category": "a"}'
{
    echo "$action"
    echo '{"id_unencrypted": "x", "a": "1", "a.b": "2"}'
    echo '{"id_unencrypted": "x", "": "v"}'
    echo '{"id_unencrypted": "x", "UUID.x": "1"}'
    # A key of 65 name segments, one more than the echo accepts.
    echo "{\"id_unencrypted\": \"x\", \"s$(printf '.s%.0s' $(seq 64))\": \"1\"}"
    echo "$action"
} >content.jsonl
status=0
"$host" -l content.log -o content-events.jsonl content.jsonl >summary.txt 2>errors.txt || status=$?
[ $status -eq 1 ] || fail "lines the echo cannot print: status $status: $(cat errors.txt)"
for n in 2 3 4; do
    expect_error "content.jsonl:$n: error: ptree contains data that cannot be represented in JSON format"
done
expect_error "content.jsonl:5: error: key has more than 64 segments"
[ "$(wc -l <errors.txt)" -eq 4 ] || fail "content errors: $(cat errors.txt)"
grep -q ' 2 events recorded, 4 lines rejected' summary.txt || fail "content summary: $(cat summary.txt)"
jq -e -s 'length == 2 and all(.type == "AnalyticsEvent")' content-events.jsonl >/dev/null ||
    fail "the actions around the refused lines were not recorded"
"$host" --no-echo -l content-quiet.log -o content-quiet.jsonl content.jsonl >/dev/null ||
    fail "without the echo every line is recorded"
[ "$(wc -l <content-quiet.jsonl)" -eq 6 ] || fail "without the echo: $(cat content-quiet.jsonl)"

# --- numbers: an integer outside 64 bits is refused, not rounded; a duration
# of 2^63 names the range; a double that underflows is 0.
{
    echo '{"id_unencrypted": "x", "g": 123456789012345678901}'
    echo '{"origin_server": "o", "context_identity": "i", "status": "s", "context_call": "c", "source_service": "v", "api_category": "a", "duration": 9223372036854775808}'
    echo '{"id_unencrypted": "x", "tiny": 1e-400, "big": 1e400}'
    echo '{"id_unencrypted": "x", "tiny": 1e-400, "max": 9223372036854775807}'
} >numbers.jsonl
status=0
"$host" -l numbers.log -o numbers.jsonl.out numbers.jsonl >/dev/null 2>errors.txt || status=$?
[ $status -eq 1 ] || fail "numbers: status $status: $(cat errors.txt)"
expect_error 'numbers.jsonl:1:30: error: integer out of range'
expect_error 'numbers.jsonl:2:141: error: integer out of range: a number without fraction or exponent must lie in -9223372036854775808 to 9223372036854775807'
expect_error 'numbers.jsonl:3:48: error: number out of range'
# (A key-value event keeps its values as texts.)
jq -e -s 'length == 1 and .[0].fields.tiny == "0" and .[0].fields.max == "9223372036854775807"' \
    numbers.jsonl.out >/dev/null || fail "numbers recorded: $(cat numbers.jsonl.out)"

# --- input text in messages cannot drive the terminal: control characters,
# DEL, C1 controls and the line separators are escaped; the events file
# writes U+2028 and U+2029 as escapes.
{
    printf '%s\n' '{"k\u001b]0;title\u0007": 1}'
    printf '{"del\x7f c1\xc2\x9b ls\xe2\x80\xa8 esc\\u001b[2J": 1}\n'
    printf '{"a": 1, "a\\u2029": 2, "a\\u2029": 3}\n'
    printf '{"id_unencrypted": "x", "t": "line\xe2\x80\xa8para\xe2\x80\xa9end"}\n'
} >hostile.jsonl
status=0
"$host" -l hostile.log -o hostile.jsonl.out hostile.jsonl >/dev/null 2>errors.txt || status=$?
[ $status -eq 1 ] || fail "hostile keys: status $status"
[ "$(wc -l <errors.txt)" -eq 3 ] || fail "hostile keys: expected three error lines: $(cat -v errors.txt)"
expect_error 'hostile.jsonl:1: error: unknown field "k\u001b]0;title\u0007"'
expect_error 'hostile.jsonl:2: error: unknown field "del\u007f c1\u009b ls\u2028 esc\u001b[2J"'
expect_error 'hostile.jsonl:3:24: error: duplicate key "a\u2029"'
if tr -d '\n' <errors.txt | LC_ALL=C grep -q '[[:cntrl:]]' ||
    LC_ALL=C grep -qP '\xc2[\x80-\x9f]|\xe2\x80[\xa8\xa9]' errors.txt; then
    fail "a control character reached standard error: $(cat -v errors.txt)"
fi
grep -qF '"t":"line\u2028para\u2029end"' hostile.jsonl.out ||
    fail "the separators are not escaped in the events file: $(cat hostile.jsonl.out)"

# --- standard input is checked like a named input: it may not be the log or
# the output file. The refused run changes neither.
printf '%s\n' "$action" >same-in.jsonl
printf '{"type":"cut' >same-out.jsonl
cp same-out.jsonl same-out.before
for args in "-l same-log.log -o same-in.jsonl" "-l same-in.jsonl -o same-out.jsonl"; do
    status=0
    # shellcheck disable=SC2086
    "$host" $args <same-in.jsonl >/dev/null 2>errors.txt || status=$?
    [ $status -eq 2 ] && grep -q 'the input, the log file and the output file must differ' errors.txt ||
        fail "standard input as $args: status $status: $(cat errors.txt)"
done
"$host" -l same-log.log -o same-out.jsonl - <same-out.jsonl >/dev/null 2>errors.txt && fail "- as the output"
cmp -s same-out.jsonl same-out.before || fail "a refused run changed the output file"
[ "$(cat same-in.jsonl)" = "$action" ] || fail "a refused run changed the input"

# --- an events file that ends in part of a line (an earlier run cut short):
# a line feed ends it first, once, and every event of this run is whole.
printf '%s\n{"type":"AnalyticsEvent","fie' '{"type":"KeyValueEvent","fields":{}}' >cut.jsonl
"$host" --no-echo -l cut.log -o cut.jsonl "$data/mixed.jsonl" >/dev/null 2>errors.txt || true
[ "$(grep -c 'cut.jsonl ended in part of a line' errors.txt)" -eq 1 ] ||
    fail "the fragment was not reported once: $(cat errors.txt)"
[ "$(sed -n 2p cut.jsonl)" = '{"type":"AnalyticsEvent","fie' ] || fail "the fragment was not ended"
tail -n +3 cut.jsonl | jq -e -s 'length == 4 and .[0].fields.context_identity == "user-1"' >/dev/null ||
    fail "this run's events are not whole lines after the fragment: $(cat cut.jsonl)"
"$host" --no-echo -l cut.log -o cut.jsonl "$data/mixed.jsonl" >/dev/null 2>errors.txt || true
! grep -q 'ended in part of a line' errors.txt || fail "a whole file was reported as cut"

# --- a line of 100,000 keys (under 1 MiB) is recorded whole (that its work
# grows linearly with its keys is counted in lumenfold_sample_host_cost_tests).
# Keys of four characters in base 36; the last one, 99999, is "255r".
awk 'BEGIN {
    a = "0123456789abcdefghijklmnopqrstuvwxyz"; printf "{\"id_unencrypted\": \"x\""
    for (i = 0; i < 100000; i++) {
        k = ""; v = i
        for (d = 0; d < 4; d++) { k = substr(a, v % 36 + 1, 1) k; v = int(v / 36) }
        printf ",\"%s\":1", k
    }
    print "}" }' >many.jsonl
"$host" -l many.log -o many.jsonl.out many.jsonl >/dev/null 2>errors.txt ||
    fail "100,000 keys: $(cat errors.txt)"
jq -e '.fields | length == 100001 and ."255r" == "1"' many.jsonl.out >/dev/null ||
    fail "the line of 100,000 keys was not recorded"

# --- a closed pipe: SIGPIPE is ignored, the failed write is reported.
status=$({
    st=0
    "$host" --no-echo --synthetic 100000 -l epipe.log -o /dev/fd/3 3>&1 >epipe-summary.txt \
        2>epipe-errors.txt || st=$?
    echo $st >epipe-status.txt
} | head -c 100 >/dev/null; cat epipe-status.txt)
[ "$status" -eq 2 ] && grep -q 'cannot write /dev/fd/3: Broken pipe' epipe-errors.txt ||
    fail "a closed pipe as the output: status $status: $(cat epipe-errors.txt)"

# --- out of memory (an address-space limit; not under the sanitizers, which
# reserve far more): a clear message, exit 2, what was recorded is written.
if [ "$sanitized" != 1 ]; then
    { echo "$action"; cat many.jsonl; echo "$action"; } >oom.jsonl
    status=0
    (ulimit -v 60000 && exec "$host" -l oom.log -o oom.jsonl.out oom.jsonl) >summary.txt 2>errors.txt ||
        status=$?
    [ $status -eq 2 ] && grep -qx 'lumenfold-sample-host: error: out of memory' errors.txt &&
        grep -q 'oom.jsonl:2: error: recording stopped at this line' errors.txt ||
        fail "out of memory: status $status: $(cat errors.txt)"
    ! grep -q terminate errors.txt || fail "out of memory ended in std::terminate"
    grep -q ' 1 events recorded' summary.txt && [ "$(wc -l <oom.jsonl.out)" -eq 1 ] ||
        fail "the event before the failure was not written: $(cat summary.txt)"
fi

# --- SIGHUP, SIGINT and SIGTERM end the run after the current line: what was
# read is recorded and written, the summary is printed, the status is 128 +
# the signal's number. For SIGHUP the reader of standard output (a closed
# terminal's, say) has gone first: the summary's failed write must not kill
# the host.
wait_for_lines() {  # FILE COUNT PID: until FILE has COUNT lines, or PID has ended
    while kill -0 "$3" 2>/dev/null; do
        [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
        sleep 0.1
    done
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]
}
for case in "HUP 129" "INT 130" "TERM 143"; do
    read -r signal expected <<<"$case"
    rm -f signal.fifo stdout.fifo signal.jsonl signal.log summary.txt
    mkfifo signal.fifo stdout.fifo
    cat stdout.fifo >summary.txt &
    reader=$!
    "$host" --flush-each -l signal.log -o signal.jsonl signal.fifo >stdout.fifo 2>errors.txt &
    pid=$!
    exec 3>signal.fifo
    printf '%s\n%s\n' "$action" "$action" >&3
    wait_for_lines signal.jsonl 2 "$pid" || fail "SIG$signal: the lines before the signal were not recorded"
    if [ "$signal" = HUP ]; then
        kill "$reader"
        wait "$reader" 2>/dev/null || true
    fi
    kill -"$signal" "$pid"
    status=0
    wait "$pid" || status=$?
    exec 3>&-
    wait "$reader" 2>/dev/null || true
    [ "$status" -eq "$expected" ] || fail "SIG$signal: status $status, expected $expected: $(cat errors.txt)"
    grep -q "interrupted by SIG$signal" errors.txt || fail "SIG$signal: $(cat errors.txt)"
    [ "$(wc -l <signal.jsonl)" -eq 2 ] && jq -e -s 'length == 2' signal.jsonl >/dev/null ||
        fail "SIG$signal: the events file: $(cat signal.jsonl)"
    if [ "$signal" = HUP ]; then
        grep -q 'cannot write the summary to standard output: Broken pipe' errors.txt ||
            fail "SIGHUP: the summary's failed write was not reported: $(cat errors.txt)"
    else
        grep -q ' 2 events recorded, 0 lines rejected' summary.txt ||
            fail "SIG$signal: the summary: $(cat summary.txt)"
    fi
done
rm -f signal.fifo stdout.fifo

# --- options: GNU long options, the value after '=' or as the next argument,
# a unique prefix, '--' before an input named like an option.
printf '%s\n' "$action" >./--odd.jsonl
while IFS='|' read -r args expected; do
    status=0
    # shellcheck disable=SC2086
    "$host" $args >summary.txt 2>errors.txt || status=$?
    if [[ $expected == ok:* ]]; then
        [ $status -eq 0 ] && grep -qF "${expected#ok:}" summary.txt ||
            fail "'$args': status $status: $(cat summary.txt errors.txt)"
    else
        [ $status -eq 2 ] && grep -qF -- "$expected" errors.txt ||
            fail "'$args': status $status: $(cat errors.txt)"
    fi
done <<'EOF'
--synthetic=3 --log-file=opt1.log --output=opt1.jsonl|ok: 3 events recorded
--synthetic 3 --log-file opt2.log --output opt2.jsonl|ok: 3 events recorded
--synth=3 --log=opt3.log --out opt3.jsonl --no-e --flush|ok: 3 events recorded
-lopt4.log -o opt4.jsonl -- --odd.jsonl|ok: 1 events recorded
--synthetic=3 -l opt5.log -o opt5.jsonl --s=x|option '--s=x' is ambiguous (--store, --sink, --synthetic, --store-max-bytes, --sample, --sample-seed)
--synthetic=x|--synthetic needs a count, not 'x'
--synthetic=3 --echo=yes|option '--echo=yes' takes no value
--synthetic=3 --output|option '--output' needs a value
--synthetic=3 -q|unknown option '-q'
--synthetic=3 --store-max-bytes=10|--store-max-bytes belongs to --store
EOF

# --- with --store, the summary names the rows the store dropped for its size
# bound during this run, and such a run exits 1. One store through the
# cases: the second run's count is its own, not the store's total.
if [ -n "$tool" ]; then
    rm -f bounded.db*
    dropped_rows() { [ -e bounded.db ] && "$tool" stats bounded.db --json | jq .dropped_rows || echo 0; }
    # ARGUMENTS | events | whether rows are dropped
    while IFS='|' read -r args events drops; do
        before=$(dropped_rows)
        status=0
        # shellcheck disable=SC2086
        "$host" --no-echo -l bounded.log --store bounded.db $args >summary.txt 2>errors.txt || status=$?
        after=$(dropped_rows)
        if [ "$drops" = yes ]; then [ "$after" -gt "$before" ]; else [ "$after" -eq "$before" ]; fi ||
            fail "'$args': the store's dropped rows went from $before to $after"
        grep -qx "lumenfold-sample-host: $events events recorded, $((after - before)) dropped for the store's size bound, 0 lines rejected, .*" \
            summary.txt || fail "'$args': the summary does not count this run's $((after - before)) drops: $(cat summary.txt)"
        [ $status -eq "$([ "$drops" = yes ] && echo 1 || echo 0)" ] || fail "'$args': status $status"
    done <<'EOF'
--synthetic=20 --store-max-bytes=3000|20|yes
--synthetic=5 --store-max-bytes=3000|5|yes
--synthetic=5 --store-max-bytes=0|5|no
--synthetic=5|5|no
EOF
    # The store's own files beside it are never the log file or the input:
    # SQLite deletes or rewrites them. Refused before anything is written,
    # whether they exist yet or not, by any name.
    rm -f clash.db* clash-input.jsonl
    "$host" --no-echo -l clash-first.log --store clash.db --synthetic=3 >/dev/null 2>&1 ||
        fail "a store for the clash cases"
    echo '{"origin_server": "o", "context_identity": "i", "status": "s", "context_call": "c", "source_service": "v", "api_category": "a"}' >clash-input.jsonl
    mkdir -p sub
    # ARGUMENTS (the store is clash.db) | a file made first, holding an input line
    while IFS='|' read -r args made; do
        before=$(sqlite3 clash.db 'SELECT count(*) FROM events')
        # After sqlite3, which would take it for a damaged log and remove it.
        [ -z "$made" ] || cp clash-input.jsonl "$made"
        status=0
        # shellcheck disable=SC2086
        "$host" --no-echo --store clash.db $args >summary.txt 2>errors.txt || status=$?
        [ $status -eq 2 ] && grep -q "must not be the store's own -wal, -shm or -journal file" errors.txt ||
            fail "'$args': status $status: $(cat errors.txt)"
        rm -f "$made"
        [ "$(sqlite3 clash.db 'SELECT count(*) FROM events')" = "$before" ] ||
            fail "'$args': events were recorded"
    done <<'EOF'
-l clash.db-wal clash-input.jsonl|
-l clash.db-shm clash-input.jsonl|
-l clash.db-journal clash-input.jsonl|
-l ./sub/../clash.db-wal clash-input.jsonl|
-l host-clash.log clash.db-wal|clash.db-wal
-l host-clash.log ./sub/../clash.db-journal|clash.db-journal
EOF
    ln -sf clash.db-wal clash-link.log
    status=0
    : >clash.db-wal
    "$host" --no-echo --store clash.db -l clash-link.log clash-input.jsonl >/dev/null 2>errors.txt || status=$?
    [ $status -eq 2 ] || fail "a log file linked to the store's -wal: status $status"
    rm -f clash-link.log
    # The first run's dropped rows and those it kept make its 20 events.
    "$tool" stats bounded.db --json | jq -e '.pending_rows + .dropped_rows == 20 + 5 + 5 + 5' >/dev/null ||
        fail "the store does not hold what the runs recorded, less what they dropped"
fi

# --- the pipeline: --consent, --sample and --background, alone and composed
# as a host composes them (gate, sampler, background logger, the logger); the
# summary has a line for each piece asked for.
if "$host" --help | grep -q -- '--background'; then
    : >pipeline.jsonl
    for i in $(seq 1 10); do
        printf '%s\n%s\n' "$action" "$action" >>pipeline.jsonl
        echo "{\"event\": \"e$i\", \"id_unencrypted\": \"x$i\"}" >>pipeline.jsonl
    done
    # ARGUMENTS | events written | exit status | summary lines after the first (';' between)
    while IFS='|' read -r args written expected_status lines; do
        rm -f pipe.log pipe.jsonl
        status=0
        # shellcheck disable=SC2086
        "$host" -l pipe.log -o pipe.jsonl $args pipeline.jsonl >summary.txt 2>errors.txt || status=$?
        [ $status -eq "$expected_status" ] || fail "'$args': status $status: $(cat summary.txt errors.txt)"
        head -n 1 summary.txt | grep -qE "^lumenfold-sample-host: $written events recorded, 0 lines rejected, " ||
            fail "'$args': the summary: $(cat summary.txt)"
        if [ -e pipe.jsonl ]; then
            [ "$(wc -l <pipe.jsonl)" -eq "$written" ] || fail "'$args': $(wc -l <pipe.jsonl) lines written"
        fi
        IFS=';' read -r -a want <<<"$lines"
        [ "$(wc -l <summary.txt)" -eq $((1 + ${#want[@]})) ] ||
            fail "'$args': expected $((1 + ${#want[@]})) summary lines: $(cat summary.txt)"
        for line in "${want[@]}"; do
            grep -qxE "lumenfold-sample-host: $line" summary.txt ||
                fail "'$args': the summary lacks '$line': $(cat summary.txt)"
        done
    done <<'EOF'
--consent=granted|30|0|consent granted: 30 events handed on
--consent=denied|0|0|consent denied: 30 events deleted
--consent=unknown|0|0|consent unknown: 30 events held and deleted at the end without an answer, 0 deleted for a full hold
--sample=KeyValueEvent=0|20|0|sampled out: 10 \(KeyValueEvent 10\)
--sample=AnalyticsEvent=0 --sample=KeyValueEvent=1|10|0|sampled out: 20 \(AnalyticsEvent 20\)
--sample=KeyValueEvent=0 --sample=KeyValueEvent=1|30|0|sampled out: 0
--sample=Other=0|30|0|sampled out: 0
--background|30|0|background: 30 events queued, 0 dropped for a full queue, 0 lost at the end, 0 errors
--background --flush-each --no-echo|30|0|background: 30 events queued, 0 dropped for a full queue, 0 lost at the end, 0 errors
--consent=granted --sample=KeyValueEvent=0 --background|20|0|consent granted: 30 events handed on;sampled out: 10 \(KeyValueEvent 10\);background: 20 events queued, 0 dropped for a full queue, 0 lost at the end, 0 errors
--consent=denied --sample=KeyValueEvent=0 --background|0|0|consent denied: 30 events deleted;sampled out: 0;background: 0 events queued, 0 dropped for a full queue, 0 lost at the end, 0 errors
--background --output=/dev/full|0|2|background: 30 events queued, 0 dropped for a full queue, 0 lost at the end, [1-9][0-9]* errors \(the last: cannot write /dev/full: No space left on device\)
EOF

    # A fraction keeps the same events under the same seed, others under
    # another seed.
    n=0
    for seed in 5 5 6; do
        run=seed-$seed-$n.jsonl
        n=$((n + 1))
        "$host" --no-echo -l seed.log -o "$run" --sample=AnalyticsEvent=0.5 --sample-seed=$seed \
            --synthetic=200 >summary.txt 2>errors.txt || fail "--sample-seed=$seed: $(cat errors.txt)"
    done
    sessions() { jq -c '.fields.session_sequence' "$1" | tr '\n' ' '; }
    [ "$(sessions seed-5-0.jsonl)" = "$(sessions seed-5-1.jsonl)" ] || fail "the same seed kept other events"
    [ "$(sessions seed-5-0.jsonl)" != "$(sessions seed-6-2.jsonl)" ] || fail "another seed kept the same events"
    kept=$(wc -l <seed-5-0.jsonl)
    [ "$kept" -gt 50 ] && [ "$kept" -lt 150 ] || fail "a half kept $kept of 200"

    # Refused before anything is recorded.
    while IFS='|' read -r args expected; do
        status=0
        # shellcheck disable=SC2086
        "$host" --synthetic=1 -l refused.log -o refused.jsonl $args >summary.txt 2>errors.txt || status=$?
        [ $status -eq 2 ] && grep -qF -- "$expected" errors.txt || fail "'$args': status $status: $(cat errors.txt)"
        [ ! -e refused.jsonl ] || fail "'$args': an output file was made"
    done <<'EOF'
--consent=maybe|--consent is granted, denied or unknown, not 'maybe'
--consent=|--consent is granted, denied or unknown, not ''
--sample=AnalyticsEvent|--sample needs TYPE=FRACTION with a fraction from 0 to 1, not 'AnalyticsEvent'
--sample==0.5|--sample needs TYPE=FRACTION with a fraction from 0 to 1, not '=0.5'
--sample=AnalyticsEvent=1.5|--sample needs TYPE=FRACTION with a fraction from 0 to 1, not 'AnalyticsEvent=1.5'
--sample=AnalyticsEvent=nan|--sample needs TYPE=FRACTION with a fraction from 0 to 1, not 'AnalyticsEvent=nan'
--sample=AnalyticsEvent=-0.1|--sample needs TYPE=FRACTION with a fraction from 0 to 1, not 'AnalyticsEvent=-0.1'
--sample-seed=x|--sample-seed needs a count, not 'x'
--background=1|option '--background=1' takes no value
EOF

    # With --store, the events sampled out reach the store's statistics, and
    # add up over runs.
    if [ -n "$tool" ]; then
        rm -f sampled.db*
        for run in 1 2; do
            "$host" --no-echo -l sampled.log --store sampled.db --background --sample=KeyValueEvent=0 \
                pipeline.jsonl >summary.txt 2>errors.txt || fail "--store with the pipeline: $(cat errors.txt)"
            "$tool" stats sampled.db >stats.txt
            grep -qx "sampled out: $((10 * run))" stats.txt && grep -qx "pending rows: $((20 * run))" stats.txt ||
                fail "run $run: the store's stats: $(cat stats.txt)"
            "$tool" stats sampled.db --json | jq -e ".sampled_out == $((10 * run)) and .expired_rows == 0" >/dev/null ||
                fail "run $run: stats --json: $("$tool" stats sampled.db --json)"
        done
    fi
fi

# --- help and version.
"$host" --help >help.txt
grep -q '^Usage: lumenfold-sample-host' help.txt || fail "--help"
grep -q 'more than one key that contains "unencrypted"' help.txt &&
    grep -q 'SIGHUP (129)' help.txt || fail "--help does not say what is refused"
help=$(tr -s ' \n' ' ' <help.txt)
for part in "rows the store dropped during the run for its size bound" \
    "the bytes read of the input's size when it is a file, the share and the time left" \
    "the store dropped rows for its size bound or the background logger dropped or lost events" \
    "--consent=granted|denied|unknown" "--sample=TYPE=FRACTION" "--sample-seed=N"; do
    [[ $help == *"$part"* ]] || fail "--help does not say '$part'"
done
"$host" --version | grep -E '^lumenfold-sample-host [0-9]+\.[0-9]+\.[0-9]+$' >/dev/null || fail "--version"
echo "sample host test passed"
