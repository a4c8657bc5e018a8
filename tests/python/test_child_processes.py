"""What a child process inherits from a process that runs tunnels: nothing it could keep open."""

from __future__ import annotations

import asyncio
import fcntl
import os
import select
import stat
import subprocess

import pytest

import quorvex
from conftest import needs_net_admin, refuses, wait_until

pytestmark = needs_net_admin


def socket_fds() -> set:
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if stat.S_ISSOCK(os.fstat(int(name)).st_mode):
                fds.add(int(name))
        except OSError:
            pass
    return fds


def device_config() -> dict:
    return {"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_a_closed_tunnel_stays_closed_while_children_live(start_sim, mode):
    sim = start_sim({"devices": [device_config()]})
    before = socket_fds() | {int(n) for n in os.listdir("/proc/self/fd")}
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode)
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]

    async def with_a_proxied_connection_open():
        reader, writer = await tunnel.open_connection(echo_port)
        writer.write(b"ping")
        assert await reader.readexactly(4) == b"ping"
        opened = {int(n) for n in os.listdir("/proc/self/fd")} - before
        writer.close()
        return opened

    # Every descriptor quorvex opened (listener, accepted proxy connection, device stream, TUN
    # interface) is close-on-exec, so a child started by exec holds none of them.
    ours = asyncio.run(with_a_proxied_connection_open())
    assert ours
    inheritable = [fd for fd in ours if os.path.exists(f"/proc/self/fd/{fd}")
                   and not fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC]
    assert inheritable == []
    execed = subprocess.Popen(["sleep", "60"], close_fds=False)
    ours_linked = {os.readlink(f"/proc/self/fd/{fd}") for fd in ours if os.path.exists(f"/proc/self/fd/{fd}")}
    assert ours_linked.isdisjoint(os.readlink(f"/proc/{execed.pid}/fd/{n}") for n in os.listdir(f"/proc/{execed.pid}/fd"))

    # A child made by fork alone holds copies of everything; closing the tunnel must still end
    # the proxy's listener and the device's stream.
    tunnel_sockets = socket_fds() - before
    ask_r, ask_w = os.pipe()
    answer_r, answer_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.read(ask_r, 1)
            poller = select.poll()
            for fd in tunnel_sockets:
                poller.register(fd, select.POLLRDHUP)
            hung_up = {fd for fd, events in poller.poll(2000) if events & select.POLLHUP}
            os.write(answer_w, ",".join(str(fd) for fd in sorted(tunnel_sockets - hung_up)).encode() + b".")
        finally:
            os._exit(0)
    try:
        port = tunnel.userspace_port
        tunnel.close()
        if mode == "userspace":
            assert wait_until(lambda: refuses(port), 5.0)
        # Shutting down takes a moment after close() returns.
        assert wait_until(lambda: not (socket_fds() & tunnel_sockets), 5.0)
        os.write(ask_w, b"?")
        answer = b""
        while not answer.endswith(b"."):
            answer += os.read(answer_r, 100)
        assert answer == b".", f"still open in the child: {answer!r}"
        if mode == "userspace":
            assert refuses(port)
    finally:
        os.waitpid(pid, 0)
        execed.kill()
        execed.wait()
        for fd in (ask_r, ask_w, answer_r, answer_w):
            os.close(fd)
