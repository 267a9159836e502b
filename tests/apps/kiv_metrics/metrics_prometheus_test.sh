#!/usr/bin/env bash
# metrics_prometheus_test.sh CONSOLE CLI: a console with metrics enabled
# serves /metrics, /healthz and /readyz on loopback and tells a service
# manager when it is ready; a real Prometheus server scrapes it every second
# and answers queries through its HTTP API with the figures of the lines that
# ran, and misses no scrape while a crowd of idle and slow clients from other
# addresses holds connections. The daemons are started here and stopped on
# every way out.
set -euo pipefail
console=$1
cli=$2
here=$(dirname "$0")
for tool in prometheus curl ss python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
        exit 77
    fi
done

work=$(mktemp -d)
console_pid=
prometheus_pid=
notify_pid=
crowd_pid=
cleanup() {
    for pid in $crowd_pid $prometheus_pid $console_pid $notify_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- console log" >&2
    tail -n 30 "$work/console.log" >&2 || true
    echo "--- prometheus log" >&2
    tail -n 30 "$work/prometheus.log" >&2 || true
    exit 1
}

# A loopback port that nothing listens on now, below the ephemeral range
# that client connections take their ports from.
free_port() {
    local port
    for _ in $(seq 1 100); do
        port=$((10000 + RANDOM % 20000))
        if [ -z "$(ss -Htln "sport = :$port")" ]; then
            echo "$port"
            return
        fi
    done
    fail "no free port"
}

# wait_for SECONDS COMMAND...: retries COMMAND every 0.5 s until it succeeds.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}

exposer_port=$(free_port)
cat >"$work/veyra.conf" <<CONF
veyra.mem.size_in_gb = 1
veyra.disk.path =
veyra.prometheus.enable = true
veyra.prometheus.exposer = 127.0.0.1:$exposer_port
veyra.prometheus.scrape_interval_sec = 2
CONF
mkdir -m 700 "$work/run"
socket=$work/run/console.sock
# What systemd would hear on its notification socket, one message a line.
python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
server.bind(sys.argv[1])
with open(sys.argv[2], "ab", 0) as log:
    while True:
        log.write(server.recv(4096).replace(b"\n", b" ") + b"\n")
' "$work/run/notify.sock" "$work/notify.log" &
notify_pid=$!
wait_for 10 test -S "$work/run/notify.sock" || fail "no notification socket"
NOTIFY_SOCKET=$work/run/notify.sock "$console" --config "$work/veyra.conf" --data-dir "$work/data" \
    --socket "$socket" --log-file "$work/console.log" </dev/null >"$work/console.out" 2>&1 &
