#!/usr/bin/env bash
# A single-node Ceph cluster for tests and trials, on loopback only:
#
#   scripts/ceph-test-cluster.sh start DIR [POOL...]   one monitor and one OSD, pools
#                                                      (default: lumpool1 lumpool2)
#   scripts/ceph-test-cluster.sh stop DIR              ends the daemons started in DIR
#   scripts/ceph-test-cluster.sh stop-osd DIR          ends only the OSD (data kept)
#   scripts/ceph-test-cluster.sh start-osd DIR         starts the OSD again
#
# DIR receives ceph.conf, the keyring it names (cephx authentication, with
# the keys of the monitor, the OSD and client.admin, the user the default
# configuration names, so every client reading ceph.conf logs in as it), the
# daemons' data, logs and pid files. The OSD keeps its
# objects in a file (BlueStore), so it can be stopped and started again
# without losing them. `stop` ends exactly the processes whose pid files are
# in DIR/run and leaves DIR in place.
set -euo pipefail

usage() {
    echo "usage: $0 start|stop|stop-osd|start-osd DIR [POOL...]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2
ready_seconds=${KIV_CEPH_READY_SECONDS:-60}
[ "$action" != start ] || mkdir -p "$dir"
if [ ! -d "$dir" ]; then
    echo "no cluster folder: $dir" >&2
    exit 1
fi
dir=$(cd "$dir" && pwd)

conf() { echo "$dir/ceph.conf"; }

. "$(dirname "$0")/test-service-lib.sh"

# The pid of daemon NAME started in DIR, from DIR/run/NAME.pid.
daemon_pid() {
    service_pid "$dir/run/$1.pid" "$(conf)"
}

stop_daemon() {
    stop_service "$dir/run/$1.pid" "$(conf)"
}

wait_for_pid() {
    for _ in $(seq 1 100); do
        daemon_pid "$1" >/dev/null && return 0
        sleep 0.1
    done
    echo "$1 did not start; see $dir/log/$1.log" >&2
    return 1
}

start_osd() {
    ceph-osd -c "$(conf)" -i 0 2>>"$dir/log/start.log"
    wait_for_pid osd.0
}

# Ready once an object can be written to and read from the first pool.
wait_ready() {
    local pool=$1 probe="$dir/probe"
    echo "ready" >"$probe"
    local deadline=$((SECONDS + ready_seconds))
    while [ $SECONDS -lt $deadline ]; do
        if timeout 10 rados -c "$(conf)" -p "$pool" put kiv-probe "$probe" 2>/dev/null &&
            timeout 10 rados -c "$(conf)" -p "$pool" rm kiv-probe 2>/dev/null; then
            return 0
        fi
        sleep 0.5
    done
    echo "cluster in $dir not ready after ${ready_seconds}s; logs in $dir/log" >&2
    return 1
}

start() {
    local pools=("$@")
    [ ${#pools[@]} -gt 0 ] || pools=(lumpool1 lumpool2)
    if daemon_pid mon.a >/dev/null; then
        echo "a cluster already runs in $dir" >&2
        return 1
    fi
    rm -rf "$dir/mon" "$dir/osd" "$dir/run" "$dir/log"
    mkdir -p "$dir/mon" "$dir/osd" "$dir/run" "$dir/log"
    local fsid port
    fsid=$(cat /proc/sys/kernel/random/uuid)
    port=$(free_port)
    cat >"$(conf)" <<EOF
[global]
fsid = $fsid
mon initial members = a
mon host = v1:127.0.0.1:$port
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $dir/keyring
osd pool default size = 1
osd pool default min size = 1
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
run dir = $dir/run
log file = $dir/log/\$name.log
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 4294967296
bluestore fsck on mkfs = false
bluestore cache autotune = false
bluestore cache size = 268435456
osd memory target = 1073741824
osd op num shards = 2
osd op num threads per shard = 2
[mon.a]
mon data = $dir/mon
[osd.0]
osd data = $dir/osd
public addr = 127.0.0.1
cluster addr = 127.0.0.1
EOF
    # The monitor's store takes every key of the keyring, with its caps.
    local keyring="$dir/keyring"
    rm -f "$keyring"
    ceph-authtool --create-keyring "$keyring" --gen-key -n mon. --cap mon 'allow *' >"$dir/log/mkfs.log"
    ceph-authtool "$keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
        --cap mgr 'allow *' >>"$dir/log/mkfs.log"
    ceph-authtool "$keyring" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' \
        >>"$dir/log/mkfs.log"
    chmod 600 "$keyring"
    ceph-mon -c "$(conf)" --id a --mkfs --fsid "$fsid" --keyring "$keyring" >>"$dir/log/mkfs.log" 2>&1
    ceph-mon -c "$(conf)" --id a 2>>"$dir/log/start.log"
    wait_for_pid mon.a
    local c=(ceph -c "$(conf)" --connect-timeout 20)
    "${c[@]}" osd create >/dev/null
    ceph-osd -c "$(conf)" -i 0 --mkfs >>"$dir/log/mkfs.log" 2>&1
    start_osd
    for pool in "${pools[@]}"; do
        "${c[@]}" osd pool create "$pool" 8 >/dev/null 2>&1
        "${c[@]}" osd pool set "$pool" size 1 --yes-i-really-mean-it >/dev/null 2>&1
    done
    wait_ready "${pools[0]}"
    echo "$(conf)"
}

case "$action" in
start)
    if ! start "$@"; then
        stop_daemon osd.0
        stop_daemon mon.a
        exit 1
    fi
    ;;
stop)
    stop_daemon osd.0
    stop_daemon mon.a
    ;;
stop-osd)
    stop_daemon osd.0
    ;;
start-osd)
    start_osd
    ;;
*)
    usage
    ;;
esac
