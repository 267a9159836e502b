#!/usr/bin/env bash
# Runs the console: builds the release configuration in build/ (the first
# time, or what changed since), then starts build/bin/kiv-console with the
# given arguments (none: the embedded default configuration, state in
# ./kiv-data). See build/bin/kiv-console --help. Build output goes to
# standard error, so that standard output carries only the console's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ ! -f "$root/build/build.ninja" ] || [ ! -f "$root/build/lib/libsdk_diagnose.so" ]; then
    "$root/scripts/install-deps.sh" >&2
    "$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >&2
else
    cmake --build "$root/build" -j "$(nproc)" >&2
fi

exec "$root/build/bin/kiv-console" "$@"
