#!/bin/sh
# The kernel tunnel benchmark (Release build).
# Usage: bench/kernel_tunnel_bench.sh [megabytes per transfer]   (needs root)
exec "$(dirname "$0")/cpp_bench.sh" kernel_tunnel_bench "$@"
