"""Shared fixtures and helpers: the simulated device as a child process, privilege checks, and
what the tests wait for or count."""

from __future__ import annotations

import os
import pathlib
import socket
import subprocess
import time

import pytest

from quorvex_sim.launcher import READY_TIMEOUT, SimulatorProcess

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM_PATH = str(ROOT / "python")


def have_net_admin() -> bool:
    return os.geteuid() == 0 and os.access("/dev/net/tun", os.R_OK | os.W_OK)


needs_net_admin = pytest.mark.skipif(not have_net_admin(), reason="needs CAP_NET_ADMIN and /dev/net/tun")


class SimProcess(SimulatorProcess):
    """The simulator of this checkout (python/), whatever quorvex_sim is installed."""

    def __init__(self, config: dict, ready_timeout: float = READY_TIMEOUT):
        super().__init__(config, ready_timeout, python_path=SIM_PATH)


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


def wait_until(predicate, limit: float = 5.0) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def tun_interfaces() -> set:
    out = subprocess.run(["ip", "-o", "link", "show", "type", "tun"], capture_output=True, text=True).stdout
    return {line.split(": ")[1] for line in out.splitlines()}


def census():
    """What a tunnel may leave behind in this process: open descriptors, threads, TUN interfaces."""
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")), tun_interfaces()


def refuses(port: int) -> bool:
    """True when nothing accepts connections on 127.0.0.1:`port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True
