# Sourced by scripts/test.sh: kiv_sanitizer_options DIR exports the options of
# the sanitizer runs, with their suppression files copied into DIR (made
# readable by everyone). Every instrumented process reads them, including
# those the tests start as another user, who may not reach into a checkout
# under a private directory (a home directory of mode 0700, say); a report
# such a process cannot suppress aborts it.
kiv_sanitizer_options() {
    local dir=$1 source_dir
    source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests"
    chmod 0755 "$dir"
    install -m 0644 "$source_dir/asan-suppressions.txt" "$source_dir/tsan-suppressions.txt" "$dir/"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:suppressions=$dir/asan-suppressions.txt}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$dir/tsan-suppressions.txt}
}
