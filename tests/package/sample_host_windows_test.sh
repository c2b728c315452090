#!/usr/bin/env bash
# The sample host built for Windows, run under the emulator (wine64), writes
# what the Linux sample host writes for the same input: its events, its echo,
# its messages, its summary and its exit status, times aside (masked before
# the comparison). With --store, lumenfold-store of each platform reads the
# same rows from the store its sample host wrote. Then a file name outside
# ASCII, given on the command line, names the output file.
#   sample_host_windows_test.sh LINUX_HOST LINUX_TOOL WINDOWS_HOST WINDOWS_TOOL EMULATOR WORK_DIR INPUT...
set -euo pipefail
linux=$1 linux_tool=$2 windows=$3 windows_tool=$4 emulator=$5 work=$6
shift 6

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Times: the records' UTC times, and the summary's duration and rate.
mask() {
    tr -d '\r' <"$1" | sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z?/TIME/g;
        s/, [0-9]+\.[0-9]+ s, [0-9]+ events\/s$/, SECONDS s, RATE events\/s/'
}

rm -rf "$work"
for input in "$@"; do
    name=$(basename "$input" .jsonl)
    for side in linux windows; do
        dir=$work/$name/$side
        mkdir -p "$dir"
        cp "$input" "$dir/input.jsonl"
        set +e
        if [ $side = linux ]; then
            (cd "$dir" && "$linux" -l echo.log -o events.jsonl input.jsonl >out.txt 2>err.txt)
        else
            (cd "$dir" && "$emulator" "$windows" -l echo.log -o events.jsonl input.jsonl >out.txt 2>err.txt)
        fi
        echo "exit status $?" >>"$dir/out.txt"
        set -e
    done
    for f in out.txt err.txt echo.log events.jsonl; do
        [ -s "$work/$name/linux/$f" ] || [ "$f" = err.txt ] || fail "$name: the Linux host wrote no $f"
        diff <(mask "$work/$name/linux/$f") <(mask "$work/$name/windows/$f") >&2 ||
            fail "$name: $f differs between Linux (<) and Windows (>)"
    done
    # The events as bytes: no CR LF in the files the host writes itself.
    ! grep -q $'\r' "$work/$name/windows/events.jsonl" "$work/$name/windows/echo.log" ||
        fail "$name: the Windows host wrote CR LF line ends into its files"
    echo "$name: the same output on Linux and Windows, times aside"

    [ "$linux_tool" != - ] && [ "$windows_tool" != - ] || continue
    # The store: the same rows, byte for byte (the pending bytes count them),
    # exported alike; only the store's random id differs.
    for side in linux windows; do
        dir=$work/$name/$side
        if [ $side = linux ]; then
            run=() host=$linux tool=$linux_tool
        else
            run=("$emulator") host=$windows tool=$windows_tool
        fi
        # Each step runs whatever the one before it answered (a refused line
        # makes the host exit with 1); the statuses are compared too.
        (
            cd "$dir"
            set +e
            "${run[@]}" "$host" -l store-echo.log --store events.db input.jsonl >store-out.txt 2>&1
            echo "exit status $?" >>store-out.txt
            "${run[@]}" "$tool" export events.db >export.jsonl 2>export-err.txt
            echo "exit status $?" >>export-err.txt
            "${run[@]}" "$tool" stats events.db >stats.txt 2>&1
            "${run[@]}" "$tool" check events.db >check.txt 2>&1
            echo "exit status $?" >>check.txt
        )
        grep -v '^store id: ' "$dir/stats.txt" >"$dir/stats-no-id.txt"
    done
    for f in store-out.txt export.jsonl export-err.txt stats-no-id.txt check.txt; do
        diff <(mask "$work/$name/linux/$f") <(mask "$work/$name/windows/$f") >&2 ||
            fail "$name: $f of the store differs between Linux (<) and Windows (>)"
    done
    echo "$name: the same store rows and tool output on Linux and Windows, times aside"
done

# A name outside ASCII (and above U+FFFF) reaches the program whole through
# its wide-character arguments and names the file it writes.
dir=$work/file-name
mkdir -p "$dir"
cp "$1" "$dir/input.jsonl"
output='événements-😀.jsonl'
(cd "$dir" && LC_ALL=C.UTF-8 "$emulator" "$windows" -l echo.log -o "$output" input.jsonl >out.txt 2>err.txt) ||
    fail "the Windows host exited with $? for an output named $output: $(cat "$dir/err.txt")"
[ -s "$dir/$output" ] || fail "no file named $output: $(ls "$dir")"
echo "an output named $output is written under that name"
