#!/usr/bin/env bash
# scripts/run-fuzzers.sh BUILD_DIR SECONDS: runs every fuzz target for a bounded
# time from its seed corpus and fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$1
seconds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
count=0
for target in "$dir"/bin/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$work/$name"
    mkdir -p "$corpus"
    seeds="fuzz/corpus/${name#fuzz_}"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
    echo "fuzzing $name for ${seconds}s"
    if "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/" \
        "$corpus" >"$work/$name.log" 2>&1; then
        echo "$name: no finding ($(grep -Eo '#[0-9]+' "$work/$name.log" | tail -n 1 | tr -d '#') runs)"
        count=$((count + 1))
    else
        echo "$name: FINDING"
        tail -n 60 "$work/$name.log"
        status=1
    fi
done
if [ "$status" -eq 0 ]; then
    echo "100% tests passed, 0 tests failed out of $count"
else
    echo "fuzzing found a fault"
fi
exit "$status"
