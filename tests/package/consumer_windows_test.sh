#!/usr/bin/env bash
# The Windows form of consumer_test.sh, for a build made with a cross
# toolchain: installs the built DLLs into a fresh prefix, builds the quickstart
# host against it with find_package and the same toolchain, checks that the
# host imports the libraries from their DLLs, and runs it under the emulator
# (wine64).
#   consumer_windows_test.sh BUILD_DIR WORK_DIR TOOLCHAIN GENERATOR PREFIXES BOOST_INCLUDE_DIR EMULATOR
# PREFIXES: the build's LUMENFOLD_WINDOWS_PREFIXES (a CMake list).
set -euo pipefail
build=$1 work=$2 toolchain=$3 generator=$4 prefixes=$5 boost=$6 emulator=$7
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The layout: each DLL in bin/ (found beside the host's program), its import
# library in lib/.
for lib in host analytics host_logging; do
    [ -f "$prefix/bin/liblumenfold_$lib.dll" ] || fail "bin/liblumenfold_$lib.dll is not installed"
    [ -f "$prefix/lib/liblumenfold_$lib.dll.a" ] || fail "lib/liblumenfold_$lib.dll.a is not installed"
done

cmake -S "$here/consumer" -B "$work/cmake" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DLUMENFOLD_WINDOWS_PREFIXES="$prefix;$prefixes" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBoost_INCLUDE_DIR="$boost" -DBoost_NO_BOOST_CMAKE=ON \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "the consumer project does not configure"; }
grep -q "LumenfoldAnalytics 1.0.0 from $prefix/lib/cmake/LumenfoldAnalytics" "$work/cmake.log" ||
    fail "find_package did not find the installed package"
cmake --build "$work/cmake" >"$work/cmake-build.log" ||
    { cat "$work/cmake-build.log"; fail "the consumer project does not build"; }

# Built against the installed headers, the host imports: its object refers to
# the libraries' functions through the import table's pointers (__imp_), and
# the program names the three DLLs.
object=$(find "$work/cmake" -name 'quickstart.cpp.obj' | head -n1)
objdump=${LUMENFOLD_OBJDUMP:-x86_64-w64-mingw32-objdump}
nm=${objdump%objdump}nm
# (Each listing is read whole: grep -q stopping early would fail the pipe.)
undefined=$("$nm" "$object")
grep -q ' U __imp__ZN7Vantrel9Lumenfold9Analytics14LmAnalyticsLog10initialize' <<<"$undefined" ||
    fail "the quickstart does not import LmAnalyticsLog::initialize"
