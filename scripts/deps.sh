# Sourced by the project's scripts: installs the Debian packages the build
# needs when they are missing, or stops with a message naming them.
#   lumenfold_require_packages PACKAGE...

lumenfold_require_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: missing Debian packages: ${missing[*]}" >&2
            echo "       install them as root: apt-get install ${missing[*]}" >&2
            return 1
        fi
    fi
    echo "Installing missing Debian packages: ${missing[*]}" >&2
    if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
        ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
        echo "error: could not install the Debian packages: ${missing[*]}" >&2
        return 1
    fi
}

# What building and installing the libraries and the sample host needs
# (scripts/run-example.sh, a build with -DLUMENFOLD_BUILD_TESTS=OFF;
# libsodium-dev: the keyed pseudonym library, built by default).
LUMENFOLD_LIBRARY_PACKAGES=(g++ cmake ninja-build libboost-dev libsodium-dev)
# The event store (LUMENFOLD_BUILD_STORE, on by default) is built on SQLite 3.
LUMENFOLD_LIBRARY_PACKAGES+=(libsqlite3-dev)
# The uploader (LUMENFOLD_BUILD_UPLOAD, on by default) sends on libcurl and zlib;
# its server tests run Debian's ClickHouse (tests/upload/clickhouse.sh).
LUMENFOLD_LIBRARY_PACKAGES+=(libcurl4-openssl-dev zlib1g-dev)
LUMENFOLD_SERVER_PACKAGES=(clickhouse-server curl)
# The HTTP proxy the upload through a proxy is tested with
# (tests/upload/upload_proxy_test.sh): the program alone, without the
# package that installs and starts a system service.
LUMENFOLD_PROXY_PACKAGES=(tinyproxy-bin)
# What the test suite needs besides: GoogleTest and GoogleMock, nlohmann-json
# (the tests' JSON oracle), jq and pkg-config for the package tests, and
# SQLite's shell, with which the store tool's test damages a store.
LUMENFOLD_TEST_PACKAGES=(libgtest-dev libgmock-dev nlohmann-json3-dev jq pkg-config sqlite3)
# What a build with the tests needs.
LUMENFOLD_BUILD_PACKAGES=("${LUMENFOLD_LIBRARY_PACKAGES[@]}" "${LUMENFOLD_TEST_PACKAGES[@]}")
# The independent validator of the records' JSON Schemas (the test
# schema.records, run by /usr/bin/python3). Not needed to build: the test is
# skipped, saying why, where it cannot be installed.
LUMENFOLD_SCHEMA_PACKAGES=(python3-jsonschema)
