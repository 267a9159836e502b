#!/usr/bin/env bash
# sanitizer_options_test.sh SOURCE_DIR: the sanitizer options that
# scripts/test.sh exports name suppression files that another user can read
# (the tests start kiv-cli as uid 65534) even when the checkout lies in a
# private directory of mode 0700, and those files are the checkout's.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
copies=$(mktemp -d)
trap 'rm -rf "$work" "$copies"' EXIT

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root to read the files as another user"
    exit 77
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A checkout in a private home directory.
checkout=$work/home/checkout
mkdir -p "$checkout/scripts" "$checkout/tests"
chmod 0700 "$work/home"
cp "$source_dir/scripts/sanitizer-options.sh" "$checkout/scripts/"
cp "$source_dir"/tests/*-suppressions.txt "$checkout/tests/"

unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
# shellcheck source=/dev/null
. "$checkout/scripts/sanitizer-options.sh"
kiv_sanitizer_options "$copies"

for options in "$ASAN_OPTIONS" "$TSAN_OPTIONS"; do
    file=$(tr ':' '\n' <<<"$options" | sed -n 's/^suppressions=//p')
    [ -n "$file" ] || fail "no suppression file in '$options'"
    content=$(setpriv --reuid=65534 --regid=65534 --clear-groups cat "$file") ||
        fail "uid 65534 cannot read $file"
    [ "$content" = "$(cat "$checkout/tests/$(basename "$file")")" ] || fail "$file is not the checkout's"
done

echo "sanitizer options test: 1 passed, 0 failed"
