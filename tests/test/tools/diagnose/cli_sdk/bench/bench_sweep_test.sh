#!/usr/bin/env bash
# bench_sweep_test.sh CONSOLE SOURCE_DIR: scripts/bench-sweep.sh over two
# block sizes and over two depths, three runs a point, with tiny runs: every
# run is recorded, each point's median lies between its lowest and highest
# run, and the plot is drawn.
set -euo pipefail
console=$1
source_dir=$2
for tool in gnuplot jq; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

check_sweep() {
    local out=$1 points=$2
    [ "$(jq -s 'map(select(.status == "ok" and .version != null and .host != null)) | length' "$out/results.jsonl")" = \
        $((points * 3)) ] || fail "$out: not $((points * 3)) finished runs: $(cat "$out/results.jsonl")"
    [ "$(wc -l <"$out/sweep.tsv")" = "$points" ] || fail "$out: not $points points: $(cat "$out/sweep.tsv")"
    # x, throughput median, lowest, highest, IOPS median, lowest, highest, runs
    awk -F'\t' '!($3 <= $2 && $2 <= $4 && $6 <= $5 && $5 <= $7 && $8 == 3) { bad = 1 } END { exit bad }' \
        "$out/sweep.tsv" || fail "$out: a median outside its runs: $(cat "$out/sweep.tsv")"
    [ -s "$out/sweep.png" ] || fail "$out: no plot"
}

KIV_CONSOLE=$console BLOCK_SIZES="4 8" SIZE=1 bash "$source_dir/scripts/bench-sweep.sh" "$work/bs" >"$work/bs.log" 2>&1 ||
    fail "block size sweep: $(cat "$work/bs.log")"
check_sweep "$work/bs" 2
KIV_CONSOLE=$console SWEEP=depth DEPTHS="1 2" BS=4 SIZE=1 RW=read bash "$source_dir/scripts/bench-sweep.sh" \
    "$work/depth" >"$work/depth.log" 2>&1 || fail "depth sweep: $(cat "$work/depth.log")"
check_sweep "$work/depth" 2
[ "$(jq -r .rw "$work/depth/results.jsonl" | sort -u)" = read ] || fail "the read sweep recorded its writes"
echo "bench sweep test: 1 passed, 0 failed"
