#!/usr/bin/env bash
# The fuzz targets (libFuzzer, clang) under AddressSanitizer and UndefinedBehaviorSanitizer.
# The build (build/sanitize) also holds the C++ tests, built the same way.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]   each target for SECONDS (default 300) or 10 million
#                                             runs, whichever comes first, from its seeds
#   tests/fuzz/run.sh --build                 only build
#   tests/fuzz/run.sh --replay TARGET FILE... run the target once on each file
#
# Targets are the *_fuzz.cpp names without the suffix (mux_reply, frame_reader, ...). Inputs that
# reach new code go to build/sanitize/fuzz-corpus/TARGET, crashing ones to build/sanitize/fuzz-crashes/
# (copy one to corpus/TARGET/crash-<what> once fixed, so that every run replays it).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QUORVEX_SANITIZE_BUILD:-$root/build/sanitize}"
JOBS="${JOBS:-$(nproc)}"
# clang 16 is the oldest that compiles std::expected from libstdc++ 12; take the newest installed.
for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then export CC="${FUZZ_CC:-clang-$v}" CXX="${FUZZ_CXX:-clang++-$v}"; break; fi
done

cxx_flags="-gline-tables-only -O1"
# clang before 19 may move coroutine-frame accesses past an inlined await_suspend, racing a resume on another thread.
if [ "$("${CXX:-c++}" -dumpversion | cut -d. -f1)" -lt 19 ]; then cxx_flags="$cxx_flags -fno-inline"; fi

# Builds the given ninja targets (everything when none are given).
build() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" \
          -DCMAKE_CXX_FLAGS_DEBUG="$cxx_flags" -DQUORVEX_BUILD_PYTHON=OFF -DQUORVEX_BUILD_TESTS=ON \
          -DQUORVEX_BUILD_FUZZ=ON >/dev/null
    ninja -C "$build" -j "$JOBS" "$@"
}

export ASAN_OPTIONS=detect_leaks=1
# Stacks with function names when an LLVM symbolizer is installed.
symbolizer="$(command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$(readlink -f "$symbolizer")"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

case "${1:-}" in
    --build)
        build
        exit 0 ;;
    --replay)
        t="$2"; shift 2
        exec "$build/${t}_fuzz" "$@" ;;
esac

seconds="${1:-300}"
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in "$here"/*_fuzz.cpp; do t="$(basename "$f" .cpp)"; targets+=("${t%_fuzz}"); done
fi
build "${targets[@]/%/_fuzz}"

failed=()
for t in "${targets[@]}"; do
    mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-crashes"
    log="$build/fuzz-$t.log"
    # New inputs go to the first directory; the committed seeds (and crash regressions) are only read.
    if "$build/${t}_fuzz" -max_total_time="$seconds" -runs=10000000 -timeout=60 -print_final_stats=1 \
            -artifact_prefix="$build/fuzz-crashes/$t-" "$build/fuzz-corpus/$t" "$here/corpus/$t" >"$log" 2>&1; then
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        cov="$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)"
        echo "== $t: ${runs:-?} runs in at most ${seconds} s, $cov, no crash"
    else
        echo "== $t: FAILED (log: $log)"
        grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: failures in ${failed[*]}" >&2
    exit 1
fi
