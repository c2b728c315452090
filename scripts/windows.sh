#!/usr/bin/env bash
# Cross-builds the libraries and programs for Windows with MinGW-w64 and runs
# the test suite under wine64, headless.
#   scripts/windows.sh          the core DLLs (host, analytics, host logging)
#                               and the pipeline DLL, the sample host (without
#                               --store), and their tests; what CI runs
#   scripts/windows.sh --full   besides: SQLite and libsodium built from
#                               Debian's sources, the event store and keyed
#                               pseudonym DLLs, the sample host's --store,
#                               lumenfold-store, and their tests (a few
#                               minutes more from clean, about one more warm:
#                               the store's allocation-failure tests are slow
#                               under wine)
# Everything lives under build-windows/: the links to the Linux headers that
# work unchanged on Windows, GoogleTest (and with --full SQLite and libsodium)
# built for Windows and kept, so that a second run only builds the project;
# the wine prefix, a Linux build of the programs the Windows ones are
# compared with, and the build itself.
# Warnings are errors when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

full=0
case "${1:-}" in
    "") ;;
    --full) full=1 ;;
    *) echo "usage: scripts/windows.sh [--full]" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "usage: scripts/windows.sh [--full]" >&2; exit 2; }

packages=(g++-mingw-w64-x86-64-posix wine64 cmake ninja-build libboost-dev googletest
    nlohmann-json3-dev jq binutils pkg-config g++)
# --full: fetching and building SQLite and libsodium; the Linux tool.
[ $full -eq 1 ] && packages+=(dpkg-dev tcl autoconf automake libtool libsqlite3-dev libsodium-dev)
lumenfold_require_packages "${packages[@]}"

root=$PWD
top=$root/build-windows
deps=$top/deps              # what the build finds: header links, GoogleTest
work=$top/deps-build        # where GoogleTest is built
toolchain=$root/cmake/MinGW-w64-x86_64.cmake
jobs=${LUMENFOLD_JOBS:-$(nproc)}
mkdir -p "$deps/include" "$work"

# Header-only libraries: a folder that holds only links to them, so that no
# glibc header is found through /usr/include.
ln -sfn /usr/include/boost "$deps/include/boost"
ln -sfn /usr/include/nlohmann "$deps/include/nlohmann"
nlohmann=$deps/lib/cmake/nlohmann_json
if [ ! -f "$nlohmann/nlohmann_jsonConfig.cmake" ]; then
    mkdir -p "$nlohmann"
    version=$(sed -nE 's/^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ([0-9]+).*/\2/p' \
        /usr/include/nlohmann/detail/abi_macros.hpp | paste -sd.)
    cat >"$nlohmann/nlohmann_jsonConfig.cmake" <<EOF
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$deps/include")
EOF
    cat >"$nlohmann/nlohmann_jsonConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $version)
