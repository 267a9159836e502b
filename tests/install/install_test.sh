#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR: installs the build into a temporary
# prefix and uses the installed tree as an operator and an SDK user would,
# with the build tree's libraries hidden, so that nothing installed can lean
# on the build tree.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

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

for file in bin/kiv-console bin/kiv-cli "$libdir/libsdk_diagnose.so" "$libdir/libcli_agent.so" \
    "$libdir/libkiv_sdk.so" "$libdir/libzentra.so" "$libdir/libkiv_common.so" \
    include/kiv/kiv_sdk_api.h include/kiv/kiv_sdk_host.h include/kiv/zentra.h \
    "$libdir/pkgconfig/kiv_sdk.pc" "$libdir/cmake/KivSdk/KivSdkConfig.cmake" \
    share/man/man1/kiv-console.1 share/man/man1/kiv-cli.1 lib/systemd/system/kiv-console.service \
    share/doc/kiv-diagnose/LICENSE; do
    [ -e "$prefix/$file" ] || fail "not installed: $file"
done

# Run paths relative to the files themselves, none into the build tree.
for file in "$prefix"/bin/* "$prefix/$libdir"/*.so*; do
    runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case "$runpath" in *"$build"*) fail "$file has a run path into the build tree: $runpath" ;; esac
    case "$runpath" in '$ORIGIN'*) ;; *) fail "$file has no run path relative to itself: '$runpath'" ;; esac
done

grep -q "^ExecStart=$prefix/bin/kiv-console .*--socket /run/kiv-console/console.sock" \
    "$prefix/lib/systemd/system/kiv-console.service" || fail "the unit does not run the installed console"
page=$(MANWIDTH=200 man -l "$prefix/share/man/man1/kiv-console.1" 2>/dev/null) || fail "man page does not render"
grep -q 'SIGHUP' <<<"$page" || fail "man page lacks its signals"

# Everything below runs with the build tree's libraries out of sight: a
# private mount namespace with an empty file system over build/lib.
hidden() {
    unshare --mount --propagation private sh -c 'mount -t tmpfs none "$1" && shift && exec "$@"' sh "$build/lib" "$@"
}

version=$(sed -n 's/^Version: //p' "$prefix/$libdir/pkgconfig/kiv_sdk.pc")
[ "$(hidden "$prefix/bin/kiv-console" --version)" = "kiv-console $version" ] || fail "kiv-console --version"
[ "$(hidden "$prefix/bin/kiv-cli" --version)" = "kiv-cli $version" ] || fail "kiv-cli --version"

output=$(cd "$work" && hidden "$prefix/bin/kiv-console" --data-dir "$work/data" --log-file "$work/console.log" \
    -c 'sdk create 7 0 0' -c 'sdk list')
grep -q 'tenantId:7' <<<"$output" || fail "installed console did not run the plug-in: $output"
grep -q "libsdk_diagnose.so loaded" "$work/console.log" || fail "plug-in not loaded: $(cat "$work/console.log")"
grep -q "$prefix/bin/../$libdir/libsdk_diagnose.so loaded" "$work/console.log" ||
    fail "plug-in not taken from the installed tree: $(grep 'plug-in' "$work/console.log")"

expected='running:0 hit-ratio-result:'
# An SDK user through pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -o "$work/consumer_pc" "$source_dir/tests/install/sdk_consumer/sdk_consumer.cpp" \
    $(pkg-config --cflags --libs kiv_sdk) -Wl,-rpath,"$(pkg-config --variable=libdir kiv_sdk)" ||
    fail "cannot build against the installed SDK with pkg-config"
[[ "$(hidden "$work/consumer_pc")" == "$expected"* ]] || fail "pkg-config consumer did not run"

# An SDK user through CMake's find_package.
cmake -S "$source_dir/tests/install/sdk_consumer" -B "$work/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER=g++ >"$work/consumer.log" 2>&1 ||
    fail "CMake cannot find the installed SDK: $(cat "$work/consumer.log")"
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || fail "CMake consumer build: $(cat "$work/consumer.log")"
[[ "$(hidden "$work/consumer/sdk_consumer")" == "$expected"* ]] || fail "CMake consumer did not run"

echo "install test: 1 passed, 0 failed"
