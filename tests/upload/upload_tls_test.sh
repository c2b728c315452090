#!/usr/bin/env bash
# lumenfold-store upload over HTTPS to the OTLP receiver stand-in, with the
# private certificate authority with-servers.sh made: the receiver's
# certificate is refused without --ca-file and accepted with it, one for
# another host name is refused with it; a refusal acknowledges nothing and
# says why. Then a header's value (a token) in success and failure cases:
# it appears in no output (standard output, standard error, the progress
# line on a terminal, the summary) and in no refused row's reason, also when
# the receiver echoes the request's headers in its answer.
#   upload_tls_test.sh TOOL SAMPLE_HOST WORK   (LUMENFOLD_OTLP_RECEIVER and
#   LUMENFOLD_TLS_DIR set by with-servers.sh --otlp)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$1
host=$2
work=$3
[ -n "${LUMENFOLD_OTLP_RECEIVER:-}" ] && [ -n "${LUMENFOLD_TLS_DIR:-}" ] ||
    { echo "skipped: no OTLP receiver or no test authority" >&2; exit 77; }
command -v script >/dev/null || { echo "skipped: no script(1) for a terminal" >&2; exit 77; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"
tls=$LUMENFOLD_TLS_DIR
ca=$tls/ca.pem
. "$here/server-support.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

# Starts a receiver in folder $1 with the faults $2 and the certificate and
# key $3 and $4; sets url.
receiver() { start_receiver "$1" https --faults="$2" --tls="$3,$4"; }
ids() { [ -f "$1/received" ] && cut -d' ' -f2 "$1/received" | sort -n | uniq | wc -l || echo 0; }
store() {
    rm -f "$1" "$1-wal" "$1-shm"
    "$host" --synthetic="$2" --store="$1" --log-file="$1.log" >/dev/null 2>&1 || fail "the sample host failed"
}

# A certificate the same authority signed for another host name.
(
    openssl req -newkey rsa:2048 -nodes -subj "/CN=elsewhere.invalid" -keyout other-key.pem -out other.csr
    printf 'subjectAltName=DNS:elsewhere.invalid\n' >other.cnf
    openssl x509 -req -in other.csr -CA "$ca" -CAkey "$tls/ca-key.pem" -CAcreateserial \
        -CAserial other.srl -days 2 -extfile other.cnf -out other.pem
) >openssl.log 2>&1 || { cat openssl.log >&2; fail "openssl could not make the other host's certificate"; }

# --- the certificate: case|certificate|--ca-file|status|what the message says
while IFS='|' read -r name cert key with_ca want says; do
    store t.db 1500
    receiver "r-$name" "" "$cert" "$key"
    args=()
    [ "$with_ca" = yes ] && args+=(--ca-file="$ca")
    status=0
    "$tool" upload t.db --endpoint="$url" --timeout=20 "${args[@]}" >out.txt 2>err.txt || status=$?
    [ $status -eq "$want" ] || { cat err.txt >&2; fail "$name: exit $status, not $want"; }
    echo "$name: $(tail -1 err.txt)"
    if [ "$want" -eq 0 ]; then
        [ "$(pending t.db)" = 0 ] && [ "$(ids "r-$name")" = 1500 ] || fail "$name: not every event arrived"
        [ ! -s "r-$name/refused" ] || fail "$name: a request did not decode strictly"
        grep -q "uploaded 1500 events (ids 1 to 1500) in 2 requests" err.txt || { cat err.txt >&2; fail "$name: summary"; }
    else
        grep -Eq "uploaded 0 events in 1 request, 0 retries, 0 refused: refused: .*($says)" err.txt ||
            { cat err.txt >&2; fail "$name: the message does not say why"; }
        [ "$(pending t.db)" = 1500 ] && [ "$(refused t.db)" = 0 ] || fail "$name: events were acknowledged or set aside"
        [ ! -s "r-$name/requests" ] || fail "$name: a request reached the receiver"
    fi
done <<EOF
untrusted authority|$tls/cert.pem|$tls/key.pem|no|2|certificate
another host name|$PWD/other.pem|$PWD/other-key.pem|yes|2|name|certificate subject
trusted with --ca-file|$tls/cert.pem|$tls/key.pem|yes|0|
EOF

# --- a header's value is never shown. Each case runs on a terminal (script),
# so that the progress line is drawn too, and once more with the output in
# files, each run with a receiver of its own.
# case|faults|certificate|--ca-file|header form|status
token="lf-token-$RANDOM$RANDOM-7c1e"
printf 'X-Api-Key: %s\n' "$token" >headers.txt
unavailable=$(printf '503,%.0s' $(seq 1 60))
while IFS='|' read -r name faults cert with_ca form want; do
    key=$tls/key.pem
    if [ "$cert" = other ]; then
        key=$PWD/other-key.pem
        cert=$PWD/other.pem
    else
        cert=$tls/cert.pem
    fi
    for place in terminal files; do
        store h.db 1200
        dir="h-$name-$place"
        receiver "$dir" "$faults" "$cert" "$key"
        args=(upload h.db --endpoint="$url" --batch=100 --timeout=6)
        [ "$with_ca" = yes ] && args+=(--ca-file="$ca")
        if [ "$form" = file ]; then
            args+=(--header=@headers.txt)
        else
            args+=("--header=Authorization: Bearer $token")
        fi
        status=0
        if [ $place = terminal ]; then
            # The command line, token included, goes into a script file:
            # script(1) writes the command itself into its record.
            { printf 'exec'; printf ' %q' "$tool" "${args[@]}"; printf '\n'; } >run.sh
            script -q -e -c "bash run.sh" tty.txt </dev/null >/dev/null || status=$?
            cat tty.txt >shown.txt
        else
            "$tool" "${args[@]}" >out.txt 2>err.txt || status=$?
            cat out.txt err.txt >shown.txt
        fi
        [ $status -eq "$want" ] || { cat shown.txt >&2; fail "$name ($place): exit $status, not $want"; }
        grep -q 'uploaded [0-9]* events' shown.txt || { cat shown.txt >&2; fail "$name ($place): no summary"; }
        ! grep -qF "$token" shown.txt || { cat shown.txt >&2; fail "$name ($place): the header's value was shown"; }
        ! grep -qF "${token:0:16}" shown.txt || fail "$name ($place): part of the header's value was shown"
        "$tool" export h.db --refused >refused.jsonl 2>/dev/null || fail "$name: export --refused"
        ! grep -qF "$token" refused.jsonl ||
            { cat refused.jsonl >&2; fail "$name ($place): a refused row's reason holds the header's value"; }
        # What the receiver answered is still reported.
        if [[ $faults == *40[01]* ]]; then
            grep -Eq 'HTTP 40[01]|[0-9]+ refused' shown.txt ||
                { cat shown.txt >&2; fail "$name ($place): the refusal is not reported"; }
        fi
        # The long case draws the progress line on the terminal (a share of
        # the total), so that the line itself was checked.
        if [ $place = terminal ] && [ "$name" = "retries shown in progress" ]; then
            grep -q '%' tty.txt || { cat -A tty.txt >&2; fail "no progress line was drawn"; }
        fi
    done
done <<EOF
success|ok|cert|yes|line|0
success from a file|ok|cert|yes|file|0
retries shown in progress|slow=1500,503:ra=1,503:ra=1|cert|yes|line|0
untrusted authority|ok|cert|no|line|2
another host name|ok|other|yes|file|2
401|401|cert|yes|line|2
401 echoing the headers|echo=401|cert|yes|line|2
400 echoing the headers, set aside|echo=400|cert|yes|file|1
400 echoing the headers on the second batch|ok,echo=400|cert|yes|line|1
503 until the timeout|$unavailable|cert|yes|line|2
EOF
echo "ok"
