#!/bin/sh
# Builds the userspace tunnel benchmark against a Release build of the core library and runs it.
# Usage: bench/userspace_bench.sh [megabytes per transfer] [netns | sim | sim-userspace]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_PYTHON=OFF >/dev/null
ninja -C "$build" -j2 quorvex_core >/dev/null
g++ -std=c++23 -O2 -g -pthread -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
    -I"$root/src/core" -I"$root/tests/cpp" -isystem /usr/include/lwip \
    "$root/bench/userspace_bench.cpp" -o "$build/userspace_bench" \
    "$build/libquorvex_core.a" -llwip -lssl -lcrypto $(pkg-config --libs libplist-2.0)
exec "$build/userspace_bench" "$@"
