#!/usr/bin/env bash
# Installs what quorvex needs to build and test; safe to run again (installs only what is missing).
set -euo pipefail

DEB_PACKAGES=(build-essential cmake ninja-build pkg-config python3-dev
              libasio-dev libssl-dev libplist-dev nlohmann-json3-dev liblwip-dev libgtest-dev
              iproute2 usbmuxd
              clang-16 libclang-rt-16-dev)  # the sanitizer build and the fuzz targets (libFuzzer)
PY_PACKAGES=("scikit-build-core>=0.8" "cmake>=3.26" ninja pytest h2 cryptography)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing Debian packages: ${missing[*]}"
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
if ! "$PYTHON" -c 'import scikit_build_core, cmake, ninja, pytest, h2, cryptography' 2>/dev/null; then
    echo "setup: installing Python packages: ${PY_PACKAGES[*]}"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore -U "${PY_PACKAGES[@]}"
fi
