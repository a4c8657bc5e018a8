"""The installed `quorvex` command against the simulated device: listing, holding a tunnel until
a signal while another program uses it, device choice and failures."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import time

import pytest

import quorvex
from conftest import needs_net_admin, refuses, tun_interfaces, wait_until
from quorvex_sim import tunnel_client
from quorvex_sim.launcher import read_raw_line
from test_tunnel import device

# Bounds the wait for the command's first line (a tunnel start) and for its exit after a signal.
COMMAND_TIMEOUT = 90.0


def command() -> str:
    path = os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")])
    found = shutil.which("quorvex", path=path)
    assert found, "the quorvex console script is not installed"
    return found


def run(args, **kwargs):
    return subprocess.run([command(), *args], capture_output=True, text=True, timeout=COMMAND_TIMEOUT, **kwargs)


def read_line(proc) -> str:
    """The command's next line, with its newline (none if it did not come in time)."""
    return read_raw_line(proc, COMMAND_TIMEOUT).decode()


@contextlib.contextmanager
def holding(args):
    """`quorvex ARGS` in the background, its output on pipes; killed if still running at the end."""
    proc = subprocess.Popen([command(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def echo_through(info: dict, port: int, payload: bytes) -> bytes:
    """Another program's connection through the held tunnel (the proxy protocol, or the address)."""
    sock = tunnel_client.connect(info["server_address"], port, info.get("userspace_port"), timeout=10)
    got = b""
    with sock:
        sock.sendall(payload)
        while len(got) < len(payload) and (chunk := sock.recv(65536)):
            got += chunk
    return got


def test_list_prints_json_or_lines(start_sim):
    start_sim({"devices": [{"udid": "one", "device_id": 4}, {"udid": "two", "connection_type": "Network"}]})
    as_json = run(["list", "--json"])
    assert as_json.returncode == 0, as_json.stderr
    assert as_json.stdout.count("\n") == 1 and json.loads(as_json.stdout) == quorvex.list_devices()
    as_lines = run(["list"])
    assert as_lines.returncode == 0
    assert as_lines.stdout.splitlines() == ["one  device_id=4  USB", "two  device_id=2  Network"]
    # The same command as a module.
    module = subprocess.run([sys.executable, "-m", "quorvex_cli", "list", "--json"], capture_output=True, text=True,
                            timeout=COMMAND_TIMEOUT, cwd="/")
    assert (module.returncode, module.stdout) == (0, as_json.stdout)


@needs_net_admin
@pytest.mark.parametrize("mode, stop", [("userspace", signal.SIGINT), ("kernel", signal.SIGTERM)])
def test_tunnel_is_held_for_other_programs_until_a_signal(start_sim, mode, stop):
    sim = start_sim({"devices": [device("queued" if mode == "userspace" else "passive")]})
    facts = sim.device()["cdtunnel"]
    before = tun_interfaces()
    # No UDID: the one device attached. -v: quorvex's logs on standard error.
    with holding(["tunnel", "--mode", mode, "--json", "-v"]) as proc:
        line = read_line(proc)
        assert line.endswith("\n"), proc.stderr.read().decode() if proc.poll() is not None else line
        info = json.loads(line)
        keys = ["server_address", "rsd_port", "service_ports", "service_features"]
        if mode == "userspace":
            keys += ["userspace_port", "proxy_hint"]
        assert list(info) == keys + ["udid", "mode"]
        assert (info["udid"], info["mode"], info["server_address"]) == (sim.device()["udid"], mode,
                                                                        facts["server_address"])
        assert echo_through(info, facts["services"]["echo"], b"x" * 50000) == b"x" * 50000
        proc.send_signal(stop)
        assert proc.wait(timeout=COMMAND_TIMEOUT) == 0
        assert proc.stdout.read() == b""  # exactly one line
        assert b"tunnel connect: " in proc.stderr.read()
    if mode == "userspace":
        assert refuses(info["userspace_port"])
    assert wait_until(lambda: tun_interfaces() == before)


@needs_net_admin
@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_tunnel_ends_with_status_1_and_the_reason_soon_after_an_unplug(start_sim, mode):
    sim = start_sim({"devices": [device("passive"), device("passive")]})
    udid, other = sim.device(0)["udid"], sim.device(1)["udid"]
    before = tun_interfaces()
    with holding(["tunnel", udid, "--mode", mode, "--json"]) as proc, \
            holding(["tunnel", other, "--mode", mode, "--json"]) as other_proc:
        info = json.loads(read_line(proc))
        other_info = json.loads(read_line(other_proc))
        unplugged = time.monotonic()
        sim.detach(udid)
        assert proc.wait(timeout=COMMAND_TIMEOUT) == 1
        assert time.monotonic() - unplugged < 2.0
        assert proc.stdout.read() == b""
        assert proc.stderr.read().decode().startswith("tunnel ended: ")
        # The other device is one of its own: its tunnel goes on.
        echo_port = sim.device(1)["cdtunnel"]["services"]["echo"]
        assert echo_through(other_info, echo_port, b"y" * 20000) == b"y" * 20000
        assert other_proc.poll() is None
        other_proc.send_signal(signal.SIGINT)
        assert other_proc.wait(timeout=COMMAND_TIMEOUT) == 0
    if mode == "userspace":
        assert refuses(info["userspace_port"])
    assert wait_until(lambda: tun_interfaces() == before)


@needs_net_admin
def test_tunnel_prints_details_for_people(start_sim):
    sim = start_sim({"devices": [device()]})
    with holding(["tunnel", sim.device()["udid"]]) as proc:
        first = read_line(proc)
        assert first == f"tunnel to {sim.device()['udid']} (userspace mode)\n"
        lines = [read_line(proc) for _ in range(8)]
        assert lines[0] == f"  address   {sim.device()['cdtunnel']['server_address']}\n"
        assert lines[-1] == "holding the tunnel; Ctrl-C closes it\n"
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=COMMAND_TIMEOUT) == 0
        assert proc.stdout.read() == b"tunnel closed\n"


@pytest.mark.parametrize("devices, args, message", [
    ([], ["tunnel"], "no device attached"),
    ([{"udid": "a"}, {"udid": "b"}], ["tunnel"], "several devices attached; name one: a, b"),
    ([], ["tunnel", "NO-SUCH-UDID"], "device not found: NO-SUCH-UDID"),
])
def test_tunnel_failures_are_reported_with_exit_status_1(start_sim, devices, args, message):
    start_sim({"devices": devices})
    done = run(args)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", message + "\n")


def test_list_without_a_daemon_fails_with_the_error_text(tmp_path):
    done = run(["list"], env=dict(os.environ, USBMUXD_SOCKET_ADDRESS=str(tmp_path / "missing.sock")))
    assert done.returncode == 1
    assert done.stderr.startswith("usbmuxd error: IO error: ")
