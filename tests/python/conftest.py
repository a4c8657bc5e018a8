"""Shared fixtures: the simulated device as a child process, and privilege checks."""

from __future__ import annotations

import json
import os
import pathlib
import select
import socket
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM_PATH = str(ROOT / "python")


def have_net_admin() -> bool:
    return os.geteuid() == 0 and os.access("/dev/net/tun", os.R_OK | os.W_OK)


needs_net_admin = pytest.mark.skipif(not have_net_admin(), reason="needs CAP_NET_ADMIN and /dev/net/tun")


class SimProcess:
    """`python -m quorvex_sim` with a JSON configuration; stops when its stdin closes."""

    def __init__(self, config: dict, ready_timeout: float = 60.0):
        env = dict(os.environ, PYTHONPATH=SIM_PATH + os.pathsep + os.environ.get("PYTHONPATH", ""))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "quorvex_sim", "--config-json", json.dumps(config)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = self._read_line(ready_timeout)
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"simulator did not become ready: {line!r}")
        self.info = json.loads(line[len("READY "):])

    def _read_line(self, timeout: float) -> str:
        return read_line(self.proc, timeout)

    @property
    def endpoint(self) -> str:
        return self.info["socket"]

    def device(self, index: int = 0) -> dict:
        return self.info["devices"][index]

    def stop(self) -> None:
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                # SIGTERM still runs the simulator's clean-up; SIGKILL would leave its namespaces.
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.proc.stdout.close()


@pytest.fixture
def start_sim(monkeypatch):
    """start_sim(config) -> SimProcess; quorvex in this process then talks to it."""
    started = []

    def start(config: dict) -> SimProcess:
        sim = SimProcess(config)
        started.append(sim)
        monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", sim.endpoint)
        return sim

    yield start
    for sim in reversed(started):
        sim.stop()


def read_line(proc: subprocess.Popen, limit: float) -> str:
    """One line of `proc`'s standard output, stripped; what arrived by then if `limit` runs out."""
    deadline = time.monotonic() + limit
    data = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline and not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace").strip()


def wait_until(predicate, limit: float = 5.0) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def refuses(port: int) -> bool:
    """True when nothing accepts connections on 127.0.0.1:`port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True
