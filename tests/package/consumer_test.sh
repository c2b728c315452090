#!/usr/bin/env bash
# Installs the built libraries into a fresh prefix and builds the quickstart
# host against it twice, once with find_package and once with pkg-config;
# runs both and the installed sample host.
#   consumer_test.sh BUILD_DIR WORK_DIR CXX GENERATOR SAMPLE_HOST(ON|OFF) LIBDIR [STORE(ON|OFF)]
# LIBDIR is the build's CMAKE_INSTALL_LIBDIR, relative to the prefix.
set -euo pipefail
build=$1 work=$2 cxx=$3 generator=$4 sample_host=$5 libdir=$6 store=${7:-OFF}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The layout: public headers only, versioned libraries, package files.
inc=$prefix/include/lumenfold
for h in analytics/LmAnalyticsBaseAction.h analytics/LmAnalyticsFacet.h analytics/LmAnalyticsLog.h \
    host/LmKeyValueEvent.h host/LmKeyValueSource.h host/LmLog.h host/LmLoggerBase.h \
    host/LmString.h host/LmStringUtils.h io/LmExport.h io/LmKeyValueFormatter.h \
    io/LmKeyValueSink.h logging/LmLoggableEvent.h; do
    [ -f "$inc/$h" ] || fail "public header $h is not installed"
done
for h in logging/LmJsonLogTarget.h analytics/LmStartTime.h analytics/LmDigest.h io/LmUtf16.h; do
    [ ! -e "$inc/$h" ] || fail "internal header $h is installed"
done
expected_headers=13
libs=(host analytics host_logging)
if [ "$store" = ON ]; then
    for h in store/LmEventStore.h store/LmEventStoreReader.h store/LmStoreError.h \
        store/LmStoredEvent.h; do
        [ -f "$inc/$h" ] || fail "public header $h is not installed"
    done
    for h in store/LmSqlite.h store/LmFieldCodec.h jsonlines/LmJsonLinesRecord.h; do
        [ ! -e "$inc/$h" ] || fail "internal header $h is installed"
    done
    expected_headers=17
    libs+=(store)
fi
installed=$(cd "$inc" && find . -type f | sort | wc -l)
[ "$installed" -eq $expected_headers ] ||
    fail "expected $expected_headers installed headers, found $installed"
for lib in "${libs[@]}"; do
    so=$prefix/$libdir/liblumenfold_$lib.so
    [ -f "$so.1.0.0" ] && [ -L "$so.1" ] && [ -L "$so" ] || fail "$so and its links are missing"
    readelf -d "$so.1.0.0" | grep "Library soname: \[liblumenfold_$lib.so.1\]" >/dev/null ||
        fail "$so.1.0.0 has not the SONAME liblumenfold_$lib.so.1"
done
for f in "$libdir"/cmake/LumenfoldAnalytics/LumenfoldAnalyticsConfig.cmake \
    "$libdir"/cmake/LumenfoldAnalytics/LumenfoldAnalyticsConfigVersion.cmake \
    "$libdir"/pkgconfig/lumenfold-host.pc "$libdir"/pkgconfig/lumenfold-analytics.pc \
    "$libdir"/pkgconfig/lumenfold-host-logging.pc; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done

# Every installed header compiles on its own with only the installed tree.
(cd "$inc" && find . -name '*.h' | sort) | while read -r h; do
    echo "#include \"${h#./}\"" | "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror \
        -fsyntax-only -I"$inc" -x c++ - || fail "installed header ${h#./} does not compile alone"
done

# Runs the quickstart in its own folder and checks what it did.
check_quickstart() {
    local exe=$1 dir=$2
    mkdir -p "$dir"
    (cd "$dir" && "$exe" >out.txt) || fail "$exe exited with $?"
    printf 'logged AnalyticsEvent\nlogged Login\nflushed\n' | diff - "$dir/out.txt" ||
        fail "$exe printed something else"
    jq -e -s 'length == 2 and .[0].context_call == "openDocument" and .[0].duration == "125"
              and (.[1] | keys_unsorted) == ["UUID"] and (.[1].UUID | test("^[0-9a-f]{16}$"))' \
        "$dir/quickstart.log" >/dev/null || fail "$dir/quickstart.log is not the expected echo"
    ! grep -q 'alice@example.org' "$dir/quickstart.log" || fail "clear text in $dir/quickstart.log"
    ldd "$exe" | grep "liblumenfold_analytics.so.1 => $prefix/$libdir/" >/dev/null ||
        fail "$exe does not load the installed library"
}

# find_package.
cmake -S "$here/consumer" -B "$work/cmake" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "the consumer project does not configure"; }
grep -q "LumenfoldAnalytics 1.0.0 from $prefix/$libdir/cmake/LumenfoldAnalytics" "$work/cmake.log" ||
    fail "find_package did not find the installed package"
