#!/usr/bin/env bash
# lumenfold-store upload through an HTTP proxy (Debian's tinyproxy, started
# here on a loopback port of its own with its own configuration and log) to
# the OTLP receiver stand-in. libcurl takes the proxy from the uploading
# process's environment, so the variables are set for the tool alone:
#   - http_proxy: every request goes through the proxy (its log shows each
#     one) and the events arrive once each, all acknowledged;
#   - https_proxy: the same over HTTPS, through one CONNECT tunnel;
#   - no_proxy naming the receiver's host: delivered, the proxy sees nothing;
#   - a proxy nothing listens on: a transient failure until the timeout whose
#     message names the proxy's address, nothing acknowledged;
#   - a proxy's user and password in the variable (tinyproxy then asks for
#     them): accepted, refused with 407, unreachable or unresolvable, the
#     password appears in no output, on a terminal or in files.
#   upload_proxy_test.sh TOOL SAMPLE_HOST WORK   (LUMENFOLD_OTLP_RECEIVER and
#   LUMENFOLD_TLS_DIR set by with-servers.sh --otlp)
# Exit status 77 (skipped) where tinyproxy cannot be installed or started.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"
tool=$1
host=$2
work=$3
[ -n "${LUMENFOLD_OTLP_RECEIVER:-}" ] && [ -n "${LUMENFOLD_TLS_DIR:-}" ] ||
    { echo "skipped: no OTLP receiver or no test authority" >&2; exit 77; }
command -v tinyproxy >/dev/null || lumenfold_require_packages "${LUMENFOLD_PROXY_PACKAGES[@]}" >&2 ||
    { echo "skipped: tinyproxy is not installed and cannot be installed here" >&2; exit 77; }
