#!/usr/bin/env bash
# Installs the built libraries into a fresh prefix and builds the quickstart
# host against it with find_package (as the consumer project asks, with C++14,
# and with clang++ when there is one) and with pkg-config; runs them and the
# installed sample host.
#   consumer_test.sh BUILD_DIR WORK_DIR CXX GENERATOR SAMPLE_HOST(ON|OFF) LIBDIR
# LIBDIR is the build's CMAKE_INSTALL_LIBDIR, relative to the prefix. With
# LUMENFOLD_PSEUDONYM=ON in the environment, the keyed pseudonym library is
# checked too, and a host that uses it built both ways; with LUMENFOLD_STORE=ON
# the event store, a host that keeps its events in it, and the installed tool.
# Nothing runs with LD_LIBRARY_PATH: the programs and libraries find each
# other through their run paths.
set -euo pipefail
build=$1 work=$2 cxx=$3 generator=$4 sample_host=$5 libdir=$6
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
unset LD_LIBRARY_PATH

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
    host/LmPurgeable.h host/LmSampledOutReceiver.h host/LmString.h host/LmStringUtils.h io/LmExport.h io/LmKeyValueFormatter.h \
    io/LmKeyValueSink.h logging/LmLoggableEvent.h; do
    [ -f "$inc/$h" ] || fail "public header $h is not installed"
done
for h in logging/LmJsonLogTarget.h analytics/LmStartTime.h analytics/LmDigest.h io/LmUtf16.h; do
    [ ! -e "$inc/$h" ] || fail "internal header $h is installed"
done
pseudonym=${LUMENFOLD_PSEUDONYM:-OFF}
store=${LUMENFOLD_STORE:-OFF}
pipeline=${LUMENFOLD_PIPELINE:-OFF}
headers=15
[ "$pseudonym" = ON ] && headers=$((headers + 2))
if [ "$pipeline" = ON ]; then
    for h in pipeline/LmBackgroundLogger.h pipeline/LmConsentGate.h pipeline/LmPipelineClock.h \
        pipeline/LmPipelineExport.h pipeline/LmSampler.h; do
        [ -f "$inc/$h" ] || fail "public header $h is not installed"
    done
    [ ! -e "$inc/pipeline/LmEventSize.h" ] || fail "internal header pipeline/LmEventSize.h is installed"
    headers=$((headers + 5))
fi
if [ "$store" = ON ]; then
    for h in store/LmEventStore.h store/LmEventStoreReader.h store/LmStoreError.h \
        store/LmStoredEvent.h; do
        [ -f "$inc/$h" ] || fail "public header $h is not installed"
    done
    for h in store/LmSqlite.h store/LmFieldCodec.h jsonlines/LmJsonLinesRecord.h; do
        [ ! -e "$inc/$h" ] || fail "internal header $h is installed"
    done
    headers=$((headers + 4))
fi
if [ "${LUMENFOLD_UPLOAD:-OFF}" = ON ]; then
    [ -f "$inc/upload/LmStoreUploader.h" ] || fail "public header upload/LmStoreUploader.h is not installed"
    for h in upload/LmHttpTransport.h upload/LmRetryPolicy.h upload/LmUploadEncoding.h \
        storeexport/LmStoreExport.h; do
        [ ! -e "$inc/$h" ] || fail "internal header $h is installed"
    done
    headers=$((headers + 1))
fi
installed=$(cd "$inc" && find . -type f | sort | wc -l)
[ "$installed" -eq $headers ] || fail "expected $headers installed headers, found $installed"
for lib in host analytics host_logging; do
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

# The run paths: the libraries find each other in their own folder, the
# programs find them relative to their own; none names a folder of the build.
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH) *Library runpath: \[\(.*\)\]$/\1/p'; }
program_runpath="\$ORIGIN/$(realpath -m --relative-to="$prefix/bin" "$prefix/$libdir")"
for so in "$prefix/$libdir"/liblumenfold_*.so.1.0.0; do
    [ "$(runpath "$so")" = "\$ORIGIN" ] || fail "$so has the run path '$(runpath "$so")'"
