"""Runs the simulated device as a child process for tests, benchmarks and the demo: starts
``python -m quorvex_sim``, waits for its ``READY {json}`` line, plugs its devices in and out
while it runs, and stops it cleanly."""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time
from typing import Any, Dict, Optional

READY = "READY "
# Bounds the simulator's start: it builds network namespaces and keys, slow on a loaded machine.
READY_TIMEOUT = 60.0
# The simulator tears down its namespaces once its standard input closes; this long is allowed for it.
STOP_TIMEOUT = 30.0
# After SIGTERM, which still runs that clean-up, before SIGKILL.
TERMINATE_TIMEOUT = 15.0
# Bounds the answer to a control command; adding a device builds its namespace and keys.
CONTROL_TIMEOUT = 60.0


class SimulatorNotReady(RuntimeError):
    """The simulator ended or stayed silent instead of printing its READY line."""


class SimulatorControlError(RuntimeError):
    """The simulator refused a control command, or did not answer it."""


def read_raw_line(proc: subprocess.Popen, limit: float) -> bytes:
    """One line of `proc`'s standard output with its newline; what arrived by then, without one,
    if `limit` runs out or the output ends."""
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
    return data


def read_line(proc: subprocess.Popen, limit: float) -> str:
    """One line of `proc`'s standard output, stripped; what arrived by then if `limit` runs out."""
    return read_raw_line(proc, limit).decode(errors="replace").strip()


class SimulatorProcess:
    """``python -m quorvex_sim --config-json CONFIG`` as a child; a context manager that stops it.

    `python_path`, when given, comes first on the child's PYTHONPATH (a source checkout's python/
    directory, to run that simulator rather than the installed one)."""

    def __init__(self, config: Dict[str, Any], ready_timeout: float = READY_TIMEOUT,
                 python_path: Optional[str] = None):
        env = None
        if python_path is not None:
            env = dict(os.environ, PYTHONPATH=python_path + os.pathsep + os.environ.get("PYTHONPATH", ""))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "quorvex_sim", "--config-json", json.dumps(config)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        line = read_line(self.proc, ready_timeout)
        if not line.startswith(READY):
            self.stop()
            raise SimulatorNotReady(f"simulator did not become ready: {line!r}")
        self.info: Dict[str, Any] = json.loads(line[len(READY):])

    @property
    def endpoint(self) -> str:
        """The simulated usbmuxd's address, in the form USBMUXD_SOCKET_ADDRESS takes."""
        return self.info["socket"]

    def device(self, index: int = 0) -> Dict[str, Any]:
        return self.info["devices"][index]

    def control(self, command: str) -> Dict[str, Any]:
        """Sends one command (see quorvex_sim.simulator.CONTROL_HELP) and returns its answer's
        JSON; `info` is kept up to date with the devices' numbers and states."""
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        line = read_line(self.proc, CONTROL_TIMEOUT)
        if not line.startswith("OK "):
            raise SimulatorControlError(f"{command!r}: {line or 'no answer'}")
        answer = json.loads(line[len("OK "):])
        if command.split(" ", 1)[0] != "info":
            self.info = self.control("info")
        return answer

    def attach(self, udid: str) -> Dict[str, Any]:
        """Plugs the device in; a device plugged in before gets a new device number."""
        return self.control(f"attach {udid}")

    def detach(self, udid: str) -> Dict[str, Any]:
        """Unplugs the device: usbmuxd listeners hear of it and its connections are reset."""
        return self.control(f"detach {udid}")

    def replug(self, udid: str) -> Dict[str, Any]:
        return self.control(f"replug {udid}")

    def add_device(self, entry: Dict[str, Any]) -> Dict[str, Any]:
        """A new device from a configuration entry, plugged in unless it says "attached": false."""
        return self.control("add " + json.dumps(entry))

    def stop(self) -> None:
        """Closes the child's standard input and waits; then SIGTERM, then SIGKILL. Safe to repeat."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        if self.proc.poll() is None:
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                # SIGTERM still runs the simulator's clean-up; SIGKILL would leave its namespaces.
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=TERMINATE_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self) -> "SimulatorProcess":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
