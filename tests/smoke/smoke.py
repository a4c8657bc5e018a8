"""Smoke test of an installed quorvex (the wheel in a fresh environment), run by matrix.py with
the simulated device already up (USBMUXD_SOCKET_ADDRESS, and its READY facts in SMOKE_DEVICE):
version, the bundled libraries, list_devices(), a userspace tunnel with an echo through
open_connection and through the asyncio patch, close, and the type stub as mypy finds it.
Prints one line; a failure names the interpreter and the step."""

from __future__ import annotations

import asyncio
import importlib.metadata
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import sysconfig
import tempfile
import traceback

import quorvex

# The Python tests' helpers (their module needs pytest and quorvex_sim, both installed here).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from conftest import refuses, wait_until  # noqa: E402

INTERPRETER = f"CPython {platform.python_version()} ({sys.executable})"
# The shared libraries the wheel bundles, by the start of their names.
BUNDLED = ("libssl", "libcrypto", "libplist")
# How long the proxy may take to stop accepting after close().
CLOSE_LIMIT = 10.0
IO_LIMIT = 10.0
PAYLOAD = b"smoke " * 10000

STUB_USER = """\
import quorvex
reveal_type(quorvex.__version__)
reveal_type(quorvex.start_tunnel("x").connect_info()["rsd_port"])
quorvex.start_tunnel("x", "Kernel")
"""
# (line, pattern) of what mypy must say about STUB_USER, and nothing else.
STUB_EXPECTED = [
    (2, r'note: Revealed type is "(builtins\.)?str"'),
    (3, r'note: Revealed type is "(builtins\.)?int"'),
    (4, r'error: Argument 2 to "start_tunnel" has incompatible type'),
]


def check_version() -> None:
    installed = importlib.metadata.version("quorvex")
    assert quorvex.__version__ == installed, (quorvex.__version__, installed)
    command = pathlib.Path(sysconfig.get_path("scripts")) / "quorvex"
    said = subprocess.run([str(command), "--version"], capture_output=True, text=True, timeout=60).stdout
    assert said.strip() == f"quorvex {installed}", said


def check_bundled_libraries() -> None:
    """ldd resolves each bundled library inside the wheel's own library folder."""
    extension = pathlib.Path(quorvex.__file__)
    libs = extension.parent / "quorvex.libs"
    out = subprocess.run(["ldd", str(extension)], capture_output=True, text=True, check=True).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", out, re.M))
    for name in BUNDLED:
        paths = [path for lib, path in resolved.items() if lib.startswith(name)]
        assert paths and all(pathlib.Path(p).parent == libs for p in paths), (name, out)


async def echo(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    writer.write(PAYLOAD)
    await writer.drain()
    got = await asyncio.wait_for(reader.readexactly(len(PAYLOAD)), IO_LIMIT)
    writer.close()
    assert got == PAYLOAD


def check_tunnel() -> None:
    device = json.loads(os.environ["SMOKE_DEVICE"])
    udid = device["udid"]
    echo_port = device["cdtunnel"]["services"]["echo"]
    assert [d["udid"] for d in quorvex.list_devices()] == [udid]

    tunnel = quorvex.start_tunnel(udid)
    port = tunnel.userspace_port
    assert isinstance(port, int) and tunnel.is_alive()

    async def talk() -> None:
        await echo(*await asyncio.wait_for(tunnel.open_connection(echo_port), IO_LIMIT))
        with tunnel.asyncio_proxy():
            await echo(*await asyncio.wait_for(asyncio.open_connection(tunnel.server_address, echo_port), IO_LIMIT))

    asyncio.run(talk())
    tunnel.close()
    assert wait_until(lambda: refuses(port), CLOSE_LIMIT) and not tunnel.is_alive()


def check_stub() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "user.py").write_text(STUB_USER)
        done = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", tmp + "/cache",
                               "--python-executable", sys.executable, "user.py"],
                              cwd=tmp, capture_output=True, text=True, timeout=600)
    said = re.findall(r"^user\.py:(\d+): (.*)$", done.stdout, re.M)
    for line, pattern in STUB_EXPECTED:
        assert any(int(l) == line and re.search(pattern, text) for l, text in said), (pattern, done.stdout)
    assert len(said) == len(STUB_EXPECTED), done.stdout + done.stderr


STEPS = [
    ("version", check_version),
    ("bundled libraries", check_bundled_libraries),
    ("tunnel", check_tunnel),
    ("type stub", check_stub),
]


def main() -> int:
    for name, step in STEPS:
        try:
            step()
        except Exception:
            traceback.print_exc()
            print(f"smoke FAILED on {INTERPRETER}: {name}", flush=True)
            return 1
    print(f"smoke passed on {INTERPRETER}: quorvex {quorvex.__version__}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