imports=$("$objdump" -p "$work/cmake/quickstart.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
for lib in host analytics host_logging; do
    grep -qx "liblumenfold_$lib.dll" <<<"$imports" || fail "quickstart.exe does not import liblumenfold_$lib.dll"
done

# Run with the installed DLLs first on the search path.
export WINEPATH="$prefix/bin;${WINEPATH:-}"
run=$work/run
mkdir -p "$run"
(cd "$run" && "$emulator" "$work/cmake/quickstart.exe" >out.txt) || fail "quickstart.exe exited with $?"
# A Windows program's text stream ends its lines with CR LF.
printf 'logged AnalyticsEvent\nlogged Login\nflushed\n' | diff - <(tr -d '\r' <"$run/out.txt") ||
    fail "quickstart.exe printed something else"
jq -e -s 'length == 2 and .[0].context_call == "openDocument" and .[0].duration == "125"
          and (.[1] | keys_unsorted) == ["UUID"] and (.[1].UUID | test("^[0-9a-f]{16}$"))' \
    "$run/quickstart.log" >/dev/null || fail "quickstart.log is not the expected echo"
! grep -q 'alice@example.org' "$run/quickstart.log" || fail "clear text in quickstart.log"

# The optional libraries, where the build has them (LUMENFOLD_PSEUDONYM,
# LUMENFOLD_STORE, LUMENFOLD_PIPELINE=ON in the environment): their DLLs, a
# host of each built against the installed package, importing from its DLL,
# run.
# SQLite and libsodium are linked into their DLLs, so nothing else is shipped.
optional() {  # NAME COMPONENT_OPTION TARGET...
    local lib=$1 option=$2
    shift 2
    [ -f "$prefix/bin/liblumenfold_$lib.dll" ] || fail "bin/liblumenfold_$lib.dll is not installed"
    [ -f "$prefix/lib/liblumenfold_$lib.dll.a" ] || fail "lib/liblumenfold_$lib.dll.a is not installed"
    local needs
    needs=$("$objdump" -p "$prefix/bin/liblumenfold_$lib.dll" | sed -n 's/^[[:space:]]*DLL Name: //p')
    ! grep -qiE '^(libsqlite3|libsodium)' <<<"$needs" ||
        fail "liblumenfold_$lib.dll needs a DLL of SQLite or libsodium"
    cmake -S "$here/consumer" -B "$work/cmake-$lib" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DLUMENFOLD_WINDOWS_PREFIXES="$prefix;$prefixes" -DCMAKE_PREFIX_PATH="$prefix" \
        -DBoost_INCLUDE_DIR="$boost" -DBoost_NO_BOOST_CMAKE=ON \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-D$option=ON" >"$work/cmake-$lib.log" ||
        { cat "$work/cmake-$lib.log"; fail "the $lib consumer does not configure"; }
    cmake --build "$work/cmake-$lib" --target "$@" >"$work/cmake-$lib-build.log" ||
        { cat "$work/cmake-$lib-build.log"; fail "the $lib consumer does not build"; }
    local exe imports
    for exe in "$@"; do
        imports=$("$objdump" -p "$work/cmake-$lib/$exe.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
        grep -qx "liblumenfold_$lib.dll" <<<"$imports" || fail "$exe.exe does not import liblumenfold_$lib.dll"
    done
}
if [ "${LUMENFOLD_PSEUDONYM:-OFF}" = ON ]; then
    optional pseudonym LUMENFOLD_EXPECT_PSEUDONYM pseudonymise
    dir=$work/run-pseudonym
    mkdir -p "$dir"
    (cd "$dir" && "$emulator" "$work/cmake-pseudonym/pseudonymise.exe" >out.txt) ||
        fail "pseudonymise.exe exited with $?"
    echo "logged Login 0d6c8009d9a94f5a" | diff - <(tr -d '\r' <"$dir/out.txt") ||
        fail "pseudonymise.exe printed something else"
    jq -e -s 'length == 1 and .[0] == {"UUID": "0d6c8009d9a94f5a"}' "$dir/pseudonymise.log" \
        >/dev/null || fail "pseudonymise.log is not the expected echo"
fi
if [ "${LUMENFOLD_STORE:-OFF}" = ON ]; then
    optional store LUMENFOLD_EXPECT_STORE store_host drain_store
    dir=$work/run-store
    mkdir -p "$dir"
    (cd "$dir" && "$emulator" "$work/cmake-store/store_host.exe" >out.txt) || fail "store_host.exe exited with $?"
    [ "$(tr -d '\r' <"$dir/out.txt")" = "read 2 DocumentOpened, acknowledged 2" ] ||
        fail "store_host.exe printed $(cat "$dir/out.txt")"
    (cd "$dir" && "$emulator" "$work/cmake-store/drain_store.exe" events.db >drain.txt) ||
        fail "drain_store.exe exited with $?"
    tr -d '\r' <"$dir/drain.txt" >"$dir/drain-lf.txt"
    grep -qE '^event 3, logged at [0-9]+ us, DocumentOpened$' "$dir/drain-lf.txt" &&
        grep -qxF '  duration = 127' "$dir/drain-lf.txt" && grep -qxF '  document = "report.odt"' "$dir/drain-lf.txt" &&
        [ "$(tail -n 1 "$dir/drain-lf.txt")" = "acknowledged 1" ] ||
        fail "drain_store.exe printed $(cat "$dir/drain.txt")"
fi
if [ "${LUMENFOLD_PIPELINE:-OFF}" = ON ]; then
    optional pipeline LUMENFOLD_EXPECT_PIPELINE pipeline_host
    out=$("$emulator" "$work/cmake-pipeline/pipeline_host.exe" | tr -d '\r') ||
        fail "pipeline_host.exe exited with $?"
    [ "$out" = "held 6, sampled out 3, handed on 3, saves 3, ticks 0, flushed yes" ] ||
        fail "pipeline_host.exe printed '$out'"
fi
echo "the installed DLLs link and run a host under $(basename "$emulator")"
