#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the library's sources,
# using the compile commands of build/ (configured here if needed). Shows what
# clang-tidy said about each file it did not pass, and ends with a verdict
# line; exit status 0 when every file passed, 1 otherwise.
#   scripts/tidy.sh [FILE...]   default: every tracked library source
#   LUMENFOLD_BUILD_DIR=dir     the compile commands of another build
#   LUMENFOLD_JOBS=n            files checked at once (default: nproc)
#   CLANG_TIDY=program          another clang-tidy
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

dir=${LUMENFOLD_BUILD_DIR:-build}
jobs=${LUMENFOLD_JOBS:-$(nproc)}
tidy=${CLANG_TIDY:-clang-tidy}
packages=()
[ -n "${CLANG_TIDY:-}" ] || packages+=(clang-tidy)
[ $# -gt 0 ] || packages+=(git)
[ -f "$dir/compile_commands.json" ] || packages+=("${LUMENFOLD_BUILD_PACKAGES[@]}")
lumenfold_require_packages "${packages[@]}"

[ -f "$dir/compile_commands.json" ] || cmake -S . -B "$dir" -G Ninja >/dev/null
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files 'analytics/*.cpp' 'logging/*.cpp' 'io/*.cpp' 'host/*.cpp' 'pseudonym/*.cpp')
    if [ ${#files[@]} -eq 0 ]; then
        echo "error: no tracked C++ files (run this in a git clone of the project)" >&2
        exit 1
    fi
fi

# Each file's output goes to its own numbered log, and a file clang-tidy did
# not pass leaves a mark, so that parallel runs neither interleave nor hide a
# failure.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in "${!files[@]}"; do
    printf '%s\0%s\0' "$i" "${files[$i]}"
done | xargs -0 -n 2 -P "$jobs" sh -c \
    '"$0" -p "$1" --quiet --warnings-as-errors="*" "$4" >"$2/$3.log" 2>&1 || : >"$2/$3.failed"' \
    "$tidy" "$dir" "$out"

failed=()
for i in "${!files[@]}"; do
    if [ -e "$out/$i.failed" ]; then
        failed+=("${files[$i]}")
        echo "--- clang-tidy on ${files[$i]}"
        cat "$out/$i.log"
    fi
done
if [ ${#failed[@]} -eq 0 ]; then
    echo "tidy: ${#files[@]} files clean"
else
    echo "tidy: FAILED, ${#failed[@]} of ${#files[@]} files with findings or errors: ${failed[*]}"
    exit 1
fi
