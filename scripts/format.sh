#!/usr/bin/env bash
# Checks (default) or applies (--fix) the project's clang-format style on every
# tracked C++ file.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
lumenfold_require_packages clang-format

mapfile -t files < <(git ls-files '*.h' '*.cpp' '*.hpp' '*.cc')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
    echo "format: ${#files[@]} files clean"
fi
