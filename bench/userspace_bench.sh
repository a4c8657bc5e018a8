#!/bin/sh
# The userspace tunnel benchmark (Release build).
# Usage: bench/userspace_bench.sh [megabytes per transfer] [netns | sim | sim-userspace]   (needs root)
exec "$(dirname "$0")/cpp_bench.sh" userspace_bench "$@"
