#!/usr/bin/env bash
# zookeeper_test_server_test.sh SOURCE_DIR SERVER_DIR: the refusals of
# scripts/zookeeper-test-server.sh, next to the server the test run started
# in SERVER_DIR: a second start there, and a start in a folder of something
# else, are refused without harm; stopping where nothing runs succeeds.
set -euo pipefail
script="$1/scripts/zookeeper-test-server.sh"
server_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# True when the server at HOST:PORT answers "imok".
answers() {
    local host=${1%:*} port=${1##*:} reply
    reply=$(timeout 5 bash -c "exec 3<>/dev/tcp/$host/$port && printf ruok >&3 && cat <&3" 2>/dev/null) || true
    [ "$reply" = imok ]
}

address=$(cat "$server_dir/host")
[[ "$address" =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "host file holds '$address'"
answers "$address" || fail "the server at $address does not answer"

if "$script" start "$server_dir" >"$work/out" 2>&1; then
    fail "a second start in a running server's folder succeeded"
fi
grep -q "already runs" "$work/out" || fail "second start said: $(cat "$work/out")"
answers "$address" || fail "a refused second start stopped the running server"
[ "$(cat "$server_dir/host")" = "$address" ] || fail "a refused second start changed the host file"

mkdir "$work/foreign"
echo keep >"$work/foreign/notes.txt"
if "$script" start "$work/foreign" >"$work/out" 2>&1; then
    "$script" stop "$work/foreign" || true
    fail "a start in a folder of something else succeeded"
fi
[ "$(cat "$work/foreign/notes.txt")" = keep ] || fail "the foreign folder was changed"
[ ! -e "$work/foreign/zoo.cfg" ] || fail "a refused start wrote into the foreign folder"

mkdir "$work/empty"
"$script" stop "$work/empty" || fail "stop where nothing runs failed"
"$script" stop "$work/empty" || fail "a second stop failed"
if "$script" stop "$work/missing" 2>/dev/null; then
    fail "stop of a missing folder succeeded"
fi
echo "ok"
