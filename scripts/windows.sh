#!/usr/bin/env bash
# Cross-builds the libraries as Windows DLLs with MinGW-w64 and runs the test
# suite under wine64, headless.
#   scripts/windows.sh   the core DLLs (host, analytics, host logging) and
#                        their tests; the optional libraries (event store,
#                        keyed pseudonyms) and the sample host are not built
# Everything lives under build-windows/: the links to the Linux headers that
# work unchanged on Windows, GoogleTest built for Windows (kept, so that a
# second run only builds the project), the wine prefix and the build itself.
# Warnings are errors when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

[ $# -eq 0 ] || { echo "usage: scripts/windows.sh" >&2; exit 2; }

lumenfold_require_packages g++-mingw-w64-x86-64-posix wine64 cmake ninja-build \
    libboost-dev googletest nlohmann-json3-dev jq binutils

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

args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DLUMENFOLD_WINDOWS_PREFIXES="$deps"
    -DBoost_INCLUDE_DIR="$deps/include" -DBoost_NO_BOOST_CMAKE=ON
    -DLUMENFOLD_BUILD_TESTS=ON -DLUMENFOLD_BUILD_EXAMPLES=ON)
[ -n "${CI:-}" ] && args+=(-DLUMENFOLD_WERROR=ON)
dir=$top/core
args+=(-DLUMENFOLD_BUILD_PSEUDONYM=OFF -DLUMENFOLD_BUILD_STORE=OFF -DLUMENFOLD_BUILD_EXAMPLES=OFF)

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
