#!/usr/bin/env bash
# scripts/bench-sweep.sh [OUT_DIR]: runs the put/get benchmark over a sweep of
# block sizes (or of I/O depths) on the embedded default configuration, each
# point REPEAT times (default 3), keeps every run's JSON result, failed runs
# included, and draws throughput and IOPS (median of the runs, with bars from
# the slowest to the fastest) as a PNG with gnuplot.
#
#   SWEEP=bs    (default) block sizes in KiB: BLOCK_SIZES="4 16 64 256 1024", DEPTH=4
#   SWEEP=depth I/O depths at one block size: DEPTHS="1 2 4 8 16", BS=64
#   RW=write|read, SIZE=MiB per worker (default 64), REPEAT=runs per point
#
# Writes OUT_DIR/results.jsonl (one object per run), OUT_DIR/sweep.tsv (per
# point: x, then median, lowest and highest throughput in MiB/s and IOPS)
# and OUT_DIR/sweep.png (default OUT_DIR: ./kiv-sweep). Read sweeps write
# first. Figures taken on a busy machine are noisy: each run's load average
# is printed beside it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out=$(mkdir -p "${1:-kiv-sweep}" && cd "${1:-kiv-sweep}" && pwd)
console=${KIV_CONSOLE:-$root/build/bin/kiv-console}
sweep=${SWEEP:-bs}
rw=${RW:-write}
size=${SIZE:-64}
repeat=${REPEAT:-3}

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
    fixed="I/O depth ${DEPTH:-4}"
    logscale="set logscale x 2"
    ;;
depth)
    values=${DEPTHS:-1 2 4 8 16}
    line_for() { echo "${BS:-64} $1"; }
    xlabel="I/O depth (workers)"
    xfield=.io_depth
    fixed="block size ${BS:-64} KiB"
    logscale="set logscale x 2"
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
# One console per run: each starts from an empty engine. A failed run is
# kept in the results (status "failed") and left out of the plot.
for value in $values; do
    read -r bs depth <<<"$(line_for "$value")"
    lines=(-c 'sdk create 1 0 0')
    [ "$rw" = read ] && lines+=(-c "sdk perf write $bs $depth $size")
    lines+=(-c "sdk perf $rw $bs $depth $size")
    for run in $(seq 1 "$repeat"); do
        rm -rf "$data/engine"
        "$console" --data-dir "$data/engine" --log-file "$data/console.log" --json-results "$data/run.jsonl" \
            "${lines[@]}" >"$data/out.txt" || true
        # The last record is the measured run (a read sweep writes first).
        if [ -s "$data/run.jsonl" ]; then
            tail -n 1 "$data/run.jsonl" >>"$results"
            echo "$sweep $value, run $run: $(tail -n 1 "$results" | jq -r 'if .status == "ok" then
                "\(.throughput_MiBps | floor) MiB/s, \(.iops | floor) IOPS" else "failed: \(.error)" end')" \
                "[load $(cut -d' ' -f1-3 /proc/loadavg)]"
        else
            echo "$sweep $value, run $run: no result: $(tail -n 3 "$data/out.txt")" >&2
        fi
        rm -f "$data/run.jsonl"
    done
done

# Per point: the median and the extremes of the runs that finished.
jq -rs --argjson repeat "$repeat" "
    def median: sort | .[length / 2 | floor];
    map(select(.command == \"perf\" and .status == \"ok\")) | group_by($xfield)[] |
    [(.[0] | $xfield),
     (map(.throughput_MiBps) | median, min, max),
     (map(.iops) | median, min, max), length] | @tsv" "$results" >"$out/sweep.tsv"
[ -s "$out/sweep.tsv" ] || { echo "bench-sweep: no run finished" >&2; exit 1; }
gnuplot <<PLOT
set terminal pngcairo size 1000,560 noenhanced
set output "$out/sweep.png"
set title "sdk perf $rw, $fixed, ${size} MiB per worker: median of $repeat runs, bars from lowest to highest"
set xlabel "$xlabel"
$logscale
set ylabel "throughput (MiB/s)"
set y2label "IOPS"
set yrange [0:*]
set y2range [0:*]
set ytics nomirror
set y2tics
# The legend sits between the title and the plot, never on a curve; the
# outermost points keep a margin so that their bars show.
set key outside top center horizontal
set offsets graph 0.05, graph 0.05, 0, 0
set grid
plot "$out/sweep.tsv" using 1:2:3:4 with yerrorlines lw 2 pt 7 title "throughput (MiB/s, left axis)", \
     "$out/sweep.tsv" using 1:5:6:7 axes x1y2 with yerrorlines lw 2 pt 5 title "IOPS (right axis)"
PLOT
echo "bench-sweep: $out/sweep.png, $out/results.jsonl"
