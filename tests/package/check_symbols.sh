#!/usr/bin/env bash
# Compares the dynamic symbol table of a shared library (the export table of a
# Windows DLL), demangled, with the checked-in list of what it exports.
#   check_symbols.sh LIBRARY LIST
# The list holds the library's own symbols, one a line, sorted; lines that
# start with '#' are comments. Besides them, the library may export only the
# type information and vtables of Boost types (the exceptions it lets through
# to the host, which Boost marks for export). A change to the list is a change
# of the binary interface: review it, then regenerate the list with
#   check_symbols.sh --print LIBRARY > LIST
set -euo pipefail

usage() {
    echo "usage: check_symbols.sh LIBRARY LIST      compare what LIBRARY exports with LIST" >&2
    echo "       check_symbols.sh --print LIBRARY   print the list of what LIBRARY exports" >&2
    exit 2
}

print=0
if [ "${1:-}" = --print ]; then
    print=1
    shift
    [ $# -eq 1 ] || usage
else
    [ $# -eq 2 ] || usage
fi
lib=$1
[ -f "$lib" ] || { echo "error: no library $lib" >&2; exit 2; }

# A Windows DLL (MinGW-w64) is compared by its export table, with the same
# list and two differences that are the platform's, not the interface's:
# Windows is LLP64, so std::size_t and std::int64_t are the long long types
# (Linux's longs); and the names of type information objects are not exported,
# only the objects (GCC does not export a type's name from a DLL).
dll=0
case "$lib" in *.dll | *.DLL) dll=1 ;; esac

# One line per symbol: its demangled name, without address and type letter
# (compilers differ in those), each name once.
if [ $dll -eq 1 ]; then
    objdump=${LUMENFOLD_OBJDUMP:-x86_64-w64-mingw32-objdump}
    symbols=$("$objdump" -p "$lib" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -nE 's/^[[:space:]]*\[ *[0-9]+\] (.+)$/\1/p' | c++filt |
        sed -E 's/unsigned long long/unsigned long/g; s/long long/long/g' | LC_ALL=C sort -u)
else
    symbols=$(nm -D --defined-only -C "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' | LC_ALL=C sort -u)
fi
boost_re='^(typeinfo|typeinfo name|vtable) for boost::'
own=$(grep -Ev "$boost_re" <<<"$symbols" || true)

if [ $print -eq 1 ]; then
    echo "# Exported by $(basename "$lib"); checked by check_symbols.sh."
    echo "$own"
    exit 0
fi

list=$2
expected=$(grep -v '^#' "$list" | LC_ALL=C sort -u)
if [ $dll -eq 1 ]; then
    expected=$(grep -v '^typeinfo name for ' <<<"$expected" || true)
fi
if [ "$own" != "$expected" ]; then
    echo "FAIL: the symbols exported by $lib differ from $list" >&2
    echo "(< only in the list, > only in the library)" >&2
    diff <(echo "$expected") <(echo "$own") >&2 || true
    exit 1
fi
count=$(grep -c . <<<"$own")
boost=$(grep -Ec "$boost_re" <<<"$symbols" || true)
echo "$(basename "$lib"): $count symbols as listed, and $boost Boost type information entries"
