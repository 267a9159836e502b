# Helpers shared by the scripts that run test services on loopback
# (ceph-test-cluster.sh, zookeeper-test-server.sh); sourced, not run.

# A loopback port that nothing listens on.
free_port() {
    local port
    for _ in $(seq 1 100); do
        port=$((20000 + RANDOM % 20000))
        if ! ss -Hltn "sport = :$port" | grep -q .; then
            echo "$port"
            return 0
        fi
    done
    echo "no free port found" >&2
    return 1
}

# service_pid PIDFILE MARK: the pid in PIDFILE when that process still runs
# with MARK (its configuration file) on its command line; a pid can be
# reused once the service has gone.
service_pid() {
    local file=$1 mark=$2 pid
    [ -s "$file" ] || return 1
    pid=$(cat "$file")
    [ -r "/proc/$pid/cmdline" ] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$mark" || return 1
    echo "$pid"
}

# stop_service PIDFILE MARK: ends the service (SIGTERM, SIGKILL after 10 s),
# waits for it to go and removes PIDFILE. Nothing running is a success.
stop_service() {
    local file=$1 mark=$2 pid
    pid=$(service_pid "$file" "$mark") || { rm -f "$file"; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$file"; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$file"
}
