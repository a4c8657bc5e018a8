#!/bin/sh
# Builds one C++ benchmark of bench/ (a CMake target of a Release build) and runs it.
# Usage: bench/cpp_bench.sh NAME [arguments of the benchmark]   (NAME.cpp in bench/; needs root)
set -eu
name=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_PYTHON=OFF \
      -DQUORVEX_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j2 "$name" >/dev/null
exec "$build/$name" "$@"