if(PACKAGE_FIND_VERSION_MAJOR EQUAL ${version%%.*} AND NOT PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
fi

# GoogleTest from Debian's sources.
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$deps" >/dev/null
    cmake --build "$work/googletest" -j "$jobs"
    cmake --install "$work/googletest" >/dev/null
fi

# SQLite and libsodium: Debian builds neither for Windows, so they are built
# here, once, as static libraries from Debian's source packages of the
# versions installed for Linux (the same fixes, the same SQLite options). The
# sources come through an apt configuration of the build's own, made from the
# machine's: the same archives and keys, for source packages, with index
# files of its own; the machine's apt configuration stays as it is.
aptdir=$work/apt
apt_opts=(-o Dir::Etc::SourceList="$aptdir/sources.list" -o Dir::Etc::SourceParts="$aptdir/parts"
    -o Dir::State::Lists="$aptdir/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o APT::Sandbox::User=root -qq)
apt_updated=0
# debian_source PACKAGE: unpacks the source package of the installed binary
# PACKAGE under $work/src and prints the folder.
debian_source() {
    local source version
    source=$(dpkg-query -W -f='${source:Package}' "$1")
    version=$(dpkg-query -W -f='${source:Version}' "$1")
    if [ ! -d "$work/src/.done-$source-$version" ]; then
        if [ $apt_updated -eq 0 ]; then
            rm -rf "$aptdir"
            mkdir -p "$aptdir/lists/partial" "$aptdir/parts"
            { sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list \
                /etc/apt/sources.list.d/*.list 2>/dev/null || true; } >"$aptdir/sources.list"
            for f in /etc/apt/sources.list.d/*.sources; do
                [ -f "$f" ] && sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$aptdir/parts/${f##*/}"
            done
            apt-get "${apt_opts[@]}" update
            apt_updated=1
        fi
        rm -rf "$work/src/$source"* && mkdir -p "$work/src"
        (cd "$work/src" && apt-get "${apt_opts[@]}" source --only-source "$source=$version" >/dev/null)
        mkdir -p "$work/src/.done-$source-$version"
    fi
    ls -d "$work/src/$source-"*/ | head -n1
}

if [ $full -eq 1 ]; then
    if [ ! -f "$deps/lib/libsqlite3.a" ]; then
        src=$(debian_source libsqlite3-dev)
        # The amalgamation is generated with the machine's own tools, then
        # compiled with the options of Debian's package.
        rm -rf "$work/sqlite" && mkdir -p "$work/sqlite"
        (cd "$work/sqlite" && "$src/configure" >/dev/null && make -j "$jobs" sqlite3.c >/dev/null)
        sqlite_flags=$(sed -n '/^export CFLAGS += /,/[^\\]$/p' "$src/debian/rules" | grep -oE -- '-DSQLITE_[A-Z0-9_]+(=[0-9]+)?')
        # shellcheck disable=SC2086  # one flag a word
        x86_64-w64-mingw32-gcc-posix -O2 -fno-strict-aliasing $sqlite_flags \
            -c "$work/sqlite/sqlite3.c" -o "$work/sqlite/sqlite3.o"
        mkdir -p "$deps/lib"
        cp "$work/sqlite/sqlite3.h" "$work/sqlite/sqlite3ext.h" "$deps/include/"
        x86_64-w64-mingw32-ar rcs "$work/sqlite/libsqlite3.a" "$work/sqlite/sqlite3.o"
        mv "$work/sqlite/libsqlite3.a" "$deps/lib/"
    fi
    if [ ! -f "$deps/lib/libsodium.a" ]; then
        src=$(debian_source libsodium-dev)
        rm -rf "$work/sodium" && cp -a "$src" "$work/sodium"
        (cd "$work/sodium" && DO_NOT_UPDATE_CONFIG_SCRIPTS=1 ./autogen.sh -s >/dev/null 2>&1 &&
            ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
                --disable-shared --enable-static --disable-dependency-tracking \
                --prefix="$deps" >/dev/null 2>&1 &&
            make -j "$jobs" >/dev/null && make install >/dev/null)
    fi
fi
# pkg-config finds only what was built for Windows.
export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH=

# The sample host and lumenfold-store built for Linux, whose output the
# Windows ones must repeat.
linux=$top/linux
optional=$([ $full -eq 1 ] && echo ON || echo OFF)
cmake -S . -B "$linux" -G Ninja -DLUMENFOLD_BUILD_TESTS=OFF -DLUMENFOLD_BUILD_EXAMPLES=ON \
    -DLUMENFOLD_BUILD_STORE="$optional" -DLUMENFOLD_BUILD_PSEUDONYM=OFF \
    -DLUMENFOLD_BUILD_UPLOAD=OFF >/dev/null
targets=(lumenfold_sample_host)
[ $full -eq 1 ] && targets+=(lumenfold_store_tool)
cmake --build "$linux" -j "$jobs" --target "${targets[@]}"

args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DLUMENFOLD_WINDOWS_PREFIXES="$deps"
    -DBoost_INCLUDE_DIR="$deps/include" -DBoost_NO_BOOST_CMAKE=ON
    -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON
    -DLUMENFOLD_LINUX_SAMPLE_HOST="$linux/examples/lumenfold-sample-host"
    -DLUMENFOLD_LINUX_STORE_TOOL="$linux/tools/lumenfold-store/lumenfold-store")
[ -n "${CI:-}" ] && args+=(-DLUMENFOLD_WERROR=ON)
dir=$top/build
# The uploader needs libcurl, which Debian does not build for Windows.
args+=(-DLUMENFOLD_BUILD_PSEUDONYM="$optional" -DLUMENFOLD_BUILD_STORE="$optional"
    -DLUMENFOLD_BUILD_UPLOAD=OFF)

# wine: a prefix of the build's own, no display, no messages of wine's own,
# no offer to install Mono or Gecko; the MinGW-w64 runtime DLLs and the
# build's own found through the search path.
export WINEPREFIX=$top/wine
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
runtime=(/usr/lib/gcc/x86_64-w64-mingw32/*-posix /usr/x86_64-w64-mingw32/lib)
WINEPATH="$dir/bin"
for d in "${runtime[@]}"; do WINEPATH+=";$d"; done
export WINEPATH
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if [ ! -d "$WINEPREFIX" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
fi
# The server is started before the build (which lists each program's tests
# under wine) and the tests, and kept for 10 s after its last client ("-p 10",
# with a space, would keep it for ever); otherwise each program would wait for
# the server that the first one started.
"$wineserver" -p10 2>/dev/null || true  # 2: one is running already
cmake -S . -B "$dir" "${args[@]}"
cmake --build "$dir" -j "$jobs"

ctest --test-dir "$dir" --output-on-failure -j "$jobs"
"$wineserver" -w
