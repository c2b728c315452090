# Shell functions the upload tests share; sourced, never run. Defines
# functions only: the caller keeps its own options, traps and folders.
#   fail MESSAGE                 prints "FAIL: MESSAGE" and exits 1
#   free_port                    a loopback port nothing listens on now
#   start_receiver DIR SCHEME [ARG...]
#                                starts the OTLP receiver stand-in
#                                ($LUMENFOLD_OTLP_RECEIVER) in DIR with the
#                                given arguments, adds its process to the
#                                caller's pids array, and sets url to its
#                                logs endpoint over SCHEME (http or https)
#   pending STORE, refused STORE the store's pending and refused rows, read
#                                with the store tool ($tool)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# bash alone: a fresh system has no python. Another program may still take
# the port before the server does; the start then fails and says so.
free_port() {
    local port
    for _ in $(seq 1 100); do
        port=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    echo "no free loopback port found" >&2
    return 1
}

start_receiver() {
    local dir=$1 scheme=$2
    shift 2
    mkdir -p "$dir"
    node "$LUMENFOLD_OTLP_RECEIVER" --dir="$dir" "$@" &
    pids+=($!)
    for _ in $(seq 1 200); do
        [ -s "$dir/port" ] && break
        sleep 0.05
    done
    [ -s "$dir/port" ] || fail "the receiver in $dir did not start"
    url="$scheme://127.0.0.1:$(cat "$dir/port")/v1/logs"
}

pending() { "$tool" stats "$1" --json | jq -r .pending_rows; }
refused() { "$tool" stats "$1" --json | jq -r .refused_rows; }
