#!/usr/bin/env bash
# Installs the repaired wheel of dist/ (scripts/wheel.sh) into a fresh virtual environment of each
# CPython named (default: 3.9 to 3.13) and runs the smoke there against the simulated device, with
# the system's libplist hidden; every failure names its interpreter (tests/smoke/matrix.py).
# Usage: scripts/smoke.sh [VERSION...]      e.g. scripts/smoke.sh 3.9 3.13
set -euo pipefail
cd "$(dirname "$0")/.."
exec "${PYTHON:-python3}" tests/smoke/matrix.py "$@"
