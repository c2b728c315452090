#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12 system: makes a
# minimal bookworm root filesystem with debootstrap in build-rootfs/root,
# unpacks the committed tree (git archive HEAD) into it, and runs
# scripts/run-example.sh, then scripts/test.sh, inside it with chroot, as
# root. Prints the time each took and the packages each installed, and keeps
# their output in build-rootfs/. Exit status 0 when both commands succeeded.
#   scripts/fresh-debian.sh           a new root filesystem each run
#   scripts/fresh-debian.sh --keep    leave the root filesystem afterwards
# Needs root (debootstrap, mount, chroot) and network access to the package
# archive this machine's apt uses (read from /etc/apt/sources.list and
# /etc/apt/sources.list.d/); the root gets the same apt sources. The commands
# run on every CPU this script may use: `taskset -c 0-5 scripts/fresh-debian.sh`
# gives them six.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

keep=0
case ${1:-} in
    --keep) keep=1 ;;
    "") ;;
    *)
        echo "usage: scripts/fresh-debian.sh [--keep]" >&2
        exit 2
        ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "error: debootstrap, mount and chroot need root: sudo scripts/fresh-debian.sh" >&2
    exit 2
fi
lumenfold_require_packages debootstrap debian-archive-keyring git
release=bookworm

# The apt source files this machine's apt reads, and the first archive in
# them that serves the release.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
done
mirror=$(
    for f in "${sources[@]}"; do
        case $f in
            *.sources)
                # deb822: one stanza per paragraph.
                awk -v release="$release" 'BEGIN { RS = ""; FS = "\n" }
                    {
                        types = ""; uris = ""; suites = ""; enabled = "yes"
                        for (i = 1; i <= NF; i++) {
                            if ($i ~ /^#/ || !match($i, /^[A-Za-z-]+:/)) continue
                            key = tolower(substr($i, 1, RLENGTH - 1))
                            value = " " substr($i, RLENGTH + 1) " "
                            gsub(/[ \t]+/, " ", value)
                            if (key == "types") types = value
                            else if (key == "uris") uris = value
                            else if (key == "suites") suites = value
                            else if (key == "enabled") enabled = value
                        }
                        if (enabled !~ / no / && types ~ / deb / && suites ~ (" " release " ")) {
                            split(uris, uri, " ")
                            print uri[1]
                        }
                    }' "$f"
                ;;
            *)
                # One line per source: deb [options] URI SUITE COMPONENT...
                awk -v release="$release" '$1 == "deb" {
                        i = 2
                        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                        if ($(i + 1) == release) print $i
                    }' "$f"
                ;;
        esac
    done | head -n 1
)
if [ -z "$mirror" ]; then
    echo "error: this machine's apt has no source for Debian $release (${sources[*]:-no source files})" >&2
    exit 1
fi

work=$PWD/build-rootfs
root=$work/root
mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true
    done
    if [ $keep -eq 0 ] && [ -d "$root" ]; then
        rm -rf --one-file-system "$root"
    fi
}
trap cleanup EXIT

# Anything still mounted below an old root (a run that was killed) goes first.
if [ -d "$root" ]; then
    grep -F " $root/" /proc/mounts | cut -d' ' -f2 | sort -r | xargs -r -n 1 umount -l
    rm -rf --one-file-system "$root"
fi
mkdir -p "$work"

now() { echo "$EPOCHREALTIME"; }
seconds() { awk -v start="$1" -v end="$2" 'BEGIN { printf "%.1f", end - start }'; }

# Certificate authorities this machine's administrator added
# (/usr/local/share/ca-certificates) are trusted in the root as well, as its
# apt reads the same sources: without them a machine whose connections pass
# through such an authority reaches neither an https archive nor the npm
# registry (the OTLP tests' packages) from the root.
local_cas=(/usr/local/share/ca-certificates/*.crt)
[ -e "${local_cas[0]}" ] || local_cas=()
include=()
if grep -qs '^[^#]*https://' "${sources[@]}" || [ ${#local_cas[@]} -gt 0 ]; then
    include=(--include=ca-certificates)
fi
echo "=== debootstrap --variant=minbase $release from the first archive of this machine's apt sources"
start=$(now)
debootstrap --variant=minbase "${include[@]}" "$release" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; echo "error: debootstrap failed (log: $work/debootstrap.log)" >&2; exit 1; }
debootstrap_time=$(seconds "$start" "$(now)")
echo "debootstrap: $debootstrap_time s"

# The root's apt reads the same sources as this machine's, with their keys.
rm -f "$root/etc/apt/sources.list"
for f in "${sources[@]}"; do
    cp "$f" "$root$f"
done
grep -ohs -e '^Signed-By: */[^ ]*' -e 'signed-by=/[^] ]*' "${sources[@]}" | sed 's/^[^/]*//' | sort -u |
    while read -r key; do
        [ -e "$root$key" ] || { [ -f "$key" ] && mkdir -p "$(dirname "$root$key")" && cp "$key" "$root$key"; }
    done
cp /etc/resolv.conf "$root/etc/resolv.conf"
node_ca=()
if [ ${#local_cas[@]} -gt 0 ]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp "${local_cas[@]}" "$root/usr/local/share/ca-certificates/"
    chroot "$root" update-ca-certificates >"$work/ca-certificates.log" 2>&1 ||
        { cat "$work/ca-certificates.log"; echo "error: update-ca-certificates failed in the root" >&2; exit 1; }
    # Node.js reads its own list of authorities, plus the file named here.
    node_ca=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
fi

# The committed tree, as a fresh clone has it.
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
    echo "note: uncommitted changes are not part of the run (it uses HEAD, $(git rev-parse --short HEAD))"
mkdir -p "$root/src/lumenfold"
git archive HEAD | tar -x -C "$root/src/lumenfold"

# debootstrap made the device nodes; the root gets its own terminals and
# shared memory, and this machine's processes and devices to read.
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts" && mounted+=("$root/dev/pts")
ln -sf pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")

packages() { chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' | LC_ALL=C sort; }
summary=()
status=0
for command in scripts/run-example.sh scripts/test.sh; do
    name=$(basename "$command" .sh)
    echo "=== $command in the fresh $release root (output: $work/$name.log)"
    packages >"$work/$name.before"
    start=$(now)
    result=0
    env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 "${node_ca[@]}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot "$root" /bin/bash -c "cd /src/lumenfold && $command" 2>&1 | tee "$work/$name.log" ||
        result=$?
    elapsed=$(seconds "$start" "$(now)")
    packages >"$work/$name.after"
    # New packages, and those upgraded as a dependency asked for a newer
    # version (debootstrap takes the release alone; the updates come from the
    # machine's other sources).
    LC_ALL=C join -v 2 "$work/$name.before" "$work/$name.after" >"$work/$name.installed"
    LC_ALL=C join "$work/$name.before" "$work/$name.after" | awk '$2 != $3' >"$work/$name.upgraded"
    summary+=("$command: exit status $result, $elapsed s;"
        "  $(wc -l <"$work/$name.installed") packages installed: $(cut -d' ' -f1 "$work/$name.installed" | paste -sd' ')"
        "  $(wc -l <"$work/$name.upgraded") upgraded: $(cut -d' ' -f1 "$work/$name.upgraded" | paste -sd' ')")
    [ $result -eq 0 ] || status=1
done

echo "=== fresh Debian $release root: debootstrap $debootstrap_time s"
printf '%s\n' "${summary[@]}" | tee "$work/summary.txt"
exit $status
