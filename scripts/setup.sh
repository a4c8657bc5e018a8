#!/usr/bin/env bash
# Installs what quorvex needs to build and test; safe to run again (installs only what is missing).
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential cmake ninja-build pkg-config python3-dev
              libasio-dev libssl-dev libplist-dev nlohmann-json3-dev libgtest-dev xz-utils
              iproute2 usbmuxd
              clang-16 libclang-rt-16-dev)  # the sanitizer build and the fuzz targets (libFuzzer)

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

# lwIP's source, from Debian's source package of the machine's own release, for our own build of
# the stack (cmake/lwip.cmake). A private deb-src list keeps the machine's apt configuration as it is.
LWIP_CACHE="${QUORVEX_LWIP_ARCHIVE_DIR:-/var/cache/quorvex}"
if ! compgen -G "$LWIP_CACHE/lwip_*.orig.tar.*" >/dev/null; then
    echo "setup: fetching lwIP's Debian source package into $LWIP_CACHE"
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    work=$(mktemp -d)
    chmod 755 "$work"  # readable by apt's download user
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/sources.list.d" "$work/lists/partial"
    for f in /etc/apt/sources.list.d/*.sources; do
        if [ -e "$f" ]; then sed 's/^Types:.*/Types: deb-src/' "$f" > "$work/sources.list.d/$(basename "$f")"; fi
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        if [ -e "$f" ]; then sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >> "$work/sources.list.d/src.list"; fi
    done
    apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources.list.d"
                 -o "Dir::State::Lists=$work/lists")
    $SUDO apt-get -qq "${apt_private[@]}" update
    (cd "$work" && $SUDO apt-get -qq "${apt_private[@]}" source --download-only lwip 2>&1 | grep -v unsandboxed || true)
    $SUDO mkdir -p "$LWIP_CACHE"
    $SUDO cp "$work"/lwip_*.orig.tar.* "$LWIP_CACHE/"
fi
