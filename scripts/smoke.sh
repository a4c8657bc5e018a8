#!/usr/bin/env bash
# Installs the repaired wheel of dist/ (scripts/wheel.sh) into a fresh virtual environment of each
# CPython named (default: 3.9 to 3.13, from pyenv or PATH) and runs tests/smoke/smoke.py there
# against the simulated device, with the system's libplist hidden from the loader so that only the
# wheel's own copy can serve. Every failure names its interpreter; the exit status is 1 if any failed.
# Usage: scripts/smoke.sh [VERSION...]      e.g. scripts/smoke.sh 3.9 3.13
set -euo pipefail
cd "$(dirname "$0")/.."
VERSIONS=("$@")
((${#VERSIONS[@]})) || VERSIONS=(3.9 3.10 3.11 3.12 3.13)
DIST="${QUORVEX_DIST_DIR:-dist}"
VENVS=$(realpath -m "${QUORVEX_SMOKE_VENVS:-build/smoke}")
SMOKE="$PWD/tests/smoke/smoke.py"

wheel=$(realpath "$(ls "$DIST"/quorvex-*manylinux*.whl)") ||
    { echo "smoke: no manylinux wheel in $DIST (scripts/wheel.sh makes it)"; exit 1; }
plist=$(ldconfig -p | awk '/libplist-2\.0\.so/ { print $NF; exit }')
[ -z "$plist" ] || plist=$(readlink -f "$plist")
empty=$(mktemp)
trap 'rm -f "$empty"' EXIT

interpreter() {  # the python of CPython $1
    local root p
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for p in "$root"/versions/"$1".*/bin/python"$1"; do
        if [ -x "$p" ]; then echo "$p"; return; fi
    done
    command -v "python$1"
}

smoke() {  # the smoke on CPython $1; returns 1 after naming the interpreter on failure
    local v=$1 py venv
    py=$(interpreter "$v") || { echo "smoke FAILED on CPython $v: no such interpreter"; return 1; }
    venv="$VENVS/$v"
    rm -rf "$venv"
    "$py" -m venv "$venv" || { echo "smoke FAILED on CPython $v ($py): creating $venv"; return 1; }
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --root-user-action=ignore "$wheel[test]" ||
        { echo "smoke FAILED on CPython $v ($py): installing $(basename "$wheel")"; return 1; }
    if [ -z "$plist" ]; then
        "$venv/bin/python" "$SMOKE"
    else
        # A private mount namespace: the empty file covers libplist for this run only.
        unshare -m sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$empty" "$plist" \
            "$venv/bin/python" "$SMOKE"
    fi
}

echo "smoke: $(basename "$wheel") on CPython ${VERSIONS[*]}${plist:+ (hiding $plist)}"
failed=()
for v in "${VERSIONS[@]}"; do
    smoke "$v" || failed+=("$v")
done
if ((${#failed[@]})); then
    echo "smoke FAILED on CPython ${failed[*]}"
    exit 1
fi
echo "smoke passed on CPython ${VERSIONS[*]}"
