#!/usr/bin/env bash
# Sets everything up and runs every test: C++ unit and integration tests (also under ASan/UBSan,
# with a short run of every fuzz target), then the Python tests against the installed module and
# the simulated device, then the type stub; last, the distributions users install: the sdist, the
# manylinux wheel built from it alone, and a smoke of that one wheel on the oldest and newest CPython.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-$(nproc)}"
# Each stage line shows the seconds spent so far, so a slow stage shows in the log.
stage() { echo "== [${SECONDS}s] $*"; }

scripts/setup.sh

stage "Build: the Python module and the C++ tests in one tree"
# One build serves both: pip builds the extension with the test binary beside it. Line tables
# are enough for the stacks of a failing test; full debug info costs a quarter of the build time.
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation \
    -C build-dir=build/release -C cmake.build-type=RelWithDebInfo -C cmake.define.QUORVEX_BUILD_TESTS=ON \
    -C "cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" .

stage "C++ tests"
(cd build/release && ctest --output-on-failure -j "$JOBS" --timeout 600)

if [ "${QUORVEX_SKIP_SANITIZERS:-0}" != "1" ]; then
    stage "C++ tests and fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer"
    # One clang build serves both: the C++ tests, then every fuzz target for a few seconds on its seeds.
    tests/fuzz/run.sh --build
    # Every sanitizer finding fails its test, with its stack in the log.
    (cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --output-on-failure -j "$JOBS" --timeout 600)
    tests/fuzz/run.sh "${QUORVEX_FUZZ_SMOKE_SECONDS:-5}"
fi

stage "Python tests"
# Run from outside the checkout so that the installed module is the one imported.
cd /tmp && "$PYTHON" -m pytest -q -p no:cacheprovider "$OLDPWD/tests/python" "$@"

stage "Type stub against the built module"
"$PYTHON" -m mypy.stubtest quorvex
cd "$OLDPWD"

stage "Source distribution and the manylinux wheel built from it"
scripts/wheel.sh

stage "The wheel on CPython 3.9 and 3.13 (scripts/smoke.sh runs every version)"
scripts/smoke.sh 3.9 3.13

stage "All tests passed"
