#!/usr/bin/env bash
# Installs what quorvex needs to build and test; safe to run again (installs only what is missing).
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential cmake ninja-build pkg-config python3-dev
              libasio-dev libssl-dev libplist-dev nlohmann-json3-dev liblwip-dev libgtest-dev
              iproute2 usbmuxd)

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
# The Python packages are pyproject.toml's: the build requirements and the "test" extra with the
# extras it builds on. Only the ones not installed yet are listed.
"$PYTHON" -c 'import tomllib' 2>/dev/null || "$PYTHON" -c 'import tomli' 2>/dev/null ||
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore tomli  # Python < 3.11
missing_py_lines=$("$PYTHON" - <<'EOF'
import importlib.metadata, re
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
extras = project["project"]["optional-dependencies"]
own = re.compile(re.escape(project["project"]["name"]) + r"\[(.+)\]")

def requirements(extra):
    for req in extras[extra]:
        m = own.fullmatch(req)
        if m:
            for name in m.group(1).split(","):
                yield from requirements(name.strip())
        else:
            yield req

for req in dict.fromkeys([*project["build-system"]["requires"], *requirements("test")]):
    try:
        importlib.metadata.distribution(re.match(r"[A-Za-z0-9._-]+", req).group(0))
    except importlib.metadata.PackageNotFoundError:
        print(req)
EOF
)
if [ -n "$missing_py_lines" ]; then
    mapfile -t missing_py <<<"$missing_py_lines"
    echo "setup: installing Python packages: ${missing_py[*]}"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${missing_py[@]}"
fi
