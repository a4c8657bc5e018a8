"""Runs smoke.py from the one repaired wheel on several CPython versions: for each, a fresh virtual
environment with the wheel (and its "test" extra) installed, and the smoke run with the system's
libplist hidden from the loader (a private mount namespace with an empty file over it), so that
only the wheel's own copy can serve. One simulated device serves every run; it is this checkout's,
on the interpreter running this script (it needs Python 3.11 or later for its TLS upgrades).

Usage: python tests/smoke/matrix.py [VERSION...]   (default 3.9 to 3.13; the wheel from dist/ or
QUORVEX_DIST_DIR, the environments under build/smoke/ or QUORVEX_SMOKE_VENVS)"""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
from typing import List, Optional

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

from quorvex_sim.launcher import SimulatorProcess  # noqa: E402
from quorvex_sim.simulator import demo_config  # noqa: E402

VERSIONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
SMOKE = pathlib.Path(__file__).resolve().parent / "smoke.py"
# Runs the rest of its arguments with the file $1 bind-mounted over $2, in a private mount namespace.
HIDE_AND_RUN = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'


class SmokeFailure(Exception):
    """A step before the smoke itself failed; the text says which."""


def interpreter(version: str) -> Optional[str]:
    """CPython `version` from pyenv's versions, else from PATH."""
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    except FileNotFoundError:
        root = ""
    candidates = sorted(pathlib.Path(root or pathlib.Path.home() / ".pyenv").glob(f"versions/{version}.*/bin/python{version}"))
    return str(candidates[-1]) if candidates else shutil.which(f"python{version}")


def system_libplist() -> Optional[str]:
    """The file the loader would take for libplist, if the system has one."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    m = re.search(r"^\s*libplist-2\.0\.so\S* .*=> (\S+)$", listing, re.M)
    return os.path.realpath(m.group(1)) if m else None


def environment(version: str, python: str, wheel: pathlib.Path, venvs: pathlib.Path) -> str:
    """A fresh virtual environment of `python` with the wheel installed; its interpreter."""
    venv = venvs / version
    shutil.rmtree(venv, ignore_errors=True)
    if subprocess.run([python, "-m", "venv", str(venv)]).returncode != 0:
        raise SmokeFailure(f"creating {venv}")
    venv_python = str(venv / "bin" / "python")
    install = [venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--root-user-action=ignore",
               f"{wheel}[test]"]
    if subprocess.run(install).returncode != 0:
        raise SmokeFailure(f"installing {wheel.name}")
    return venv_python


def main(argv: List[str]) -> int:
    versions = argv or VERSIONS
    dist = pathlib.Path(os.environ.get("QUORVEX_DIST_DIR", ROOT / "dist"))
    venvs = pathlib.Path(os.environ.get("QUORVEX_SMOKE_VENVS", ROOT / "build" / "smoke")).resolve()
    wheels = sorted(dist.glob("quorvex-*manylinux*.whl"))
    if len(wheels) != 1:
        print(f"smoke: expected one manylinux wheel in {dist} (scripts/wheel.sh makes it), found {len(wheels)}")
        return 1
    wheel = wheels[0].resolve()
    libplist = system_libplist()
    print(f"smoke: {wheel.name} on CPython {' '.join(versions)}"
          + (f", with {libplist} hidden" if libplist else ", no system libplist to hide"), flush=True)

    failed = []
    with tempfile.TemporaryDirectory() as tmp, SimulatorProcess(demo_config(), python_path=str(ROOT / "python")) as sim:
        empty = pathlib.Path(tmp, "empty")
        empty.touch()
        env = dict(os.environ, USBMUXD_SOCKET_ADDRESS=sim.endpoint, SMOKE_DEVICE=json.dumps(sim.device()))
        for version in versions:
            python = interpreter(version)
            try:
                if python is None:
                    raise SmokeFailure("no such interpreter")
                command = [environment(version, python, wheel, venvs), str(SMOKE)]
                if libplist:
                    command = ["unshare", "-m", "sh", "-c", HIDE_AND_RUN, "sh", str(empty), libplist, *command]
                if subprocess.run(command, env=env, cwd=tmp).returncode != 0:
                    failed.append(version)  # smoke.py has named the interpreter and the step
            except SmokeFailure as e:
                print(f"smoke FAILED on CPython {version} ({python}): {e}", flush=True)
                failed.append(version)
    if failed:
        print(f"smoke FAILED on CPython {' '.join(failed)}")
        return 1
    print(f"smoke passed on CPython {' '.join(versions)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
