#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the library's sources,
# using the compile commands of build/ (configured here if needed).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages "${LUMENFOLD_BUILD_PACKAGES[@]}" git clang-tidy

[ -f build/compile_commands.json ] || cmake -S . -B build -G Ninja >/dev/null
mapfile -t files < <(git ls-files 'analytics/*.cpp' 'logging/*.cpp' 'io/*.cpp' 'host/*.cpp' 'pseudonym/*.cpp')
if [ ${#files[@]} -eq 0 ]; then
    echo "error: no tracked C++ files (run this in a git clone of the project)" >&2
    exit 1
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p build --quiet --warnings-as-errors='*'
