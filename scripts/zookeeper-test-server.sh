#!/usr/bin/env bash
# A standalone ZooKeeper server for tests and trials, on loopback only:
#
#   scripts/zookeeper-test-server.sh start DIR   starts the server, prints HOST:PORT
#   scripts/zookeeper-test-server.sh stop DIR    ends the server started in DIR
#
# DIR receives zoo.cfg, the server's data, its log and pid file, and the file
# DIR/host with the address clients connect to (HOST:PORT, also the last line
# `start` prints). The port is a free one, chosen here and chosen again when
# the server could not bind it. Ticks are short (KIV_ZK_TICK_MS, 250 ms by
# default) so that session expiry, at least two ticks, can be tested in about
# a second; sessions may ask for up to a minute. `stop` ends exactly the
# process whose pid file is in DIR/run, waits for it and leaves DIR in place;
# stopping a server that is not running succeeds. A DIR that holds anything
# but an earlier server's files is refused.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

[ $# -eq 2 ] || usage
action=$1
dir=$2
ready_seconds=${KIV_ZK_READY_SECONDS:-30}
tick_ms=${KIV_ZK_TICK_MS:-250}
[ "$action" != start ] || mkdir -p "$dir"
if [ ! -d "$dir" ]; then
    echo "no server folder: $dir" >&2
    exit 1
fi
dir=$(cd "$dir" && pwd)

conf() { echo "$dir/zoo.cfg"; }

. "$(dirname "$0")/test-service-lib.sh"

server_pid() {
    service_pid "$dir/run/zookeeper.pid" "$(conf)"
}

stop_server() {
    stop_service "$dir/run/zookeeper.pid" "$(conf)"
}

# True when the server at 127.0.0.1:PORT answers "imok" to "ruok".
answers() {
    local port=$1 reply
    reply=$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && printf ruok >&3 && cat <&3" 2>/dev/null) || true
    [ "$reply" = imok ]
}

# Only the files an earlier start left may be in DIR.
check_folder() {
    local entry
    for entry in "$dir"/* "$dir"/.[!.]*; do
        [ -e "$entry" ] || continue
        case "${entry##*/}" in
        zoo.cfg | host | data | run | log) ;;
        *)
            echo "$dir holds files of something else (${entry##*/}); give an empty or a server folder" >&2
            return 1
            ;;
        esac
    done
}

# Starts the server on port; true once it answers, false when it ended (the
# port was taken meanwhile) or did not answer in time.
try_port() {
    local port=$1
    cat >"$(conf)" <<EOF
tickTime=$tick_ms
initLimit=10
syncLimit=5
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
maxSessionTimeout=60000
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr
EOF
    setsid java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
        -Dzookeeper.log.dir="$dir/log" -Dzookeeper.root.logger=INFO,ROLLINGFILE \
        -cp "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar" \
        org.apache.zookeeper.server.quorum.QuorumPeerMain "$(conf)" \
        </dev/null >>"$dir/log/server.out" 2>&1 &
    echo $! >"$dir/run/zookeeper.pid"
    local deadline=$((SECONDS + ready_seconds))
    while [ $SECONDS -lt $deadline ]; do
        server_pid >/dev/null || return 1
        answers "$port" && return 0
        sleep 0.2
    done
    echo "server in $dir not ready after ${ready_seconds}s; logs in $dir/log" >&2
    stop_server
    return 1
}

# Called in a condition, where errexit does not apply: each step checks.
start() {
    check_folder || return 1
    rm -rf "$dir/data" "$dir/run" "$dir/log" "$dir/host"
    mkdir -p "$dir/data" "$dir/run" "$dir/log"
    local port
    for _ in $(seq 1 5); do
        port=$(free_port) || return 1
        if try_port "$port"; then
            echo "127.0.0.1:$port" >"$dir/host"
            echo "127.0.0.1:$port"
            return 0
        fi
        stop_server
    done
    echo "the server did not start; see $dir/log" >&2
    return 1
}

case "$action" in
start)
    if server_pid >/dev/null; then
        echo "a server already runs in $dir" >&2
        exit 1
    fi
    if ! start; then
        stop_server
        exit 1
    fi
    ;;
stop)
    stop_server
    ;;
*)
    usage
    ;;
esac