cmake --build "$work/cmake" >"$work/cmake-build.log" ||
    { cat "$work/cmake-build.log"; fail "the consumer project does not build"; }
check_quickstart "$work/cmake/quickstart" "$work/run-cmake"

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists --print-errors lumenfold-host-logging || fail "pkg-config finds no lumenfold-host-logging"
[ "$(pkg-config --modversion lumenfold-analytics)" = 1.0.0 ] || fail "wrong pkg-config version"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/quickstart.cpp" \
    -o "$work/pkg-config/quickstart" $(pkg-config --cflags --libs lumenfold-host-logging) \
    -Wl,-rpath,"$prefix/$libdir" || fail "the quickstart does not build with pkg-config"
check_quickstart "$work/pkg-config/quickstart" "$work/run-pkg-config"

# The event store: a host built both ways records into a store and drains
# part of it; the installed tool reads what is left.
if [ "$store" = ON ]; then
    [ -f "$prefix/$libdir/pkgconfig/lumenfold-store.pc" ] || fail "lumenfold-store.pc is not installed"
    grep -q '^Requires.private: sqlite3$' "$prefix/$libdir/pkgconfig/lumenfold-store.pc" ||
        fail "lumenfold-store.pc does not name sqlite3 privately"
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/store_host.cpp" \
        -o "$work/pkg-config/store_host" $(pkg-config --cflags --libs lumenfold-store) \
        -Wl,-rpath,"$prefix/$libdir" || fail "the store host does not build with pkg-config"
    tool=$prefix/bin/lumenfold-store
    [ -x "$tool" ] || fail "lumenfold-store is not installed"
    for exe in "$work/cmake/store_host" "$work/pkg-config/store_host"; do
        [ -x "$exe" ] || fail "$exe was not built"
        dir=$work/run-$(basename "$(dirname "$exe")")-store
        mkdir -p "$dir"
        (cd "$dir" && "$exe" >out.txt) || fail "$exe exited with $?"
        [ "$(cat "$dir/out.txt")" = "read 2, acknowledged 2" ] || fail "$exe printed $(cat "$dir/out.txt")"
        ldd "$exe" | grep "liblumenfold_store.so.1 => $prefix/$libdir/" >/dev/null ||
            fail "$exe does not load the installed store library"
        (cd "$dir" && "$tool" check events.db >check.txt) || fail "lumenfold-store check failed"
        grep -q 'ok (schema version 1, 1 pending rows)' "$dir/check.txt" || fail "check: $(cat "$dir/check.txt")"
        (cd "$dir" && "$tool" export events.db 2>/dev/null) | jq -e -s \
            'length == 1 and .[0].id == 3 and .[0].fields.duration == 127' >/dev/null ||
            fail "the installed tool does not export the last row"
    done
fi

# The installed sample host runs from the prefix.
if [ "$sample_host" = ON ]; then
    host=$prefix/bin/lumenfold-sample-host
    [ -x "$host" ] || fail "the sample host is not installed"
    ldd "$host" | grep "liblumenfold_analytics.so.1 => $prefix/bin/../$libdir/\|liblumenfold_analytics.so.1 => $prefix/$libdir/" >/dev/null ||
        fail "the installed sample host does not load the installed library"
    mkdir -p "$work/run-sample-host"
    (cd "$work/run-sample-host" &&
        "$host" --no-echo "$prefix/share/lumenfold/examples/actions.jsonl" >summary.txt) ||
        fail "the installed sample host failed on its installed example input"
    [ "$(wc -l <"$work/run-sample-host/lumenfold-events.jsonl")" -eq 6 ] ||
        fail "the installed sample host did not record the six example events"
fi
echo "consumer test passed: $prefix"
