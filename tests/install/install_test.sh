#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR: installs the build into a temporary
# prefix and uses the installed tree as an operator, the service and an SDK
# user would, with the build tree out of sight, so that nothing installed can
# lean on it. Installing as root creates the service's account (kiv), as a
# package's installation does.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The service's account reads the installed tree.
chmod 0755 "$work"
prefix=$work/prefix
user=kiv

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root for a private mount namespace that hides the build tree"
    exit 77
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
libdir=$(cd "$prefix" && ls -d lib*/libkiv_sdk.so.1 | xargs dirname)
pkglibdir=$libdir/kiv
unit=$prefix/lib/systemd/system/kiv-console.service
conf=$prefix/etc/veyra/veyra.conf

for file in bin/kiv-console bin/kiv-cli "$pkglibdir/libsdk_diagnose.so" "$pkglibdir/libcli_agent.so.1" \
    "$libdir/libkiv_sdk.so" "$libdir/libzentra.so" "$libdir/libkiv_common.so" \
    include/kiv/kiv_sdk_api.h include/kiv/kiv_sdk_host.h include/kiv/zentra.h \
    "$libdir/pkgconfig/kiv_sdk.pc" "$libdir/cmake/KivSdk/KivSdkConfig.cmake" \
    share/man/man1/kiv-console.1 share/man/man1/kiv-cli.1 lib/systemd/system/kiv-console.service \
    lib/sysusers.d/kiv-console.conf etc/logrotate.d/kiv-console etc/veyra/veyra.conf \
    share/doc/kiv-diagnose/examples/veyra.conf share/bash-completion/completions/kiv-console \
    share/bash-completion/completions/kiv-cli share/doc/kiv-diagnose/LICENSE; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done

# Libraries: every one with a versioned SONAME; the agent and the plug-in
# only in the private folder.
while IFS= read -r file; do
    soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ "$soname" =~ ^lib[a-z_]+\.so\.[0-9]+$ ]] || fail "$file has no versioned SONAME: '$soname'"
done < <(find "$prefix" -name 'lib*.so*' -type f)
for name in libcli_agent libsdk_diagnose; do
    if compgen -G "$prefix/$libdir/$name.so*" >/dev/null; then
        fail "$name is in the public library folder $libdir"
    fi
done

# Run paths relative to the files themselves, none into the build tree.
for file in "$prefix"/bin/* "$prefix/$libdir"/*.so* "$prefix/$pkglibdir"/*.so*; do
    runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case "$runpath" in *"$build"*) fail "$file has a run path into the build tree: $runpath" ;; esac
    case "$runpath" in '$ORIGIN'*) ;; *) fail "$file has no run path relative to itself: '$runpath'" ;; esac
done

grep -q "^ExecStart=$prefix/bin/kiv-console --config $conf .*--socket /run/kiv-console/console.sock" "$unit" ||
    fail "the unit does not run the installed console on the installed configuration"
page=$(MANWIDTH=200 man -l "$prefix/share/man/man1/kiv-console.1" 2>/dev/null) || fail "man page does not render"
grep -q 'SIGHUP' <<<"$page" || fail "man page lacks its signals"

# The unit as systemd reads it, and its sandbox as systemd rates it.
MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify warns: $(cat "$work/verify.log")"
(cd "$(dirname "$unit")" && systemd-analyze security --offline=true --threshold=49 kiv-console.service) \
    >"$work/security.log" 2>&1 || fail "systemd-analyze security rates the unit worse than OK: $(tail -n 40 "$work/security.log")"
grep -E 'Overall exposure level' "$work/security.log"
for setting in "User=$user" "SupplementaryGroups=disk" "NoNewPrivileges=yes" "ProtectSystem=strict" \
    "PrivateTmp=yes" "StateDirectory=kiv" "RuntimeDirectory=kiv-console" "LogsDirectory=kiv" \
    "StartLimitBurst=5"; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done

# The account, and the configuration: valid, memory only, readable by the
# service and not writable by it, and never replaced by a later install.
getent passwd "$user" >/dev/null || fail "installing as root did not create the account $user"
[ "$(stat -c '%U:%G %a' "$conf")" = "root:$user 640" ] || fail "configuration: $(stat -c '%U:%G %a' "$conf")"
[ "$(stat -c '%U:%G %a' "$(dirname "$conf")")" = "$user:$user 750" ] ||
    fail "configuration folder: $(stat -c '%U:%G %a' "$(dirname "$conf")")"
grep -qE '^veyra\.disk\.path *= *$' "$conf" || fail "the default configuration names cache disks"
echo "# the operator's own line" >>"$conf"
cp "$conf" "$work/operator.conf"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "second install: $(cat "$work/install.log")"
cmp -s "$conf" "$work/operator.conf" || fail "a second install replaced the operator's configuration"
grep -q "Kept: $conf" "$work/install.log" || fail "the second install did not say it kept the configuration"

version=$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/kiv_sdk.pc")

# As the service runs it: the build tree gone, the unit's ExecStart as its
# account with its groups, no capabilities and no new privileges, in a private
# mount namespace with fresh state, runtime and log folders made as systemd
# makes them; log rotation with the installed snippet and a reload; shell
# completion from the running console.
cat >"$work/as_service.sh" <<'SCRIPT'
set -euo pipefail
build=$1 prefix=$2 unit=$3 user=$4 work=$5
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
mount -t tmpfs none "$build"
for dir in /run /var/lib /var/log; do
    mount -t tmpfs none "$dir"
done
install -d -m 0700 -o "$user" -g "$user" /var/lib/kiv /run/kiv-console
install -d -m 0750 -o "$user" -g "$user" /var/log/kiv
service=(setpriv --reuid "$user" --regid "$user" --groups disk --no-new-privs --inh-caps=-all --bounding-set=-all --)
as_service() { "${service[@]}" "$@"; }
read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
umask 0077
"${service[@]}" "${command[@]}" </dev/null &
console=$!
umask 0022
for _ in $(seq 100); do
    [ -S /run/kiv-console/console.sock ] && break
    kill -0 "$console" 2>/dev/null || fail "the console stopped at start: $(cat /var/log/kiv/console.log)"
    sleep 0.1
done
cli() { as_service "$prefix/bin/kiv-cli" "$@"; }
output=$(cli 'sdk create 7 0 0' 'sdk list') || fail "kiv-cli as $user: $output"
grep -q 'TenantId:7' <<<"$output" || fail "the service did not run the plug-in: $output"
grep -q "$prefix/bin/../lib.*/kiv/libsdk_diagnose.so loaded" /var/log/kiv/console.log ||
    fail "plug-in not taken from the private folder: $(grep 'plug-in' /var/log/kiv/console.log)"