console_pid=$!
base_url=http://127.0.0.1:$exposer_port
metrics_url=$base_url/metrics
wait_for 30 curl -sf "$metrics_url" || fail "the console does not serve $metrics_url"
wait_for 10 grep -q '^READY=1 ' "$work/notify.log" || fail "no READY=1 for systemd: $(cat "$work/notify.log")"
[ "$(curl -s -w ' %{http_code}' "$base_url/healthz")" = "alive
 200" ] || fail "/healthz: $(curl -si "$base_url/healthz")"
[ "$(curl -s -w ' %{http_code}' "$base_url/readyz")" = "ready
 200" ] || fail "/readyz: $(curl -si "$base_url/readyz")"

printf hello >"$work/value"
"$cli" --socket "$socket" 'sdk trace open' 'sdk create 1 0 0' "sdk put k1 $work/value 5 3" \
    "sdk get k1 0 5 3 $work/out" "sdk get missing 0 5 3 $work/out2" >"$work/cli.out" 2>&1 || true
grep -q 'Put value success' "$work/cli.out" || fail "lines did not run: $(cat "$work/cli.out")"

# The page itself: the trace figures appear at the next refresh.
# The page is fetched whole first: grep -q stops reading at the first match.
page_has() {
    local page
    page=$(curl -sf "$metrics_url") && grep -q "$1" <<<"$page"
}
wait_for 10 page_has '^kiv_sdk_operations_total{op="KivPut"} 1$' || fail "no KivPut count: $(curl -s "$metrics_url")"
page_has '^kiv_cache_capacity_bytes{node="[0-9]*",cache="write",tier="memory"} [1-9]' || fail "no capacities"
page_has '^kiv_engine_memory_objects{node="[0-9]*"} 1$' || fail "no object gauge"
if command -v promtool >/dev/null; then
    curl -sf "$metrics_url" | promtool check metrics || fail "promtool refuses the page"
fi

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: kiv
    static_configs:
      - targets: ['127.0.0.1:$exposer_port']
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus-data" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!

api=http://127.0.0.1:$prometheus_port/api/v1/query
query_value() {
    curl -sf --get "$api" --data-urlencode "query=$1" |
        grep -o '"value":\[[^]]*\]' | sed 's/.*,"\(.*\)"\]/\1/'
}
answers() { [ "$(query_value "$1")" = "$2" ]; }
wait_for 60 answers 'kiv_sdk_operations_total{op="KivPut",job="kiv"}' 1 ||
    fail "Prometheus did not answer the KivPut count: $(curl -s --get "$api" --data-urlencode 'query=kiv_sdk_operations_total')"
answers 'kiv_sdk_operation_errors_total{op="KivGet"}' 1 || fail "Prometheus has no KivGet error count"
answers 'up{job="kiv"}' 1 || fail "Prometheus does not see the target up"

# "sdk trace clear" starts the trace table afresh but never takes a counter
# back: Prometheus would read a reset as a restart of the console.
"$cli" --socket "$socket" 'sdk trace clear' 'sdk open 1' "sdk put k2 $work/value 5 3" >>"$work/cli.out" 2>&1 ||
    fail "clear and put failed: $(cat "$work/cli.out")"
wait_for 30 answers 'kiv_sdk_operations_total{op="KivPut",job="kiv"}' 2 ||
    fail "the KivPut count after a clear: $(curl -s "$metrics_url" | grep KivPut)"
answers 'resets(kiv_sdk_operations_total{op="KivPut"}[5m])' 0 || fail "Prometheus saw the KivPut counter reset"
answers 'kiv_sdk_operation_latency_seconds_count{op="KivPut"}' 2 || fail "the summary's count is not the call count"
[ -n "$(query_value 'kiv_sdk_operation_latency_seconds_sum{op="KivPut"} > 0')" ] || fail "the summary has no sum"

# A crowd from eight other loopback addresses: 500 idle clients and 8 slow
# ones (a request sent a byte at a time, never finished), replaced as soon as
# the server drops them, for 10 s while Prometheus scrapes every second.
crowd_seconds=10
python3 "$here/crowd_clients.py" "$exposer_port" "$crowd_seconds" 500 8 \
    127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9 >"$work/crowd.out" 2>&1 &
crowd_pid=$!
sleep 4
held=$(ss -Htn state established "sport = :$exposer_port" | grep -c ' 127\.0\.0\.[2-9]:' || true)
[ "$held" -gt 0 ] || fail "the crowd holds no connection"
curl -sf -m 5 "$base_url/healthz" >/dev/null || fail "/healthz did not answer during the crowd"
wait "$crowd_pid" || fail "the crowd failed: $(cat "$work/crowd.out")"
crowd_pid=
window=$((crowd_seconds - 1))s
scrapes=$(query_value "count_over_time(up{job=\"kiv\"}[$window])")
lowest=$(query_value "min_over_time(up{job=\"kiv\"}[$window])")
slowest=$(query_value "max_over_time(scrape_duration_seconds{job=\"kiv\"}[$window])")
echo "during the crowd: $(cat "$work/crowd.out"); $held connections held 4 s in;" \
    "$scrapes scrapes in $window, lowest up $lowest, slowest scrape ${slowest}s"
[ "$lowest" = 1 ] || fail "a scrape failed during the crowd (lowest up $lowest)"
[ "${scrapes:-0}" -ge $((crowd_seconds - 2)) ] || fail "only $scrapes scrapes in $window"

kill -TERM "$console_pid"
wait "$console_pid" || fail "the console stopped with status $?"
console_pid=
grep -q '^STOPPING=1 ' "$work/notify.log" || fail "no STOPPING=1 for systemd: $(cat "$work/notify.log")"

echo "metrics prometheus test: 1 passed, 0 failed"
