#!/usr/bin/env bash
# Configures the project against Boost headers in a folder the compiler does
# not search by itself and checks that the pkg-config file of the library
# whose headers include Boost's names that folder, and only that one does.
#   pkg_config_boost_test.sh SOURCE_DIR WORK_DIR GENERATOR CXX BOOST_INCLUDE_DIR
set -euo pipefail
source=$1 work=$2 generator=$3 cxx=$4 boost=$5

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/include"
ln -s "$boost/boost" "$work/include/boost"
cmake -S "$source" -B "$work/build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DLUMENFOLD_BUILD_TESTS=OFF -DLUMENFOLD_BUILD_EXAMPLES=OFF \
    -DBoost_NO_BOOST_CMAKE=ON -DBoost_INCLUDE_DIR="$work/include" >"$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "the project does not configure with Boost in $work/include"; }

pc=$work/build/pkgconfig
cflags() { sed -n 's/^Cflags: //p' "$pc/$1.pc"; }
[ "$(cflags lumenfold-host-logging)" = "-I\${includedir} -I$work/include" ] ||
    fail "lumenfold-host-logging.pc has 'Cflags: $(cflags lumenfold-host-logging)'"
for name in lumenfold-host lumenfold-analytics; do
    [ "$(cflags $name)" = "-I\${includedir}" ] || fail "$name.pc has 'Cflags: $(cflags $name)'"
done
# What a host's build gets: the Boost folder once, after the library's own.
got=$(PKG_CONFIG_PATH=$pc pkg-config --cflags lumenfold-host-logging)
[ "$(grep -o -- "-I$work/include\b" <<<"$got" | wc -l)" -eq 1 ] ||
    fail "pkg-config --cflags lumenfold-host-logging gives '$got'"
echo "lumenfold-host-logging.pc names $work/include"