done
for exe in "$prefix"/bin/*; do
    [ -e "$exe" ] || continue
    [ "$(runpath "$exe")" = "$program_runpath" ] ||
        fail "$exe has the run path '$(runpath "$exe")', not '$program_runpath'"
done
# Nor does a package file name the build, the sources or the prefix the
# build was configured for: the tree can be installed anywhere and moved.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for path in "$build" "$source_dir" "$configured_prefix" "$prefix"; do
    [ "${#path}" -gt 1 ] || continue
    if grep -rlF "$path" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
        fail "the package files above name $path"
    fi
done

# Each exported target lists the include folder once and requires C++17.
properties=$(awk '/^set_target_properties\(Lumenfold::/ { name = $1; sub(/.*\(/, "", name) }
                  name && /INTERFACE_(INCLUDE_DIRECTORIES|COMPILE_FEATURES)/ { print name, $1, $2 }
                  /^\)/ { name = "" }' "$prefix/$libdir"/cmake/LumenfoldAnalytics/*Targets.cmake)
exported=(host analytics host_logging)
[ "$pseudonym" = ON ] && exported+=(pseudonym)
[ "$store" = ON ] && exported+=(store)
[ "${LUMENFOLD_UPLOAD:-OFF}" = ON ] && exported+=(upload)
for target in "${exported[@]}"; do
    grep -qxF "Lumenfold::$target INTERFACE_INCLUDE_DIRECTORIES \"\${_IMPORT_PREFIX}/include/lumenfold\"" \
        <<<"$properties" || fail "Lumenfold::$target does not list include/lumenfold once"
    grep -qxF "Lumenfold::$target INTERFACE_COMPILE_FEATURES \"cxx_std_17\"" <<<"$properties" ||
        fail "Lumenfold::$target does not require cxx_std_17"
done
if grep -E ' INTERFACE_INCLUDE_DIRECTORIES ' <<<"$properties" | grep -vE ' "\$\{_IMPORT_PREFIX\}/include/lumenfold"$'; then
    fail "an exported target lists another or a repeated include folder"
fi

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

# A host that asks for C++14 is compiled as C++17 (in C++14 the headers' nested
# namespaces fail its -Wpedantic -Werror); so is one without a standard under a
# compiler whose default is older (clang++ 14: gnu++14), when there is one.
consumer_standard() {
    local dir=$1
    shift
    cmake -S "$here/consumer" -B "$dir" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$dir.log" ||
        { cat "$dir.log"; fail "the consumer project does not configure with $*"; }
    jq -r '.[] | select(.file | endswith("quickstart.cpp")) | .command' "$dir/compile_commands.json" |
        grep -qE -- ' -std=(c|gnu)\+\+17( |$)' || fail "the quickstart is not compiled as C++17 with $*"
    cmake --build "$dir" >"$dir-build.log" || { cat "$dir-build.log"; fail "the consumer does not build with $*"; }
}
consumer_standard "$work/cmake-cxx14" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_STANDARD=14
check_quickstart "$work/cmake-cxx14/quickstart" "$work/run-cmake-cxx14"
if command -v clang++ >/dev/null; then
    consumer_standard "$work/cmake-clang" -DCMAKE_CXX_COMPILER=clang++
else
    echo "note: no clang++, the consumer without a standard under an older default is not built"
fi

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pkg-config --exists --print-errors lumenfold-host-logging || fail "pkg-config finds no lumenfold-host-logging"
[ "$(pkg-config --modversion lumenfold-analytics)" = 1.0.0 ] || fail "wrong pkg-config version"
! grep -E '^Cflags:.* -I/usr/include( |$)' "$PKG_CONFIG_PATH"/*.pc || fail "a pkg-config file names /usr/include"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/quickstart.cpp" \
    -o "$work/pkg-config/quickstart" $(pkg-config --cflags --libs lumenfold-host-logging) \
    -Wl,-rpath,"$prefix/$libdir" || fail "the quickstart does not build with pkg-config"
check_quickstart "$work/pkg-config/quickstart" "$work/run-pkg-config"

# The keyed pseudonym library: its files, libsodium linked by it alone, and a
# host that pseudonymises with the published test vectors' key (the code unit
# 0x0100, bytes 00 01, gives the vector 5a 4f a9 d9 09 80 6c 0d).
if [ "$pseudonym" = ON ]; then
    so=$prefix/$libdir/liblumenfold_pseudonym.so
    [ -f "$so.1.0.0" ] && [ -L "$so.1" ] && [ -L "$so" ] || fail "$so and its links are missing"
    for f in include/lumenfold/pseudonym/LmKeyedPseudonymiser.h \
        include/lumenfold/pseudonym/LmPseudonymExport.h \
        "$libdir"/cmake/LumenfoldAnalytics/LumenfoldAnalyticsPseudonymTargets.cmake \
        "$libdir"/pkgconfig/lumenfold-pseudonym.pc; do
        [ -f "$prefix/$f" ] || fail "$f is not installed"
    done
    readelf -d "$so.1.0.0" | grep -q 'Shared library: \[libsodium' ||
        fail "liblumenfold_pseudonym does not link libsodium"
    for lib in host analytics host_logging; do
        ! readelf -d "$prefix/$libdir/liblumenfold_$lib.so.1.0.0" | grep -q libsodium ||
            fail "liblumenfold_$lib links libsodium"
    done
    pkg-config --print-requires-private lumenfold-pseudonym | grep -q '^libsodium' ||
        fail "lumenfold-pseudonym.pc does not name libsodium in Requires.private"
    check_pseudonymise() {
        local exe=$1 dir=$2
        mkdir -p "$dir"
        (cd "$dir" && "$exe" >out.txt) || fail "$exe exited with $?"
        echo "logged Login 0d6c8009d9a94f5a" | diff - "$dir/out.txt" || fail "$exe printed something else"
        jq -e -s 'length == 1 and .[0] == {"UUID": "0d6c8009d9a94f5a"}' "$dir/pseudonymise.log" \
            >/dev/null || fail "$dir/pseudonymise.log is not the expected echo"
        ldd "$exe" | grep "liblumenfold_pseudonym.so.1 => $prefix/$libdir/" >/dev/null ||
            fail "$exe does not load the installed library"
    }
    cmake -S "$here/consumer" -B "$work/cmake-pseudonym" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DLUMENFOLD_EXPECT_PSEUDONYM=ON \
        >"$work/cmake-pseudonym.log" ||
        { cat "$work/cmake-pseudonym.log"; fail "the pseudonym consumer does not configure"; }
    cmake --build "$work/cmake-pseudonym" --target pseudonymise >"$work/cmake-pseudonym-build.log" ||
        { cat "$work/cmake-pseudonym-build.log"; fail "the pseudonym consumer does not build"; }
    check_pseudonymise "$work/cmake-pseudonym/pseudonymise" "$work/run-cmake-pseudonym"
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/pseudonymise.cpp" \
        -o "$work/pkg-config/pseudonymise" $(pkg-config --cflags --libs lumenfold-pseudonym) \
        -Wl,-rpath,"$prefix/$libdir" || fail "the pseudonym host does not build with pkg-config"
    check_pseudonymise "$work/pkg-config/pseudonymise" "$work/run-pkg-config-pseudonym"
fi

# The event store: its files, SQLite linked by it alone, and a host built both
# ways that records into a store and drains part of it; the installed tool
# reads what is left.
if [ "$store" = ON ]; then
    so=$prefix/$libdir/liblumenfold_store.so
    [ -f "$so.1.0.0" ] && [ -L "$so.1" ] && [ -L "$so" ] || fail "$so and its links are missing"
    for f in "$libdir"/cmake/LumenfoldAnalytics/LumenfoldAnalyticsStoreTargets.cmake \
        "$libdir"/pkgconfig/lumenfold-store.pc bin/lumenfold-store; do
        [ -f "$prefix/$f" ] || fail "$f is not installed"
    done
    readelf -d "$so.1.0.0" | grep -q 'Shared library: \[libsqlite3' ||
        fail "liblumenfold_store does not link SQLite"
    for lib in host analytics host_logging; do
        ! readelf -d "$prefix/$libdir/liblumenfold_$lib.so.1.0.0" | grep -q libsqlite3 ||
            fail "liblumenfold_$lib links SQLite"
    done
    pkg-config --print-requires-private lumenfold-store | grep -q '^sqlite3' ||
        fail "lumenfold-store.pc does not name sqlite3 in Requires.private"
    cmake -S "$here/consumer" -B "$work/cmake-store" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DLUMENFOLD_EXPECT_STORE=ON >"$work/cmake-store.log" ||
        { cat "$work/cmake-store.log"; fail "the store consumer does not configure"; }
    cmake --build "$work/cmake-store" --target store_host drain_store >"$work/cmake-store-build.log" ||
        { cat "$work/cmake-store-build.log"; fail "the store consumer does not build"; }
    # The README's line, with the linker dropping unused libraries as
    # Debian's does by default.
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/store_host.cpp" \
        -o "$work/pkg-config/store_host" -Wl,--as-needed $(pkg-config --cflags --libs lumenfold-store) \
        -Wl,-rpath,"$prefix/$libdir" || fail "the store host does not build with pkg-config"
    tool=$prefix/bin/lumenfold-store
    for exe in "$work/cmake-store/store_host" "$work/pkg-config/store_host"; do
        # The host uses nothing of the host library: only the analytics
        # library's run path can find it.
        ! readelf -d "$exe" | grep -q 'Shared library: \[liblumenfold_host\.so' ||
            fail "$exe names the host library itself, so it does not show whether the libraries find it"
        dir=$work/run-$(basename "$(dirname "$exe")")-store
        mkdir -p "$dir"
        (cd "$dir" && "$exe" >out.txt) || fail "$exe exited with $?"
        [ "$(cat "$dir/out.txt")" = "read 2 DocumentOpened, acknowledged 2" ] ||
            fail "$exe printed $(cat "$dir/out.txt")"
        for lib in store analytics host; do
            ldd "$exe" | grep "liblumenfold_$lib.so.1 => $prefix/$libdir/" >/dev/null ||
                fail "$exe does not load the installed liblumenfold_$lib"
        done
        (cd "$dir" && "$tool" check events.db >check.txt) || fail "lumenfold-store check failed"
        grep -q 'ok (schema version 1, 1 pending rows)' "$dir/check.txt" || fail "check: $(cat "$dir/check.txt")"
        (cd "$dir" && "$tool" export events.db 2>/dev/null) | jq -e -s \
            'length == 1 and .[0].type == "DocumentOpened" and .[0].fields.duration == 127' >/dev/null ||
            fail "the installed tool does not export the last row"
    done
    # The README's reader example drains the row left: it prints the event
    # with its fields by kind and acknowledges it, and the store is empty.
    # It calls nothing of the analytics library, so the linker drops that
    # dependency and only the store library names it, whose run path finds it.
    dir=$work/run-cmake-store-store
    ! readelf -d "$work/cmake-store/drain_store" | grep -q 'Shared library: \[liblumenfold_analytics\.so' ||
        fail "drain_store names the analytics library itself"
    (cd "$dir" && "$work/cmake-store/drain_store" events.db >drain.txt) || fail "drain_store exited with $?"
    grep -qE '^event 3, logged at [0-9]+ us, DocumentOpened$' "$dir/drain.txt" &&
        grep -qxF '  duration = 127' "$dir/drain.txt" && grep -qxF '  document = "report.odt"' "$dir/drain.txt" &&
        [ "$(tail -n 1 "$dir/drain.txt")" = "acknowledged 1" ] || fail "drain_store printed $(cat "$dir/drain.txt")"
    (cd "$dir" && "$tool" check events.db >check-drained.txt) || fail "lumenfold-store check failed after the drain"
    grep -q 'ok (schema version 1, 0 pending rows)' "$dir/check-drained.txt" ||
        fail "the drained store still holds rows: $(cat "$dir/check-drained.txt")"
    # The uploader: its component and its pkg-config file, libcurl linked by
    # it alone; a host built both ways makes a pass that delivers nothing
    # (no receiver) and acknowledges nothing.
    if [ "${LUMENFOLD_UPLOAD:-OFF}" = ON ]; then
        so=$prefix/$libdir/liblumenfold_upload.so
        [ -f "$so.1.0.0" ] && [ -f "$prefix/$libdir/pkgconfig/lumenfold-upload.pc" ] ||
            fail "the uploader's library or pkg-config file is not installed"
        readelf -d "$so.1.0.0" | grep -q 'Shared library: \[libcurl' || fail "liblumenfold_upload does not link libcurl"
        ! readelf -d "$prefix/$libdir/liblumenfold_store.so.1.0.0" | grep -q libcurl ||
            fail "liblumenfold_store links libcurl"
        cmake -S "$here/consumer" -B "$work/cmake-upload" -G "$generator" \
            -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DLUMENFOLD_EXPECT_UPLOAD=ON >"$work/cmake-upload.log" ||
            { cat "$work/cmake-upload.log"; fail "the upload consumer does not configure"; }
        cmake --build "$work/cmake-upload" --target upload_host >"$work/cmake-upload-build.log" ||
            { cat "$work/cmake-upload-build.log"; fail "the upload consumer does not build"; }
        # shellcheck disable=SC2046
        "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/upload_host.cpp" \
            -o "$work/pkg-config/upload_host" $(pkg-config --cflags --libs lumenfold-upload) \
            -Wl,-rpath,"$prefix/$libdir" || fail "the upload host does not build with pkg-config"
        dir=$work/run-pkg-config-store
        for exe in "$work/cmake-upload/upload_host" "$work/pkg-config/upload_host"; do
            out=$("$exe" "$dir/events.db") || fail "$exe exited with $?"
            [ "$out" = "sent 0, drained no" ] || fail "$exe printed $out"
        done
        (cd "$dir" && "$tool" check events.db | grep -q ', 1 pending rows') ||
            fail "the upload hosts changed the store"
    fi
fi

# The pipeline: its files, its library linking the analytics library and no
# SQLite or libsodium, and a host built both ways that composes a consent
# gate, a sampler and a background logger in front of its own logger.
if [ "$pipeline" = ON ]; then
    so=$prefix/$libdir/liblumenfold_pipeline.so
    [ -f "$so.1.0.0" ] && [ -L "$so.1" ] && [ -L "$so" ] || fail "$so and its links are missing"
    for f in "$libdir"/cmake/LumenfoldAnalytics/LumenfoldAnalyticsPipelineTargets.cmake \
        "$libdir"/pkgconfig/lumenfold-pipeline.pc; do
        [ -f "$prefix/$f" ] || fail "$f is not installed"
    done
    readelf -d "$so.1.0.0" | grep -q 'Shared library: \[liblumenfold_analytics\.so\.1\]' ||
        fail "liblumenfold_pipeline does not link the analytics library"
    ! readelf -d "$so.1.0.0" | grep -qE 'Shared library: \[(libsqlite3|libsodium|liblumenfold_store)' ||
        fail "liblumenfold_pipeline links the store, SQLite or libsodium"
    [ "$(pkg-config --modversion lumenfold-pipeline)" = 1.0.0 ] || fail "lumenfold-pipeline.pc: wrong version"
    cmake -S "$here/consumer" -B "$work/cmake-pipeline" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DLUMENFOLD_EXPECT_PIPELINE=ON >"$work/cmake-pipeline.log" ||
        { cat "$work/cmake-pipeline.log"; fail "the pipeline consumer does not configure"; }
    cmake --build "$work/cmake-pipeline" --target pipeline_host >"$work/cmake-pipeline-build.log" ||
        { cat "$work/cmake-pipeline-build.log"; fail "the pipeline consumer does not build"; }
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror "$here/consumer/pipeline_host.cpp" \
        -o "$work/pkg-config/pipeline_host" $(pkg-config --cflags --libs lumenfold-pipeline) \
        -Wl,-rpath,"$prefix/$libdir" || fail "the pipeline host does not build with pkg-config"
    for exe in "$work/cmake-pipeline/pipeline_host" "$work/pkg-config/pipeline_host"; do
        out=$("$exe") || fail "$exe exited with $?"
        [ "$out" = "held 6, sampled out 3, handed on 3, saves 3, ticks 0, flushed yes" ] ||
            fail "$exe printed '$out'"
        ldd "$exe" | grep "liblumenfold_pipeline.so.1 => $prefix/$libdir/" >/dev/null ||
            fail "$exe does not load the installed liblumenfold_pipeline"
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
