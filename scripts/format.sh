#!/usr/bin/env bash
# Checks (default) or applies (--fix) the project's clang-format style on every
# tracked C++ file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages git clang-format

mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.hpp' '*.cc')
if [ ${#files[@]} -eq 0 ]; then
    echo "error: no tracked C++ files (run this in a git clone of the project)" >&2
    exit 1
fi
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
    echo "format: ${#files[@]} files clean"
fi
