#!/usr/bin/env bash
# Sets everything up, installs quorvex and runs the main job (the quorvex command holding a tunnel
# while another program uses it, then the Python API): against the device usbmuxd reports,
# or against the simulated device when no phone is attached.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
scripts/setup.sh
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
cd /tmp && PYTHONPATH="$OLDPWD/python" exec "$PYTHON" -m quorvex_cli.demo "$@"
