#!/usr/bin/env bash
# Runs the console: configures the release build in build/ the first time
# (installing missing packages when run as root), brings the console, its
# plug-in and kiv-cli up to date (the first time a full build of those three,
# later only what changed; never the tests or benchmarks), then starts
# build/bin/kiv-console with the given arguments (none: the embedded default
# configuration, state in ./kiv-data). See build/bin/kiv-console --help. Build
# output goes to standard error, so that standard output carries only the
# console's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

if [ ! -f "$build/build.ninja" ]; then
    "$root/scripts/install-deps.sh" >&2
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_C_COMPILER=gcc >&2
fi
cmake --build "$build" -j "$(nproc)" --target kiv_console kiv_cli sdk_diagnose >&2

exec "$build/bin/kiv-console" "$@"
