#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds the
# release, ASan+UBSan and TSan configurations and the fuzz targets, and runs
# every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The sanitizers' suppression files, readable wherever the project lies.
. scripts/sanitizer-options.sh
sanitizer_dir=$(mktemp -d /tmp/kiv-sanitizers.XXXXXX)
kiv_sanitizer_options "$sanitizer_dir"
fuzz_seconds=${KIV_FUZZ_SECONDS:-30}

passed=0
failed=0
summary=()

# run_suite NAME COMMAND...: runs one suite, keeps its counts from ctest's
# closing line and goes on with the others when it fails.
run_suite() {
    local name=$1
    shift
    local log ok=1
    log=$(mktemp)
    "$@" 2>&1 | tee "$log" || ok=0
    local line
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
    if [ -n "$line" ]; then
        local bad total
        bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.*tests failed out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((passed + total - bad))
        failed=$((failed + bad))
    fi
    if [ "$ok" -eq 1 ]; then
        summary+=("$name: ok")
    else
        summary+=("$name: FAILED")
        [ -n "$line" ] && [ "${bad:-0}" -gt 0 ] || failed=$((failed + 1))
    fi
    rm -f "$log"
}

ctest_in() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j 2 "$@"
}

gcc_flags=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)

# One Ceph cluster for the whole run, for the tests of the under-file-system;
# they find it through KIV_TEST_CEPH_CONF and KIV_TEST_CEPH_DIR. It is stopped
# (and the suppression files removed) on every way out of this script.
ceph_dir=$(mktemp -d /var/tmp/kiv-ceph.XXXXXX)
clean_up() {
    scripts/ceph-test-cluster.sh stop "$ceph_dir" || true
    rm -rf "$ceph_dir" "$sanitizer_dir"
}
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
run_suite ceph-cluster scripts/ceph-test-cluster.sh start "$ceph_dir"
if [ "${summary[-1]}" = "ceph-cluster: ok" ]; then
    export KIV_TEST_CEPH_CONF="$ceph_dir/ceph.conf"
    export KIV_TEST_CEPH_DIR="$ceph_dir"
fi

run_suite release bash -c "scripts/build.sh build -DCMAKE_BUILD_TYPE=Release ${gcc_flags[*]} && $(declare -f ctest_in); ctest_in build"
run_suite asan-ubsan bash -c "scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BENCH=OFF ${gcc_flags[*]} && $(declare -f ctest_in); ctest_in build-asan"
run_suite tsan bash -c "scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TSAN=ON -DKIV_BENCH=OFF ${gcc_flags[*]} && $(declare -f ctest_in); ctest_in build-tsan -L threaded --no-tests=ignore"
run_suite fuzz bash -c "scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ && scripts/run-fuzzers.sh build-fuzz $fuzz_seconds"

printf '\n'
printf '%s\n' "${summary[@]}"
printf 'total: %d passed, %d failed\n' "$passed" "$failed"
for line in "${summary[@]}"; do
    case "$line" in *FAILED) exit 1 ;; esac
done