[ "$(stat -c %U /var/lib/kiv/caches.list)" = "$user" ] || fail "the state is not the account's"

# Completion: options from --help, line words from the running console.
words=$(as_service bash -c '
    export PATH=$1/bin:$PATH
    . "$1/share/bash-completion/completions/kiv-cli"
    complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _kiv "$1"; printf "%s|" "${COMPREPLY[@]}"; echo; }
    complete_line kiv-cli "sdk li"
    complete_line kiv-console --data
    complete_line kiv-cli --so' bash "$prefix")
[ "$words" = $'sdk list |sdk listall |\n--data-dir|\n--socket|' ] || fail "bash completion offered: $words"

# Rotation renames the log; the reload (SIGHUP, the unit's ExecReload) makes
# the console write a new one.
logrotate -f -s "$work/logrotate.state" "$prefix/etc/logrotate.d/kiv-console" 2>"$work/logrotate.log" ||
    fail "logrotate: $(cat "$work/logrotate.log")"
[ -s /var/log/kiv/console.log.1 ] && [ ! -e /var/log/kiv/console.log ] || fail "logrotate did not rotate: $(ls -l /var/log/kiv)"
kill -HUP "$console"
cli 'sdk list' >/dev/null || fail "kiv-cli after the reload"
for _ in $(seq 50); do
    [ -s /var/log/kiv/console.log ] && break
    sleep 0.1
done
[ -s /var/log/kiv/console.log ] || fail "no new log after the reload: $(ls -l /var/log/kiv)"

kill -TERM "$console"
status=0
wait "$console" || status=$?
[ "$status" -eq 0 ] || fail "the service stopped with status $status: $(cat /var/log/kiv/console.log)"
SCRIPT
unshare --mount --propagation private bash "$work/as_service.sh" "$build" "$prefix" "$unit" "$user" "$work" ||
    fail "running as the service"

# Everything below runs with the build tree's libraries out of sight: a
# private mount namespace with an empty file system over build/lib.
hidden() {
    unshare --mount --propagation private sh -c 'mount -t tmpfs none "$1" && shift && exec "$@"' sh "$build/lib" "$@"
}

[ "$(hidden "$prefix/bin/kiv-console" --version)" = "kiv-console $version" ] || fail "kiv-console --version"
[ "$(hidden "$prefix/bin/kiv-cli" --version)" = "kiv-cli $version" ] || fail "kiv-cli --version"
# Checked as the account that runs it: the account owns the configuration's
# folder (it writes the disk backups there), so root, rightly, would not
# trust the file.
hidden setpriv --reuid "$user" --regid "$user" --init-groups -- "$prefix/bin/kiv-console" --check-config "$conf" \
    >"$work/check.log" 2>&1 ||
    fail "the default configuration does not pass --check-config: $(cat "$work/check.log")"

expected='running:0 hit-ratio-result:'
expected_c='c hit-ratio-result:'
# An SDK user through pkg-config, in C++ and in C.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -o "$work/consumer_pc" "$source_dir/tests/install/sdk_consumer/sdk_consumer.cpp" \
    $(pkg-config --cflags --libs kiv_sdk) -Wl,-rpath,"$(pkg-config --variable=libdir kiv_sdk)" ||
    fail "cannot build against the installed SDK with pkg-config"
[[ "$(hidden "$work/consumer_pc")" == "$expected"* ]] || fail "pkg-config consumer did not run"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/consumer_pc_c" \
    "$source_dir/tests/install/sdk_consumer/sdk_consumer.c" \
    $(pkg-config --cflags --libs kiv_sdk) -Wl,-rpath,"$(pkg-config --variable=libdir kiv_sdk)" ||
    fail "cannot build a C program against the installed SDK with pkg-config: $(pkg-config --cflags kiv_sdk)"
[[ "$(hidden "$work/consumer_pc_c")" == "$expected_c"* ]] || fail "pkg-config C consumer did not run"

# An SDK user through CMake's find_package.
cmake -S "$source_dir/tests/install/sdk_consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >"$work/consumer.log" 2>&1 ||
    fail "CMake cannot find the installed SDK: $(cat "$work/consumer.log")"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || fail "CMake consumer build: $(cat "$work/consumer.log")"
[[ "$(hidden "$work/consumer/sdk_consumer")" == "$expected"* ]] || fail "CMake consumer did not run"
[[ "$(hidden "$work/consumer/sdk_consumer_c")" == "$expected_c"* ]] || fail "CMake C consumer did not run"

echo "install test: 1 passed, 0 failed"
