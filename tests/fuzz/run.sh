#!/usr/bin/env bash
# Builds the fuzz targets with AddressSanitizer and UndefinedBehaviorSanitizer (g++ only; no
# clang needed) and runs each for a while with the random-mutation driver.
#
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [SEED]
#   tests/fuzz/run.sh --replay TARGET FILE...       (e.g. --replay decode_message crash.bin)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$root/build/fuzz"
targets=(decode_message frame_reader)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_SANITIZE=ON \
  -DQUORVEX_BUILD_PYTHON=OFF -DQUORVEX_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 quorvex_core >/dev/null

flags=(-std=c++2b -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
       -DASIO_STANDALONE -DASIO_NO_DEPRECATED -I"$root/src/core" -pthread)
for t in "${targets[@]}"; do
  if [[ ! -x "$build/${t}_fuzz" || "$here/${t}_fuzz.cpp" -nt "$build/${t}_fuzz" || "$build/libquorvex_core.a" -nt "$build/${t}_fuzz" ]]; then
    g++ "${flags[@]}" "$here/${t}_fuzz.cpp" "$here/fuzz_driver.cpp" "$build/libquorvex_core.a" \
      $(pkg-config --libs libplist-2.0) -lssl -lcrypto -llwip -o "$build/${t}_fuzz"
  fi
done

# Asio 1.22 decides between aligned_alloc/free and operator new/delete per translation unit
# (depending on whether a libstdc++ header came before its config), so frames allocated in one
# unit may be released by another's inline copy: a mismatch ASan reports although glibc's
# operator new is malloc. Not a fault of the code under test.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [[ "${1:-}" == "--replay" ]]; then
  t="$2"; shift 2
  exec "$build/${t}_fuzz" "$@"
fi
seconds="${1:-60}"
seed="${2:-1}"
for t in "${targets[@]}"; do
  echo "== $t ($seconds s, seed $seed)"
  "$build/${t}_fuzz" --seconds "$seconds" --seed "$seed" --crash-file "$build/crash-$t.bin"
done
