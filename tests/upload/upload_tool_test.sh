#!/usr/bin/env bash
# lumenfold-store upload end to end against the OTLP receiver stand-in, on
# stores the sample host wrote: faults then success, a refused batch, a
# refused request whose token is never shown, and the sample host's own
# --upload.
#   upload_tool_test.sh TOOL SAMPLE_HOST WORK   (LUMENFOLD_OTLP_RECEIVER set by
#   with-servers.sh --otlp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$1
host=$2
work=$3
[ -n "${LUMENFOLD_OTLP_RECEIVER:-}" ] || { echo "skipped: no OTLP receiver" >&2; exit 77; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"
. "$here/server-support.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# Starts a receiver in folder $1 with the faults $2; sets url.
receiver() { start_receiver "$1" http --faults="$2"; }
# The distinct event ids a receiver kept, in order.
ids() { cut -d' ' -f2 "$1/received" | sort -n | uniq; }

"$host" --synthetic=2500 --store=a.db --log-file=a.log >/dev/null 2>&1 || fail "the sample host failed"
[ "$(pending a.db)" = 2500 ] || fail "the store does not hold 2500 events"
id=$("$tool" stats a.db --json | jq -r .store_id)

# 1. Faults on the first batch: 503 with Retry-After, 429, a dropped
# connection (twice: libcurl itself retries once on a reused connection), an
# answer slower than the whole timeout. The run gives up at its timeout with
# nothing acknowledged that was not accepted; the next one delivers it all.
receiver r1 "503:ra=1,429,drop,drop,slow=8000"
status=0
"$tool" upload a.db --endpoint="$url" --timeout=4 2>err1.txt || status=$?
[ $status -eq 2 ] || { cat err1.txt; fail "an upload past its timeout exits with $status, not 2"; }
grep -q "uploaded 0 events in" err1.txt || { cat err1.txt; fail "the summary of the failed run"; }
[ "$(pending a.db)" = 2500 ] || fail "the failed run acknowledged events"
"$tool" upload a.db --endpoint="$url" 2>err2.txt || { cat err2.txt; fail "the second run failed"; }
grep -q "uploaded 2500 events (ids 1 to 2500) in 3 requests, 0 retries, 0 refused" err2.txt ||
    { cat err2.txt; fail "the summary of the second run"; }
[ "$(pending a.db)" = 0 ] || fail "events left pending after the second run"
[ "$(ids r1 | wc -l)" = 2500 ] || fail "the receiver has not every event"
[ "$(ids r1 | head -1)" = 1 ] && [ "$(ids r1 | tail -1)" = 2500 ] || fail "the receiver's ids"
[ "$(cut -d' ' -f1 r1/received | sort -u)" = "$id" ] || fail "a record without the store's id"
[ ! -s r1/refused ] || { cat r1/refused; fail "a request did not decode strictly"; }

# 2. A 400 on the second batch: set aside and counted, the rest arrives, exit 1.
"$host" --synthetic=2500 --store=b.db --log-file=b.log >/dev/null 2>&1 || fail "the sample host failed"
receiver r2 "ok,400"
status=0
"$tool" upload b.db --endpoint="$url" --no-gzip --batch=1000 2>err3.txt || status=$?
[ $status -eq 1 ] || { cat err3.txt; fail "a refused batch exits with $status, not 1"; }
grep -q "uploaded 1500 events (ids 1 to 2500) in 3 requests, 0 retries, 1000 refused" err3.txt ||
    { cat err3.txt; fail "the summary with a refused batch"; }
[ "$(pending b.db)" = 0 ] && [ "$(refused b.db)" = 1000 ] || fail "the refused batch is not kept aside"
[ "$(ids r2 | wc -l)" = 1500 ] || fail "the other batches did not all arrive"
"$tool" export b.db --refused >refused.jsonl 2>/dev/null || fail "export --refused failed"
head -1 refused.jsonl | jq -e '.id == 1001 and (.reason | startswith("HTTP 400"))' >/dev/null ||
    fail "the refused rows' reason"
grep -q " identity " r2/requests || fail "--no-gzip still compressed"

# 3. A refused request (401): nothing is set aside, exit 2, and the header's
# value is shown nowhere, from the command line or from a file.
"$host" --synthetic=10 --store=c.db --log-file=c.log >/dev/null 2>&1 || fail "the sample host failed"
receiver r3 "401,401"
printf 'X-Api-Key: file-secret-4b1d\n' >headers.txt
for args in "--header=Authorization: Bearer cmd-secret-77af" "--header=@headers.txt"; do
    status=0
    "$tool" upload c.db --endpoint="$url" "$args" >out4.txt 2>err4.txt || status=$?
    [ $status -eq 2 ] || fail "a 401 exits with $status, not 2"
    grep -q "refused: HTTP 401" err4.txt || { cat err4.txt; fail "the 401 is not reported"; }
    ! grep -q "secret" err4.txt out4.txt || fail "a header's value was shown"
    [ "$(pending c.db)" = 10 ] && [ "$(refused c.db)" = 0 ] || fail "a 401 set events aside"
done
status=0
"$tool" upload c.db --endpoint="$url" "--header=Bad Header: v-secret" 2>err5.txt || status=$?
[ $status -eq 2 ] && ! grep -q secret err5.txt || fail "a malformed header is not refused silently"

# 4. --follow uploads while the host records, and drains after SIGTERM.
"$host" --synthetic=10 --store=e.db --log-file=e.log >/dev/null 2>&1 || fail "the sample host failed"
receiver r5 ""
"$tool" upload e.db --endpoint="$url" --follow --timeout=60 2>err7.txt &
follower=$!
"$host" --synthetic=2000 --store=e.db --log-file=e.log >/dev/null 2>&1 || fail "the sample host failed"
# Its first pass has begun, so the signal finds it waiting for one.
for _ in $(seq 1 400); do
    [ -s r5/requests ] && break
    sleep 0.05
done
kill -TERM "$follower"
status=0
wait "$follower" || status=$?
[ $status -eq 0 ] || { cat err7.txt; fail "upload --follow exits with $status after SIGTERM"; }
grep -q "uploaded 2010 events" err7.txt || { cat err7.txt; fail "the summary of --follow"; }
[ "$(pending e.db)" = 0 ] && [ "$(ids r5 | wc -l)" = 2010 ] || fail "--follow did not deliver everything"

# 5. The sample host uploads beside its recording and drains before it exits.
if "$host" --help | grep -q -- '--upload'; then
    receiver r4 "503,ok"
    "$host" --synthetic=3000 --store=d.db --log-file=d.log --upload="$url" >/dev/null 2>err6.txt ||
        { cat err6.txt; fail "the sample host with --upload failed"; }
    [ "$(pending d.db)" = 0 ] || fail "the sample host left events pending"
    [ "$(ids r4 | wc -l)" = 3000 ] || fail "the sample host's receiver has not every event"
fi
echo "ok"