command -v tinyproxy >/dev/null || { echo "skipped: no tinyproxy program after installing it" >&2; exit 77; }
command -v script >/dev/null || { echo "skipped: no script(1) for a terminal" >&2; exit 77; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"
ca=$LUMENFOLD_TLS_DIR/ca.pem
. "$here/server-support.sh"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT


# Starts tinyproxy in folder $1, asking for the user and password $2 and $3
# when given; sets proxy_port. Another program may take the port first: then
# it starts again on another (three tries).
proxy() {
    local dir=$1 user=${2:-} password=${3:-} pid
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    for _ in 1 2 3; do
        proxy_port=$(free_port)
        rm -f "$dir/log"
        {
            echo "Port $proxy_port"
            echo "Listen 127.0.0.1"
            echo "Allow 127.0.0.1"
            echo "Timeout 30"
            echo "MaxClients 20"
            echo "LogFile \"$dir/log\""
            echo "LogLevel Info"
            echo "PidFile \"$dir/pid\""
            [ -z "$user" ] || echo "BasicAuth $user $password"
        } >"$dir/tinyproxy.conf"
        tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/out.txt" 2>&1 &
        pid=$!
        pids+=("$pid")
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            if (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null; then
                # The probe itself is logged as a connection without a request.
                return 0
            fi
            sleep 0.05
        done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    cat "$dir/out.txt" "$dir/log" >&2 2>/dev/null || true
    echo "skipped: tinyproxy could not be started on a loopback port" >&2
    exit 77
}
# The requests a proxy forwarded: plain ones by their URL, tunnels by CONNECT.
forwarded() { grep -c "Request (file descriptor [0-9]*): $2" "$1/log" || true; }

# Starts a receiver in folder $1 (HTTPS when $2 is https); sets url.
receiver() {
    if [ "${2:-http}" = https ]; then
        start_receiver "$1" https --tls="$LUMENFOLD_TLS_DIR/cert.pem,$LUMENFOLD_TLS_DIR/key.pem"
    else
        start_receiver "$1" http
    fi
}
received() { [ -f "$1/received" ] && wc -l <"$1/received" || echo 0; }
distinct() { [ -f "$1/received" ] && cut -d' ' -f2 "$1/received" | sort -u | wc -l || echo 0; }
store() {
    rm -f "$1" "$1-wal" "$1-shm"
    "$host" --synthetic="$2" --store="$1" --log-file="$1.log" >/dev/null 2>&1 || fail "the sample host failed"
}
# Runs the tool with only the proxy variables given as NAME=VALUE before
# "--" (whatever this shell inherited is removed first).
with_proxy() {
    local vars=()
    while [ "$1" != "--" ]; do
        vars+=("$1")
        shift
    done
    shift
    env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
        -u no_proxy -u NO_PROXY "${vars[@]}" "$@"
}

proxy p
open_port=$proxy_port
dead=$(free_port)

# --- where the requests go: case|scheme|variables (space-separated)|status|
# requests the proxy forwards (plain, tunnels)|what the message says
while IFS='|' read -r name scheme vars want through says; do
    store t.db 2500
    receiver "r-$name" "$scheme"
    before_plain=$(forwarded p "POST http://")
    before_tunnel=$(forwarded p "CONNECT ")
    read -ra vars <<<"$vars"
    # A failure is retried until the timeout: the shortest there is.
    timeout=30
    [ "$want" -eq 0 ] || timeout=1
    args=(upload t.db --endpoint="$url" --batch=1000 --timeout=$timeout)
    [ "$scheme" = https ] && args+=(--ca-file="$ca")
    status=0
    with_proxy "${vars[@]}" -- "$tool" "${args[@]}" >out.txt 2>err.txt || status=$?
    [ $status -eq "$want" ] || { cat err.txt >&2; fail "$name: exit $status, not $want"; }
    echo "$name: $(tail -1 err.txt)"
    plain=$(($(forwarded p "POST http://") - before_plain))
    tunnels=$(($(forwarded p "CONNECT ") - before_tunnel))
    [ "$plain,$tunnels" = "$through" ] ||
        { cat p/log >&2; fail "$name: the proxy forwarded $plain requests and $tunnels tunnels, not $through"; }
    if [ "$want" -eq 0 ]; then
        grep -q "uploaded 2500 events (ids 1 to 2500) in 3 requests, 0 retries, 0 refused$" err.txt ||
            { cat err.txt >&2; fail "$name: summary"; }
        [ "$(pending t.db)" = 0 ] || fail "$name: events left pending"
        [ "$(received "r-$name")" = 2500 ] && [ "$(distinct "r-$name")" = 2500 ] ||
            fail "$name: the receiver did not get each event once"
        [ ! -s "r-$name/refused" ] || fail "$name: a request did not decode strictly"
    else
        grep -Eq "uploaded 0 events in [0-9]+ requests?, [0-9]+ retr(y|ies), 0 refused: not delivered before the deadline: .*$says" err.txt ||
            { cat err.txt >&2; fail "$name: the message does not say why"; }
        [ "$(pending t.db)" = 2500 ] || fail "$name: events were acknowledged"
        [ ! -s "r-$name/requests" ] || fail "$name: a request reached the receiver"
    fi
done <<EOF
http_proxy|http|http_proxy=http://127.0.0.1:$open_port|0|3,0|
https_proxy|https|https_proxy=http://127.0.0.1:$open_port|0|0,1|
no_proxy names the receiver|http|http_proxy=http://127.0.0.1:$open_port no_proxy=127.0.0.1|0|0,0|
https_proxy does not take http|http|https_proxy=http://127.0.0.1:$open_port|0|0,0|
nothing listens at the proxy|http|http_proxy=http://127.0.0.1:$dead|2|0,0|127\.0\.0\.1 port $dead
nothing listens at the https proxy|https|https_proxy=http://127.0.0.1:$dead|2|0,0|127\.0\.0\.1 port $dead
EOF

# --- a proxy's password is never shown. tinyproxy asks for a user and
# password here; each case runs on a terminal (script, so that the progress
# line is drawn too) and with the output in files.
# case|scheme|proxy URL|status|what the output says. tinyproxy answers a
# POST it does not authorise with 407 and closes the connection before
# reading the body, so libcurl may see the connection reset instead (a
# transient failure); a tunnel it refuses (it answers CONNECT with 401)
# ends the upload at once, as a 407 does.
user=lumenfold
secret="px-$RANDOM$RANDOM-5e2a"
proxy pa "$user" "$secret"
auth_port=$proxy_port
while IFS='|' read -r name scheme proxy_url want says; do
    for place in terminal files; do
        store s.db 1200
        dir="s-$name-$place"
        receiver "$dir" "$scheme"
        before=$(grep -c "Request (file descriptor" pa/log || true)
        timeout=30
        [ "$want" -eq 0 ] || timeout=1
        args=(upload s.db --endpoint="$url" --batch=500 --timeout=$timeout)
        [ "$scheme" = https ] && args+=(--ca-file="$ca")
        variable=${scheme}_proxy
        status=0
        if [ $place = terminal ]; then
            # The variable goes into the script file, not script(1)'s record.
            {
                printf 'exec env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy'
                printf ' -u ALL_PROXY -u no_proxy -u NO_PROXY %q' "$variable=$proxy_url"
                printf ' %q' "$tool" "${args[@]}"
                printf '\n'
            } >run.sh
            script -q -e -c "bash run.sh" tty.txt </dev/null >/dev/null || status=$?
            tr "\r" "\n" <tty.txt >shown.txt
        else
            with_proxy "$variable=$proxy_url" -- "$tool" "${args[@]}" >out.txt 2>err.txt || status=$?
            cat out.txt err.txt >shown.txt
        fi
        [ $status -eq "$want" ] || { cat shown.txt >&2; fail "$name ($place): exit $status, not $want"; }
        grep -Eq "uploaded [0-9]+ events.*$says" shown.txt || { cat shown.txt >&2; fail "$name ($place): summary"; }
        ! grep -qF "$secret" shown.txt || { cat shown.txt >&2; fail "$name ($place): the proxy's password was shown"; }
        ! grep -qF "${secret:0:10}" shown.txt || fail "$name ($place): part of the proxy's password was shown"
        "$tool" export s.db --refused >refused.jsonl 2>/dev/null || fail "$name: export --refused"
        ! grep -qF "$secret" refused.jsonl || fail "$name ($place): a refused row's reason holds the password"
        if [ "$want" -eq 0 ]; then
            [ "$(pending s.db)" = 0 ] && [ "$(distinct "$dir")" = 1200 ] || fail "$name ($place): not delivered"
            [ $(($(grep -c "Request (file descriptor" pa/log) - before)) -ge 1 ] ||
                fail "$name ($place): the request did not go through the proxy"
        else
            [ "$(pending s.db)" = 1200 ] || fail "$name ($place): events were acknowledged"
            [ ! -s "$dir/requests" ] || fail "$name ($place): a request reached the receiver"
        fi
    done
done <<EOF
accepted|http|http://$user:$secret@127.0.0.1:$auth_port|0| in 3 requests, 0 retries, 0 refused$
accepted over a tunnel|https|http://$user:$secret@127.0.0.1:$auth_port|0| in 3 requests, 0 retries, 0 refused$
a wrong password, 407|http|http://$user:$secret-x@127.0.0.1:$auth_port|2|(refused: HTTP 407|Recv failure)
a wrong password, 407 for the tunnel|https|http://$user:$secret-x@127.0.0.1:$auth_port|2| in 1 request, 0 retries, 0 refused: refused: CONNECT tunnel failed, response 40[17]
nothing listens at the proxy|http|http://$user:$secret@127.0.0.1:$dead|2|port $dead
the proxy's name does not resolve|http|http://$user:$secret@proxy.invalid:3128|2|proxy.invalid
EOF
echo "ok"
