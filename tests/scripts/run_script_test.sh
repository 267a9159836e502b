#!/usr/bin/env bash
# run_script_test.sh SOURCE_DIR: scripts/run.sh, in a copy of the checkout
# with stand-ins for cmake and the package installer that record their calls,
# builds only what it runs (the console, its plug-in, kiv-cli; never the tests)
# and configures and installs packages only on the first start.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checkout=$work/checkout
calls=$work/calls

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

mkdir -p "$checkout/scripts" "$work/bin"
cp "$source_dir/scripts/run.sh" "$source_dir/scripts/build.sh" "$checkout/scripts/"
cat >"$checkout/scripts/install-deps.sh" <<STUB
#!/usr/bin/env bash
echo install-deps >>"$calls"
STUB
# cmake: configuring writes build.ninja; building writes a console that
# prints its arguments.
cat >"$work/bin/cmake" <<STUB
#!/usr/bin/env bash
echo "cmake \$*" >>"$calls"
if [ "\$1" = -S ]; then
    mkdir -p "$checkout/build" && touch "$checkout/build/build.ninja"
elif [ "\$1" = --build ]; then
    mkdir -p "$checkout/build/bin"
    printf '#!/bin/sh\necho "console \$*"\n' >"$checkout/build/bin/kiv-console"
    chmod +x "$checkout/build/bin/kiv-console"
fi
STUB
chmod +x "$checkout/scripts/install-deps.sh" "$work/bin/cmake"

# start: runs run.sh with ARGS and checks what it printed and called.
start() {
    : >"$calls"
    local output
    output=$(PATH="$work/bin:$PATH" "$checkout/scripts/run.sh" "$@" 2>"$work/err") ||
        fail "run.sh $*: $(cat "$work/err")"
    [ "$output" = "console $*" ] || fail "run.sh $* printed '$output'"
    local builds
    builds=$(grep -c '^cmake --build' "$calls" || true)
    [ "$builds" -eq 1 ] || fail "run.sh $* built $builds times: $(cat "$calls")"
    grep '^cmake --build' "$calls" | grep -q -- '--target kiv_console kiv_cli sdk_diagnose$' ||
        fail "run.sh $* built more than the console, its plug-in and kiv-cli: $(cat "$calls")"
}

start
grep -qx install-deps "$calls" || fail "the first start did not install missing packages: $(cat "$calls")"
grep -q '^cmake -S .* -DCMAKE_BUILD_TYPE=Release' "$calls" || fail "the first start did not configure: $(cat "$calls")"

# Later starts only bring the three up to date.
start --data-dir somewhere -c 'sdk list'
if grep -q -e install-deps -e '^cmake -S' "$calls"; then
    fail "a later start configured again or installed packages: $(cat "$calls")"
fi

echo "run script test: 1 passed, 0 failed"
