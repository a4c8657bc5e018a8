"""What a program can rely on while list_devices()/start_tunnel() block: Ctrl-C, fork(), errors
that always arrive as RuntimeError, and log events that never need the interpreter lock on the
core's threads."""

from __future__ import annotations

import asyncio
import ctypes
import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quorvex
from conftest import SIM_PATH, needs_net_admin, wait_until
from quorvex_sim.launcher import read_line


def python_env(**extra) -> dict:
    return dict(os.environ, PYTHONPATH=SIM_PATH + os.pathsep + os.environ.get("PYTHONPATH", ""), **extra)


def spawn_python(code: str, env_extra: dict) -> subprocess.Popen:
    env = python_env(**env_extra)
    # A runner that starts the tests in the background hands SIGINT down ignored, and Python then
    # keeps it ignored; the child gets the default, as a program started from a terminal does.
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def finish(proc: subprocess.Popen, limit: float = 60) -> str:
    try:
        _, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return err.decode(errors="replace")


def interrupt_within_a_second(proc: subprocess.Popen) -> None:
    """Ctrl-C to the child, which must print "interrupted" within a second."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    assert read_line(proc, 30) == "interrupted"
    assert time.monotonic() - sent < 1.0


# Shared by the child scripts: what a call may leave behind in the process.
CENSUS = """
    import os, subprocess, time
    def tun_interfaces():
        out = subprocess.run(["ip", "-o", "link", "show", "type", "tun"], capture_output=True, text=True).stdout
        return sorted(line.split(": ")[1] for line in out.splitlines())
    def census():
        return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")), tun_interfaces()
    def settles_to(before, limit=5.0):
        deadline = time.monotonic() + limit
        while census() != before and time.monotonic() < deadline:
            time.sleep(0.05)
        return census() == before
