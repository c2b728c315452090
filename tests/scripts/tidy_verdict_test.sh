#!/usr/bin/env bash
# scripts/tidy.sh runs its clang-tidy once per file with the build's compile
# commands, shows the output of each file that did not pass, and ends with a
# verdict line and exit status 0 (all clean) or 1.
#   tidy_verdict_test.sh TIDY_SH BUILD_DIR WORK_DIR
set -euo pipefail
tidy_sh=$1 build=$2 work=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

rm -rf "$work"
mkdir -p "$work"
# The stand-in: every file whose name contains "finding" fails with a message
# naming it; every call is recorded.
fake=$work/fake-clang-tidy
cat >"$fake" <<FAKE
#!/usr/bin/env bash
echo "\$*" >>"$work/calls"
file=\${!#}
[ "\$1 \$2" = "-p $build" ] || { echo "called without -p $build: \$*"; exit 3; }
case \$file in
    *finding*) echo "\$file:1:1: error: a finding"; exit 1 ;;
    *) echo "N warnings generated."; exit 0 ;;
esac
FAKE
chmod +x "$fake"

# Runs tidy.sh on the given files; checks the exit status and the last line.
check() {
    local want_status=$1 want_verdict=$2
    shift 2
    rm -f "$work/calls"
    local status=0
    CLANG_TIDY=$fake LUMENFOLD_BUILD_DIR=$build LUMENFOLD_JOBS=3 "$tidy_sh" "$@" >"$work/out" 2>&1 ||
        status=$?
    [ $status -eq "$want_status" ] || { cat "$work/out"; fail "tidy.sh $* exited with $status"; }
    [ "$(tail -n 1 "$work/out")" = "$want_verdict" ] ||
        { cat "$work/out"; fail "tidy.sh $* ended with another verdict"; }
    [ "$(wc -l <"$work/calls")" -eq $# ] || fail "tidy.sh $* did not run clang-tidy once per file"
}

check 0 "tidy: 3 files clean" a.cpp b.cpp c.cpp
! grep -q "warnings generated" "$work/out" || fail "tidy.sh showed the output of a clean file"

check 1 "tidy: FAILED, 2 of 4 files with findings or errors: b-finding.cpp d-finding.cpp" \
    a.cpp b-finding.cpp c.cpp d-finding.cpp
for f in b-finding.cpp d-finding.cpp; do
    grep -qx -- "--- clang-tidy on $f" "$work/out" && grep -qx "$f:1:1: error: a finding" "$work/out" ||
        fail "tidy.sh did not show the finding in $f"
done
! grep -q "on a.cpp\|on c.cpp" "$work/out" || fail "tidy.sh showed a clean file as failed"

# A clang-tidy that cannot run at all fails every file.
printf '#!/bin/sh\nexit 127\n' >"$work/broken-clang-tidy"
chmod +x "$work/broken-clang-tidy"
status=0
CLANG_TIDY=$work/broken-clang-tidy LUMENFOLD_BUILD_DIR=$build "$tidy_sh" a.cpp >"$work/out" 2>&1 ||
    status=$?
[ $status -eq 1 ] && [ "$(tail -n 1 "$work/out")" = "tidy: FAILED, 1 of 1 files with findings or errors: a.cpp" ] ||
    { cat "$work/out"; fail "tidy.sh passed with a clang-tidy that does not run"; }
echo "tidy.sh gives its verdict"
