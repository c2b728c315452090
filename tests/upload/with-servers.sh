#!/usr/bin/env bash
# Starts what the uploader's server tests need, runs a command, stops it all.
#   with-servers.sh WORK [--otlp] [--clickhouse] [--cluster] -- COMMAND...
# WORK: a scratch folder (emptied first).
#   --otlp        the OTLP receiver stand-in and its strict decoder, with
#                 their npm packages (npm ci): LUMENFOLD_OTLP_RECEIVER names
#                 the receiver's script (run with node)
#   --clickhouse  one ClickHouse server: LUMENFOLD_CLICKHOUSE_DIR
#   --cluster     two ClickHouse servers that know each other as the two
#                 shards of the cluster lumenfold_shards:
#                 LUMENFOLD_CLICKHOUSE_SHARDS="DIR1 DIR2"
# LUMENFOLD_CLICKHOUSE_SCRIPT names tests/upload/clickhouse.sh for the tests
# that stop and start a server. Exit status: the command's; 77 when
# something cannot be installed or started here (the reason on standard
# error), so that ctest reports the test as skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/deps.sh"

[ $# -ge 2 ] || { echo "usage: with-servers.sh WORK [--otlp] [--clickhouse] [--cluster] -- COMMAND..." >&2; exit 2; }
work=$1
shift
otlp=0 clickhouse=0 cluster=0
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    case $1 in
        --otlp) otlp=1 ;;
        --clickhouse) clickhouse=1 ;;
        --cluster) cluster=1 ;;
        *) echo "with-servers.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ "${1:-}" = "--" ] && shift
[ $# -ge 1 ] || { echo "with-servers.sh: no command" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
started=()
cleanup() {
    local d
    for d in "${started[@]}"; do
        "$here/clickhouse.sh" stop "$d" || true
    done
}
trap cleanup EXIT
skip() {
    echo "skipped: $*" >&2
    exit 77
}

if [ $otlp -eq 1 ]; then
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        lumenfold_require_packages nodejs npm >&2 || skip "node and npm are not installed and cannot be installed here"
    fi
    command -v protoc >/dev/null || lumenfold_require_packages protobuf-compiler >&2 ||
        skip "protoc is not installed and cannot be installed here"
    # The packages are installed once for every suite of this build folder
    # (beside WORK), again when the lock file changes. A failed install is
    # remembered for ten minutes, so that the suites after it skip at once
    # instead of each waiting for npm's retries.
    shared=$(dirname "$work")/node
    otlp_dir=$root/tests/store/otlp
    lock=$otlp_dir/package-lock.json
    if [ -f "$shared/failed" ] && cmp -s "$lock" "$shared/failed.lock" &&
        [ -n "$(find "$shared/failed" -mmin -10)" ]; then
        skip "$(cat "$shared/failed")"
    fi
    if [ ! -f "$shared/ok" ] || ! cmp -s "$lock" "$shared/otlp/package-lock.json"; then
        rm -rf "$shared"
        mkdir -p "$shared/otlp"
        cp "$otlp_dir/package.json" "$lock" "$shared/otlp/"
        # One retry: a refused certificate or a missing registry does not pass.
        if ! (cd "$shared/otlp" && npm ci --no-audit --no-fund --loglevel=error --fetch-retries=1 \
            --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000) >&2; then
            echo "the strict decoder's npm packages cannot be installed (npm ci)" >"$shared/failed"
            cp "$lock" "$shared/failed.lock"
            skip "$(cat "$shared/failed")"
        fi
        touch "$shared/ok"
    fi
    # The scripts themselves are copied each time: they may have changed.
    mkdir -p "$work/node/otlp"
    cp -r "$otlp_dir/strict-decode.mjs" "$otlp_dir/proto" "$otlp_dir/package.json" "$work/node/otlp/"
    ln -s "$shared/otlp/node_modules" "$work/node/otlp/node_modules"
    cp "$here/otlp-receiver.mjs" "$work/node/"
    export LUMENFOLD_OTLP_RECEIVER=$work/node/otlp-receiver.mjs
    # A certificate authority of the test's own and a certificate it signed
    # for 127.0.0.1, for the receiver's HTTPS form: LUMENFOLD_TLS_DIR holds
    # ca.pem, cert.pem and key.pem.
    command -v openssl >/dev/null || lumenfold_require_packages openssl >&2 ||
        skip "openssl is not installed and cannot be installed here"
    tls=$work/tls
    mkdir -p "$tls"
    (
        cd "$tls"
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Lumenfold test authority" \
            -keyout ca-key.pem -out ca.pem
        openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout key.pem -out cert.csr
        printf 'subjectAltName=IP:127.0.0.1\n' >ext.cnf
        openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
            -extfile ext.cnf -out cert.pem
    ) >/dev/null 2>&1 || skip "openssl could not make the test certificates"
    export LUMENFOLD_TLS_DIR=$tls
fi

start_server() {
    local dir=$1 cluster=${2:-}
    "$here/clickhouse.sh" start "$dir" $cluster
    local rc=$?
    [ $rc -eq 0 ] && started+=("$dir")
    return $rc
}
. "$here/server-support.sh"

export LUMENFOLD_CLICKHOUSE_SCRIPT=$here/clickhouse.sh
if [ $clickhouse -eq 1 ]; then
    start_server "$work/ch" || skip "ClickHouse cannot be started here"
    export LUMENFOLD_CLICKHOUSE_DIR=$work/ch
fi
if [ $cluster -eq 1 ]; then
    # Each shard's TCP port is in both configurations, so the pair is started
    # again on new ports when one of them cannot start (three tries).
    cluster_started=0
    for _ in 1 2 3; do
        for d in shard1 shard2; do
            "$here/clickhouse.sh" stop "$work/$d" 2>/dev/null || true
            rm -rf "${work:?}/$d"
            mkdir -p "$work/$d"
            free_port >"$work/$d/tcp_port"
        done
        # One password for both, so that each can query the other.
        (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$work/shard1/password")
        cp "$work/shard1/password" "$work/shard2/password"
        ports="$(cat "$work/shard1/tcp_port"),$(cat "$work/shard2/tcp_port")"
        if start_server "$work/shard1" "$ports" && start_server "$work/shard2" "$ports"; then
            cluster_started=1
            break
        fi
    done
    [ $cluster_started -eq 1 ] || skip "ClickHouse cannot be started here"
    export LUMENFOLD_CLICKHOUSE_SHARDS="$work/shard1 $work/shard2"
fi

"$@"