"""

# The tunnel works but RSD never answers: start_tunnel would wait out the whole RSD ladder.
SILENT_RSD = {"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "silent"}}}


@needs_net_admin
@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_ctrl_c_interrupts_start_tunnel_within_a_second_and_leaves_nothing(start_sim, mode):
    sim = start_sim({"devices": [SILENT_RSD]})
    code = CENSUS + f"""
    import logging, quorvex
    class Announce(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "tunnel connect: CDTunnel parameters received":
                print("in-rsd", flush=True)
    logger = logging.getLogger("quorvex_core")
    logger.addHandler(Announce())
    logger.setLevel(logging.INFO)
    quorvex.list_devices()  # the runtime's workers and the log thread exist from here on
    before = census()
    print("ready", flush=True)
    try:
        quorvex.start_tunnel({sim.device()['udid']!r}, {mode!r})
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("clean" if settles_to(before) else f"left behind: {{census()}} vs {{before}}", flush=True)
    """
    proc = spawn_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
    try:
        assert read_line(proc, 60) == "ready"
        assert read_line(proc, 60) == "in-rsd"
        time.sleep(0.5)  # well inside the RSD stage now
        interrupt_within_a_second(proc)
        assert read_line(proc, 30) == "clean"
    finally:
        err = finish(proc)
    assert proc.returncode == 0, err


def test_ctrl_c_interrupts_list_devices_against_a_silent_usbmuxd(start_sim):
    sim = start_sim({"usbmux": {"silent": True}, "devices": [{}]})
    code = """
    import quorvex, threading, time
    def other():
        try:
            quorvex.list_devices()
        except RuntimeError as e:
            print("other thread:", e, flush=True)
    other_thread = threading.Thread(target=other, daemon=True)
    other_thread.start()
    print("ready", flush=True)
    try:
        quorvex.list_devices()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    # Another thread's wait is not cut short by the main thread's Ctrl-C.
    time.sleep(0.5)
    print("other thread waits" if other_thread.is_alive() else "other thread ended", flush=True)
    """
    proc = spawn_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
    try:
        assert read_line(proc, 30) == "ready"
        time.sleep(1.0)
        interrupt_within_a_second(proc)
        assert read_line(proc, 30) == "other thread waits"
    finally:
        err = finish(proc, 10)
    # The interpreter exits while the other thread still waits (its 30 s request limit).
    assert proc.returncode == 0, err


@needs_net_admin
def test_forked_children_get_a_runtime_of_their_own(start_sim):
    devices = [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "passive"}}} for _ in range(2)]
    sim = start_sim({"devices": devices})
    parent_udid, child_udid = sim.device(0)["udid"], sim.device(1)["udid"]
    echo_port = sim.device(0)["cdtunnel"]["services"]["echo"]
    code = f"""
    import asyncio, json, multiprocessing, time, quorvex
    ctx = multiprocessing.get_context("fork")

    def in_child(body):
        queue = ctx.Queue()
        def run():
            started = time.monotonic()
            out = {{}}
            try:
                body(out)
            except Exception as e:
                out["error"] = repr(e)
            out["seconds"] = round(time.monotonic() - started, 1)
            queue.put(out)
        proc = ctx.Process(target=run)
        proc.start()
        result = queue.get(timeout=120)
        proc.join(30)
        return result

    def first_child(out):
        out["listed"] = [d["udid"] for d in quorvex.list_devices()]
        tunnel = quorvex.start_tunnel({child_udid!r})  # userspace: the parent has not used it
        out["userspace"] = tunnel.userspace_port is not None
        tunnel.close()

    quorvex.list_devices()  # the parent's runtime exists before the first fork
    print(json.dumps(in_child(first_child)), flush=True)

    parent_tunnel = quorvex.start_tunnel({parent_udid!r})

    def second_child(out):
        for name, action in [("close", parent_tunnel.close), ("asyncio_proxy", parent_tunnel.asyncio_proxy),
                             ("userspace", lambda: quorvex.start_tunnel({child_udid!r}))]:
            try:
                action()
            except RuntimeError as e:
                out[name] = str(e)
        tunnel = quorvex.start_tunnel({child_udid!r}, "kernel")
        out["kernel"] = tunnel.userspace_port is None
        tunnel.close()

    print(json.dumps(in_child(second_child)), flush=True)

    async def echo():
        with parent_tunnel.asyncio_proxy():
            reader, writer = await asyncio.open_connection(parent_tunnel.server_address, {echo_port})
            writer.write(b"still here")
            data = await reader.readexactly(10)
            writer.close()
            return data.decode()
    print(asyncio.run(asyncio.wait_for(echo(), 20)), flush=True)
    parent_tunnel.close()
    """
    proc = spawn_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
    try:
        first = json.loads(read_line(proc, 150) or "{}")
        second = json.loads(read_line(proc, 150) or "{}")
        after = read_line(proc, 60)
    finally:
        err = finish(proc)
    assert first.get("listed") == [parent_udid, child_udid] and first.get("userspace"), (first, err)
    parent_text = "this tunnel was started by the parent process before fork(); it cannot be used or closed in the child"
    assert second.get("close") == parent_text and second.get("asyncio_proxy") == parent_text, (second, err)
    assert second.get("userspace", "").startswith("userspace tunnels cannot be started in a child made by fork()")
    assert second.get("kernel") is True, (second, err)
    assert first["seconds"] < 60 and second["seconds"] < 60
    # The child left the parent's tunnel alone.
    assert after == "still here", err
    assert proc.returncode == 0, err


def test_error_text_with_bytes_that_are_not_utf8_arrives_readable(start_sim):
    # The device answers the tunnel exchange with bytes that are not JSON, nor UTF-8; the parser's
    # error quotes them.
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"raw_response_body": "ff fe 7b c3", "network": False}}]})
    with pytest.raises(RuntimeError) as info:
        quorvex.start_tunnel(sim.device()["udid"])
    text = str(info.value)
    assert text.startswith("tunnel error: protocol error: invalid CDTunnel JSON: ")
    assert "\ufffd" in text


def test_a_cpp_exception_in_the_core_becomes_runtime_error():
    # Asio refuses a Unix socket path longer than the address structure holds; whatever the core
    # makes of it, the caller gets an exception and the process lives on.
    code = """
    import quorvex
    try:
        quorvex.list_devices()
    except RuntimeError as e:
        print("RuntimeError:", e)
    print("alive")
    """
    env = python_env(USBMUXD_SOCKET_ADDRESS="unix:///tmp/" + "x" * 130)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith("RuntimeError: ") and lines[1] == "alive", done.stdout


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def messages(self, prefix=""):
        return [r.getMessage() for r in list(self.records) if r.getMessage().startswith(prefix)]


@pytest.fixture
def collect():
    """A handler on "quorvex_core"; the levels of that logger and of the root are restored."""
    logger, root = logging.getLogger("quorvex_core"), logging.getLogger()
    saved = logger.level, root.level
    handler = Collect()
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(saved[0])
    root.setLevel(saved[1])


def test_notset_up_to_the_root_lets_every_event_through(start_sim, collect):
    sim = start_sim({"devices": [{}]})
    logging.getLogger("quorvex_core").setLevel(logging.NOTSET)
    logging.getLogger().setLevel(logging.NOTSET)
    quorvex.list_devices()
    assert collect.messages("usbmuxd listed devices"), collect.messages()


@needs_net_admin
def test_logging_configured_after_start_reaches_the_running_tunnel(start_sim, collect):
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}]})
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    logging.getLogger("quorvex_core").setLevel(logging.WARNING)
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    try:
        logging.getLogger("quorvex_core").setLevel(logging.INFO)
        configured = time.monotonic()

        async def echo():
            with tunnel.asyncio_proxy():
                reader, writer = await asyncio.open_connection(tunnel.server_address, echo_port)
                writer.write(b"x")
                await reader.readexactly(1)
                writer.close()

        # A level change is picked up within about a second: a connection made then is logged.
        seen = False
        while not seen and time.monotonic() - configured < 3.0:
            asyncio.run(asyncio.wait_for(echo(), 10))
            seen = wait_until(lambda: collect.messages("userspace: local connection from"), 0.3)
        assert seen, collect.messages()
    finally:
        tunnel.close()


# A subprocess that opens a connection through the userspace proxy every 50 ms and echoes a few
# bytes (or, with a size, one bulk transfer), then prints the slowest round trip.
PROXY_CLIENT = """
import socket, sys, threading, time
from quorvex_sim.tunnel_client import proxy_preamble
port, address, target, seconds, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
preamble = proxy_preamble(address, target)
def round_trip(payload):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(preamble)
        sender = threading.Thread(target=s.sendall, args=(payload,))
        sender.start()
        received = 0
        while received < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed early")
            received += len(chunk)
        sender.join()
    return time.monotonic() - started
print("go", flush=True)
slowest, end = 0.0, time.monotonic() + seconds
if size:
    slowest = round_trip(bytes(size))
while time.monotonic() < end:
    slowest = max(slowest, round_trip(b"ping"))
    time.sleep(0.05)
print(slowest, flush=True)
"""


def hold_the_interpreter_lock(seconds: float) -> None:
    # A call through PyDLL keeps the GIL for its whole duration, like a busy C extension would.
    ctypes.PyDLL(None).usleep(int(seconds * 1e6))


@needs_net_admin
def test_a_thread_holding_the_interpreter_lock_does_not_stall_other_tunnels(start_sim, collect):
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}]})
    facts = sim.device()["cdtunnel"]
    logging.getLogger("quorvex_core").setLevel(logging.DEBUG)
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    try:
        client = subprocess.Popen([sys.executable, "-c", PROXY_CLIENT, str(tunnel.userspace_port),
                                   tunnel.server_address, str(facts["services"]["echo"]), "4", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert read_line(client, 30) == "go"
            time.sleep(0.3)
            hold_the_interpreter_lock(2.0)
            slowest = float(read_line(client, 60) or "inf")
        finally:
            err = finish(client, 30)
        assert slowest < 1.0, err
        # The events raised meanwhile waited in the queue and arrive afterwards.
        assert wait_until(lambda: len(collect.messages("userspace: local connection from")) >= 10, 5)
    finally:
        tunnel.close()


@needs_net_admin
def test_a_full_event_queue_drops_and_counts(start_sim, collect):
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}]})
    facts = sim.device()["cdtunnel"]
    # TRACE: several events per packet, and enough packets (large segments) to fill the queue
    logging.getLogger("quorvex_core").setLevel(5)
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    try:
        client = subprocess.Popen([sys.executable, "-c", PROXY_CLIENT, str(tunnel.userspace_port),
                                   tunnel.server_address, str(facts["services"]["echo"]), "0", str(64 << 20)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert read_line(client, 30) == "go"
            hold_the_interpreter_lock(3.0)
            assert read_line(client, 120) != ""
        finally:
            err = finish(client, 30)
        assert client.returncode == 0, err
        assert wait_until(lambda: collect.messages() and [m for m in collect.messages() if "log events dropped" in m], 10)
        dropped = [r for r in collect.records if "log events dropped" in r.getMessage()]
        assert dropped[0].name == "quorvex_core" and dropped[0].levelno == logging.WARNING and dropped[0].dropped > 0
    finally:
        tunnel.close()
