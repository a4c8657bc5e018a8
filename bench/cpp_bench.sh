#!/bin/sh
# Builds one C++ benchmark of bench/ against a Release build of the core library and runs it.
# Usage: bench/cpp_bench.sh NAME [arguments of the benchmark]   (NAME.cpp in bench/; needs root)
set -eu
name=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_PYTHON=OFF >/dev/null
ninja -C "$build" -j2 quorvex_core >/dev/null
g++ -std=c++23 -O2 -g -pthread -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
    -I"$root/src/core" -I"$root/tests/cpp" -isystem /usr/include/lwip \
    "$root/bench/$name.cpp" -o "$build/$name" \
    "$build/libquorvex_core.a" -llwip -lssl -lcrypto $(pkg-config --libs libplist-2.0)
exec "$build/$name" "$@"
