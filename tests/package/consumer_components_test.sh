#!/usr/bin/env bash
# The installed package's optional components bring their dependencies only
# when they are asked for. SQLite's and libsodium's development files are
# hidden as on a machine without them: find_path and find_library search only
# an empty root, pkg-config only an empty folder. Then a host that uses the
# core builds and runs, and asking for a component whose dependency is
# missing fails (COMPONENTS) or leaves it out (OPTIONAL_COMPONENTS) with a
# message that names it; the same with pkg-config. libcurl alone is hidden
# for the uploader (which needs the store, so SQLite stays visible): its
# CMake support is disabled (CMAKE_DISABLE_FIND_PACKAGE_CURL) and pkg-config
# searches a folder with every system .pc file but libcurl's.
#   consumer_components_test.sh BUILD_DIR WORK_DIR CXX GENERATOR LIBDIR
# LUMENFOLD_STORE=ON, LUMENFOLD_PSEUDONYM=ON, LUMENFOLD_PIPELINE=ON and
# LUMENFOLD_UPLOAD=ON in the environment: the build has the component (the
# pipeline needs no package).
set -euo pipefail
build=$1 work=$2 cxx=$3 generator=$4 libdir=$5
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
store=${LUMENFOLD_STORE:-OFF}
pseudonym=${LUMENFOLD_PSEUDONYM:-OFF}
pipeline=${LUMENFOLD_PIPELINE:-OFF}
upload=${LUMENFOLD_UPLOAD:-OFF}
unset LD_LIBRARY_PATH

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work/nothing"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The system's pkg-config files without libcurl's.
nocurl=$work/pkgconfig-without-curl
mkdir -p "$nocurl"
system_pc_path=$(pkg-config --variable pc_path pkg-config)
IFS=: read -r -a pc_dirs <<<"$system_pc_path"
for d in "${pc_dirs[@]}"; do
    for pc in "$d"/*.pc; do
        [ -e "$pc" ] && [ "$(basename "$pc")" != libcurl.pc ] && [ ! -e "$nocurl/$(basename "$pc")" ] &&
            ln -s "$pc" "$nocurl/"
    done
done
! PKG_CONFIG_LIBDIR=$nocurl pkg-config --exists libcurl || fail "libcurl's pkg-config file is still found"

# cmake, with SQLite and libsodium hidden when the first argument is
# "hidden", libcurl alone when it is "nocurl".
configure() {
    local visibility=$1
    shift
    local hide=()
    if [ "$visibility" = hidden ]; then
        hide=(-DCMAKE_FIND_ROOT_PATH="$work/nothing" -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
            -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY)
        PKG_CONFIG_LIBDIR=$work/nothing PKG_CONFIG_PATH='' cmake "${hide[@]}" "$@"
    elif [ "$visibility" = nocurl ]; then
        PKG_CONFIG_LIBDIR=$nocurl PKG_CONFIG_PATH='' cmake -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON "$@"
    else
        cmake "$@"
    fi
}

# A core host with both hidden: it configures without looking for either,
# builds and runs.
core=$work/core
configure hidden -S "$here/consumer" -B "$core" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$core.log" 2>&1 ||
    { cat "$core.log"; fail "a core host does not configure without SQLite and libsodium"; }
if grep -iE 'sqlite|sodium' "$core/CMakeCache.txt"; then
    fail "a core host's configuration looked for SQLite or libsodium (above)"
fi
cmake --build "$core" --target quickstart >"$core-build.log" ||
    { cat "$core-build.log"; fail "a core host does not build without SQLite and libsodium"; }
mkdir -p "$work/run-core"
(cd "$work/run-core" && "$core/quickstart" >out.txt) || fail "the core host exited with $?"
printf 'logged AnalyticsEvent\nlogged Login\nflushed\n' | diff - "$work/run-core/out.txt" ||
    fail "the core host printed something else"

# A copy of the package with one more component, "demo", which needs the
# store, as a component that links another one does: its target file
# stops unless Lumenfold::store is loaded first.
demo_prefix=$work/prefix-demo
cp -a "$prefix" "$demo_prefix"
config=$demo_prefix/$libdir/cmake/LumenfoldAnalytics/LumenfoldAnalyticsConfig.cmake
sed -i '/^# What was named, with what the named components need/i \
_lumenfold_component(demo BUILT ON TARGETS LumenfoldAnalyticsDemoTargets.cmake NEEDS store)' "$config"
grep -q '^_lumenfold_component(demo ' "$config" || fail "the demo component could not be added to $config"
cat >"$demo_prefix/$libdir/cmake/LumenfoldAnalytics/LumenfoldAnalyticsDemoTargets.cmake" <<'EOF_DEMO'
if(NOT TARGET Lumenfold::store)
  message(FATAL_ERROR "Lumenfold::store is not loaded before the component that needs it")
endif()
if(NOT TARGET Lumenfold::demo)
  add_library(Lumenfold::demo INTERFACE IMPORTED)
  set_target_properties(Lumenfold::demo PROPERTIES INTERFACE_LINK_LIBRARIES Lumenfold::store)
endif()
EOF_DEMO

# find_package's arguments after the version, the package (the installed one
# or the copy with "demo"), what SQLite and libsodium are, the components the
# build must have for the row to run, whether it succeeds, and the lines its
# output must hold ("!": must not hold; the message CMake wraps is compared
# with its white space joined).
found() { echo "component $1: found '$2', target $3"; }
store_missing="The component store was not found: find_package(SQLite3) found nothing; it needs SQLite 3's development files (Debian: libsqlite3-dev)."
pseudonym_missing="The component pseudonym was not found: find_package(LumenfoldSodium 1.0.18) found nothing; it needs libsodium 1.0.18 or later (Debian: libsodium-dev)."
sqlite_status="Could NOT find SQLite3"
upload_missing="The component upload was not found: find_package(CURL) found nothing; it needs libcurl's development files (Debian: libcurl4-openssl-dev)."
cases=(
    "|installed|hidden||ok|$(found host_logging '' yes)|$(found store '' no)|$(found pseudonym '' no)"
    "COMPONENTS;store|installed|hidden|store|fails|$store_missing|$sqlite_status"
    "COMPONENTS;pseudonym|installed|hidden|pseudonym|fails|$pseudonym_missing"
    "COMPONENTS;store;pseudonym|installed|hidden|store pseudonym|fails|$store_missing $pseudonym_missing"
    "OPTIONAL_COMPONENTS;store;pseudonym|installed|hidden|store pseudonym|ok|$(found store FALSE no)|$(found pseudonym FALSE no)|!$sqlite_status"
    "COMPONENTS;pseudonym;OPTIONAL_COMPONENTS;store|installed|hidden|store pseudonym|fails|$pseudonym_missing|!$store_missing"
    "COMPONENTS;store|installed|visible|store|ok|$(found store TRUE yes)|$(found pseudonym '' no)"
    "COMPONENTS;store;pseudonym|installed|visible|store pseudonym|ok|$(found store TRUE yes)|$(found pseudonym TRUE yes)"
    "OPTIONAL_COMPONENTS;pseudonym|installed|visible|pseudonym|ok|$(found pseudonym TRUE yes)|$(found store '' no)"
    "COMPONENTS;nonesuch|installed|visible||fails|The component nonesuch was not found: there is no such component"
    "OPTIONAL_COMPONENTS;nonesuch|installed|visible||ok|$(found nonesuch FALSE no)|$(found analytics '' yes)"
    "COMPONENTS;pipeline|installed|hidden|pipeline|ok|$(found pipeline TRUE yes)|$(found store '' no)|!$sqlite_status"
    "COMPONENTS;pipeline;store|installed|visible|pipeline store|ok|$(found pipeline TRUE yes)|$(found store TRUE yes)"
    "COMPONENTS;demo|demo|visible|store|ok|$(found demo TRUE yes)|$(found store TRUE yes)"
    "COMPONENTS;demo|demo|hidden|store|fails|The component demo was not found: it needs the component store, which was not found.|$sqlite_status"
    "OPTIONAL_COMPONENTS;demo|demo|hidden|store|ok|$(found demo FALSE no)|$(found store FALSE no)|!$sqlite_status"
    "COMPONENTS;upload|installed|visible|store upload|ok|$(found upload TRUE yes)|$(found store TRUE yes)|$(found pseudonym '' no)"
    "COMPONENTS;upload|installed|nocurl|store upload|fails|$upload_missing|!$store_missing"
    "OPTIONAL_COMPONENTS;upload|installed|nocurl|store upload|ok|$(found upload FALSE no)|$(found store TRUE yes)|!$upload_missing"
    "COMPONENTS;store;OPTIONAL_COMPONENTS;upload|installed|nocurl|store upload|ok|$(found store TRUE yes)|$(found upload FALSE no)"
    "COMPONENTS;upload|installed|hidden|store upload|fails|The component upload was not found: it needs the component store, which was not found.|$sqlite_status"
    "COMPONENTS;store|installed|nocurl|store|ok|$(found store TRUE yes)|!$upload_missing"
)
[ "$store" = ON ] || cases+=("COMPONENTS;store|installed|visible||fails|The component store was not found: it was not built into this installation.")
[ "$pseudonym" = ON ] || cases+=("COMPONENTS;pseudonym|installed|visible||fails|The component pseudonym was not found: it was not built into this installation.")
[ "$upload" = ON ] || cases+=("COMPONENTS;upload|installed|visible||fails|The component upload was not found: it was not built into this installation.")
[ "$pipeline" = ON ] || cases+=("COMPONENTS;pipeline|installed|visible||fails|The component pipeline was not found: it was not built into this installation.")

n=0
for row in "${cases[@]}"; do
    IFS='|' read -r -a fields <<<"$row"
    find=${fields[0]} package=${fields[1]} visibility=${fields[2]} needs=${fields[3]} expect=${fields[4]}
    skip=0
    for component in $needs; do
        [ "$component" = store ] && [ "$store" != ON ] && skip=1
        [ "$component" = pseudonym ] && [ "$pseudonym" != ON ] && skip=1
        [ "$component" = pipeline ] && [ "$pipeline" != ON ] && skip=1
        [ "$component" = upload ] && [ "$upload" != ON ] && skip=1
    done
    [ $skip -eq 0 ] || continue
    n=$((n + 1))
    dir=$work/find-$n
    from=$prefix
    [ "$package" = demo ] && from=$demo_prefix
    status=0
    configure "$visibility" -S "$here/consumer/components" -B "$dir" -G "$generator" \
        -DCMAKE_PREFIX_PATH="$from" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        "-DLUMENFOLD_FIND=$find" >"$dir.log" 2>&1 || status=$?
    hidden_what="SQLite and libsodium $visibility"
    [ "$visibility" = nocurl ] && hidden_what="libcurl hidden"
    what="find_package(LumenfoldAnalytics 1.0 CONFIG REQUIRED ${find//;/ }) of the $package package with $hidden_what"
    if [ "$expect" = ok ]; then
        [ $status -eq 0 ] || { cat "$dir.log"; fail "$what failed"; }
        grep -qxF -- "-- variables left: ''" "$dir.log" ||
            fail "$what left the package's variables: $(grep 'variables left' "$dir.log")"
    else
        [ $status -ne 0 ] || { cat "$dir.log"; fail "$what succeeded"; }
    fi
    joined=$(tr -s ' \n' '  ' <"$dir.log")
    for line in "${fields[@]:5}"; do
        if [ "${line:0:1}" = '!' ]; then
            ! grep -qF -- "${line:1}" <<<"$joined" || { cat "$dir.log"; fail "$what: '${line:1}' in its output"; }
        else
            grep -qF -- "$line" <<<"$joined" || { cat "$dir.log"; fail "$what: no '$line' in its output"; }
        fi
    done
done
echo "$n find_package cases as expected"

# pkg-config with only the package's own files: the core libraries need
# nothing else, a component names what it needs.
export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig PKG_CONFIG_PATH=''
pipeline_pc=()
[ "$pipeline" != ON ] || pipeline_pc=(lumenfold-pipeline)
for name in lumenfold-host lumenfold-analytics lumenfold-host-logging "${pipeline_pc[@]}"; do
    pkg-config --cflags --libs "$name" >/dev/null || fail "pkg-config $name needs another package"
done
check_pkg_config_component() {
    local name=$1 needed=$2 status=0
    pkg-config --cflags --libs "$name" >/dev/null 2>"$work/$name.err" || status=$?
    [ $status -ne 0 ] && grep -qF "Package '$needed', required by '$name', not found" "$work/$name.err" ||
        fail "pkg-config $name without $needed: status $status: $(cat "$work/$name.err")"
}
[ "$store" != ON ] || check_pkg_config_component lumenfold-store sqlite3
[ "$pseudonym" != ON ] || check_pkg_config_component lumenfold-pseudonym libsodium
if [ "$upload" = ON ]; then
    # The uploader with libcurl hidden, the other system files visible: it
    # names libcurl; with every system file visible, it is found.
    PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig:$nocurl check_pkg_config_component lumenfold-upload libcurl
    PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig:$system_pc_path pkg-config --cflags --libs lumenfold-upload >/dev/null 2>"$work/upload-visible.err" ||
        fail "pkg-config lumenfold-upload with libcurl visible: $(cat "$work/upload-visible.err")"
fi
echo "consumer components test passed"
