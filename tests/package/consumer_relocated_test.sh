#!/usr/bin/env bash
# Builds the libraries and programs with a library folder two levels deep and
# the programs in a folder of their own, installs them into a private prefix,
# moves the prefix, and runs from the moved tree: the programs, and a host
# built against it with pkg-config and with find_package that uses nothing of
# the host library itself. Nothing runs with LD_LIBRARY_PATH.
#   consumer_relocated_test.sh SOURCE_DIR WORK_DIR GENERATOR CXX STORE(ON|OFF) PSEUDONYM(ON|OFF)
set -euo pipefail
source=$1 work=$2 generator=$3 cxx=$4 store=$5 pseudonym=$6
here=$(cd "$(dirname "$0")" && pwd)
libdir=lib/deep/er
bindir=libexec/lumenfold
unset LD_LIBRARY_PATH

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
cmake -S "$source" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DLUMENFOLD_BUILD_TESTS=OFF -DLUMENFOLD_BUILD_EXAMPLES=ON -DLUMENFOLD_BUILD_STORE="$store" \
    -DLUMENFOLD_BUILD_PSEUDONYM="$pseudonym" -DCMAKE_INSTALL_LIBDIR=$libdir \
    -DCMAKE_INSTALL_BINDIR=$bindir >"$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "the project does not configure"; }
cmake --build "$work/build" --parallel 4 >"$work/build.log" ||
    { cat "$work/build.log"; fail "the project does not build"; }
cmake --install "$work/build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/moved"
prefix=$work/moved

runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH) *Library runpath: \[\(.*\)\]$/\1/p'; }
# loads_moved EXE LIB: EXE loads liblumenfold_LIB from the moved tree.
loads_moved() {
    local path
    path=$(ldd "$1" | awk -v name="liblumenfold_$2.so.1" '$1 == name && $2 == "=>" { print $3 }')
    [ -n "$path" ] && [ "$(realpath "$path")" = "$(realpath "$prefix/$libdir/liblumenfold_$2.so.1")" ] ||
        fail "$1 does not load liblumenfold_$2 from the moved tree: $(ldd "$1")"
}
libraries=("$prefix/$libdir"/liblumenfold_*.so.1.0.0)
[ ${#libraries[@]} -ge 3 ] || fail "the libraries are not in $prefix/$libdir"
for so in "${libraries[@]}"; do
    [ "$(runpath "$so")" = "\$ORIGIN" ] || fail "$so has the run path '$(runpath "$so")'"
done
programs=("$prefix/$bindir/lumenfold-sample-host")
[ "$store" = ON ] && programs+=("$prefix/$bindir/lumenfold-store")
for exe in "${programs[@]}"; do
    [ "$(runpath "$exe")" = "\$ORIGIN/../../lib/deep/er" ] ||
        fail "$exe has the run path '$(runpath "$exe")'"
    loads_moved "$exe" analytics
    loads_moved "$exe" host
    "$exe" --version >/dev/null || fail "$exe --version failed in the moved tree"
done

# The programs at work in the moved tree.
run=$work/run
mkdir -p "$run"
input=$prefix/share/lumenfold/examples/actions.jsonl
if [ "$store" = ON ]; then
    (cd "$run" && "$prefix/$bindir/lumenfold-sample-host" --no-echo --store=events.db "$input" \
        >summary.txt) || fail "the moved sample host failed: $(cat "$run/summary.txt")"
    (cd "$run" && "$prefix/$bindir/lumenfold-store" check events.db >check.txt) ||
        fail "the moved lumenfold-store failed: $(cat "$run/check.txt")"
    grep -q 'ok (schema version 1, 6 pending rows)' "$run/check.txt" || fail "check: $(cat "$run/check.txt")"
else
    (cd "$run" && "$prefix/$bindir/lumenfold-sample-host" --no-echo "$input" >summary.txt) ||
        fail "the moved sample host failed: $(cat "$run/summary.txt")"
    [ "$(wc -l <"$run/lumenfold-events.jsonl")" -eq 6 ] || fail "the moved sample host did not record six events"
fi

# A host of the store and the facade, against the moved tree.
if [ "$store" = ON ]; then
    check_store_host() {
        local exe=$1 dir=$2
        mkdir -p "$dir"
        (cd "$dir" && "$exe" >out.txt) || fail "$exe exited with $?"
        [ "$(cat "$dir/out.txt")" = "read 2 DocumentOpened, acknowledged 2" ] ||
            fail "$exe printed $(cat "$dir/out.txt")"
        loads_moved "$exe" store
        loads_moved "$exe" host
    }
    mkdir -p "$work/pkg-config"
    # shellcheck disable=SC2046
    "$cxx" -std=c++17 "$here/consumer/store_host.cpp" -o "$work/pkg-config/store_host" -Wl,--as-needed \
        $(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs lumenfold-store) \
        -Wl,-rpath,"$prefix/$libdir" || fail "the store host does not build with pkg-config"
    check_store_host "$work/pkg-config/store_host" "$work/run-pkg-config"
    cmake -S "$here/consumer" -B "$work/cmake" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
        -DLumenfoldAnalytics_DIR="$prefix/$libdir/cmake/LumenfoldAnalytics" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DLUMENFOLD_EXPECT_STORE=ON >"$work/cmake-consumer.log" ||
        { cat "$work/cmake-consumer.log"; fail "the consumer does not configure against the moved tree"; }
    cmake --build "$work/cmake" --target store_host >"$work/cmake-consumer-build.log" ||
        { cat "$work/cmake-consumer-build.log"; fail "the consumer does not build against the moved tree"; }
    check_store_host "$work/cmake/store_host" "$work/run-cmake"
fi
echo "relocated consumer test passed: $prefix"
