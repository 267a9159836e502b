#!/usr/bin/env bash
# scripts/bench-sweep.sh [OUT_DIR]: runs the put/get benchmark over a sweep of
# block sizes (or of I/O depths) on the embedded default configuration, keeps
# each run's JSON result and draws throughput and IOPS as a PNG with gnuplot.
#
#   SWEEP=bs    (default) block sizes in KiB: BLOCK_SIZES="4 16 64 256 1024"
#   SWEEP=depth I/O depths at one block size: DEPTHS="1 2 4 8 16", BS=64
#   RW=write|read, SIZE=MiB per worker (default 64), DEPTH=4 for the bs sweep
#
# Writes OUT_DIR/results.jsonl (one object per run), OUT_DIR/sweep.tsv and
# OUT_DIR/sweep.png (default OUT_DIR: ./kiv-sweep). Read sweeps write first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out=$(mkdir -p "${1:-kiv-sweep}" && cd "${1:-kiv-sweep}" && pwd)
console=${KIV_CONSOLE:-$root/build/bin/kiv-console}
sweep=${SWEEP:-bs}
rw=${RW:-write}
size=${SIZE:-64}

for tool in gnuplot jq; do
    command -v "$tool" >/dev/null || { echo "bench-sweep: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$console" ] || { echo "bench-sweep: no console at $console (build it, or set KIV_CONSOLE)" >&2; exit 1; }

case "$sweep" in
bs)
    values=${BLOCK_SIZES:-4 16 64 256 1024}
    line_for() { echo "$1 ${DEPTH:-4}"; }
    xlabel="block size (KiB)"
    xfield=.bs_bytes/1024
    ;;
depth)
    values=${DEPTHS:-1 2 4 8 16}
    line_for() { echo "${BS:-64} $1"; }
    xlabel="I/O depth (workers)"
    xfield=.io_depth
    ;;
*)
    echo "bench-sweep: SWEEP is bs or depth" >&2
    exit 1
    ;;
esac

results=$out/results.jsonl
rm -f "$results"
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# One console per point: each run starts from an empty engine.
for value in $values; do
    read -r bs depth <<<"$(line_for "$value")"
    lines=(-c 'sdk create 1 0 0')
    [ "$rw" = read ] && lines+=(-c "sdk perf write $bs $depth $size")
    lines+=(-c "sdk perf $rw $bs $depth $size")
    rm -rf "$data/engine"
    "$console" --data-dir "$data/engine" --log-file "$data/console.log" --json-results "$data/run.jsonl" \
        "${lines[@]}" >"$data/out.txt"
    grep -q 'Perf Test End' "$data/out.txt" || { cat "$data/out.txt" >&2; exit 1; }
    # The last record is the measured run (a read sweep writes first).
    tail -n 1 "$data/run.jsonl" >>"$results"
    rm -f "$data/run.jsonl"
    echo "$sweep $value: $(tail -n 1 "$results" | jq -r '"\(.throughput_MBps | floor) MB/s, \(.iops | floor) IOPS"')"
done

jq -r "[$xfield, .throughput_MBps, .iops] | @tsv" "$results" >"$out/sweep.tsv"
gnuplot <<PLOT
set terminal pngcairo size 900,540 noenhanced
set output "$out/sweep.png"
set title "sdk perf $rw, ${size} MiB per worker: throughput and IOPS by $xlabel"
set xlabel "$xlabel"
set logscale x 2
set ylabel "throughput (MB/s)"
set y2label "IOPS"
set ytics nomirror
set y2tics
set key top left
set grid
plot "$out/sweep.tsv" using 1:2 with linespoints lw 2 pt 7 title "throughput (MB/s)", \
     "$out/sweep.tsv" using 1:3 axes x1y2 with linespoints lw 2 pt 5 title "IOPS"
PLOT
echo "bench-sweep: $out/sweep.png, $out/results.jsonl"
