#!/usr/bin/env bash
# Runs Debian's clickhouse-server for the uploader's tests: on loopback only,
# with a data folder, a configuration and a password of its own, never the
# system's service.
#   clickhouse.sh start DIR [CLUSTER_PORTS]  installs the package when missing,
#       starts a server in DIR on free loopback ports and waits until it
#       answers; writes DIR/http_port, DIR/tcp_port and DIR/password (a random
#       password of the user "lumenfold", readable by the owner only); ports
#       already written there are kept.
#       CLUSTER_PORTS, "TCP1,TCP2": the server also knows the cluster
#       "lumenfold_shards" of two shards at those loopback TCP ports.
#   clickhouse.sh stop DIR                   stops the server of DIR
#   clickhouse.sh kill DIR                   ends it with SIGKILL, as a crash would
#   clickhouse.sh restart DIR                stops it and starts it again on
#       the same ports and data
# Exit status: 0 done; 77 ClickHouse cannot be installed or started here
# (the reason on standard error); 1 anything else.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/deps.sh"

usage() {
    echo "usage: clickhouse.sh start DIR [TCP1,TCP2] | stop DIR | kill DIR | restart DIR" >&2
    exit 1
}
[ $# -ge 2 ] || usage
command=$1
dir=$2

. "$here/server-support.sh"

server_binary() {
    for b in /usr/bin/clickhouse-server /usr/sbin/clickhouse-server; do
        [ -x "$b" ] && { echo "$b"; return 0; }
    done
    return 1
}

write_config() {
    local http=$1 tcp=$2 inter=$3 cluster=$4
    mkdir -p "$dir/data" "$dir/tmp" "$dir/user_files" "$dir/log"
    local remote=""
    if [ -n "$cluster" ]; then
        local p1=${cluster%,*} p2=${cluster#*,}
        remote="<remote_servers><lumenfold_shards>
            <shard><replica><host>127.0.0.1</host><port>$p1</port>
                <user>lumenfold</user><password>$(cat "$dir/password")</password></replica></shard>
            <shard><replica><host>127.0.0.1</host><port>$p2</port>
                <user>lumenfold</user><password>$(cat "$dir/password")</password></replica></shard>
        </lumenfold_shards></remote_servers>"
    fi
    cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>$dir/log/server.log</log>
        <errorlog>$dir/log/server.err.log</errorlog>
        <size>10M</size>
        <count>1</count>
    </logger>
    <http_port>$http</http_port>
    <tcp_port>$tcp</tcp_port>
    <interserver_http_port>$inter</interserver_http_port>
    <listen_host>127.0.0.1</listen_host>
    <max_connections>64</max_connections>
    <keep_alive_timeout>30</keep_alive_timeout>
    <max_concurrent_queries>32</max_concurrent_queries>
    <uncompressed_cache_size>67108864</uncompressed_cache_size>
    <mark_cache_size>67108864</mark_cache_size>
    <path>$dir/data/</path>
    <tmp_path>$dir/tmp/</tmp_path>
    <user_files_path>$dir/user_files/</user_files_path>
    <users_config>$dir/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mlock_executable>false</mlock_executable>
    $remote
</yandex>
XML
    local hash
    hash=$(printf '%s' "$(cat "$dir/password")" | sha256sum | cut -d' ' -f1)
    cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>
    <users>
        <lumenfold>
            <password_sha256_hex>$hash</password_sha256_hex>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </lumenfold>
    </users>
    <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
        <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
    </interval></default></quotas>
</yandex>
XML
    chmod 600 "$dir/config.xml" "$dir/users.xml"
}

wait_ready() {
    local http=$1
    for _ in $(seq 1 120); do
        if curl -sf "http://127.0.0.1:$http/ping" >/dev/null 2>&1; then
            return 0
        fi
        if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
            echo "clickhouse-server ended while starting:" >&2
            tail -5 "$dir/log/server.err.log" "$dir/log/stdout" >&2 2>/dev/null || true
            return 1
        fi
        sleep 0.5
    done
    echo "clickhouse-server did not answer within 60 s" >&2
    return 1
}

launch() {
    local binary
    binary=$(server_binary)
    # Its own session, so that a test's process group does not take it along.
    setsid "$binary" --config-file="$dir/config.xml" >"$dir/log/stdout" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    wait_ready "$(cat "$dir/http_port")"
}

stop_server() {
    [ -f "$dir/pid" ] || return 0
    local pid
    pid=$(cat "$dir/pid")
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 60); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.5
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/pid"
}

case $command in
    start)
        if ! server_binary >/dev/null || ! command -v curl >/dev/null; then
            if ! lumenfold_require_packages "${LUMENFOLD_SERVER_PACKAGES[@]}" >&2; then
                echo "skipped: clickhouse-server is not installed and cannot be installed here" >&2
                exit 77
            fi
        fi
        if ! server_binary >/dev/null; then
            echo "skipped: no clickhouse-server program after installing the package" >&2
            exit 77
        fi
        mkdir -p "$dir"
        dir=$(cd "$dir" && pwd)
        if [ ! -s "$dir/password" ]; then
            (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/password")
        fi
        # Ports already written (a cluster's, chosen before its servers start)
        # are kept; the others are chosen again when another program took one
        # before the server could (three tries).
        preset_tcp=0
        [ -s "$dir/tcp_port" ] && preset_tcp=1
        echo "${3:-}" >"$dir/cluster"
        started=0
        for _ in 1 2 3; do
            free_port >"$dir/http_port"
            [ $preset_tcp -eq 1 ] || free_port >"$dir/tcp_port"
            free_port >"$dir/inter_port"
            write_config "$(cat "$dir/http_port")" "$(cat "$dir/tcp_port")" "$(cat "$dir/inter_port")" "${3:-}"
            if launch; then
                started=1
                break
            fi
            stop_server
        done
        if [ $started -eq 0 ]; then
            echo "skipped: clickhouse-server could not be started here" >&2
            exit 77
        fi
        ;;
    stop)
        stop_server
        ;;
    kill)
        if [ -f "$dir/pid" ]; then
            pid=$(cat "$dir/pid")
            kill -KILL "$pid" 2>/dev/null || true
            while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
            rm -f "$dir/pid"
        fi
        ;;
    restart)
        dir=$(cd "$dir" && pwd)
        stop_server
        launch
        ;;
    *)
        usage
        ;;
esac
