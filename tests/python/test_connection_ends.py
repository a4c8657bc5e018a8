"""How connections to the simulated device end, the same way through the raw userspace proxy,
through the asyncio patch and in kernel mode: end of stream each way, resets, a hung service, and
a device that is unplugged under a running transfer."""

from __future__ import annotations

import asyncio
import contextlib
import os
import signal
import time
import zlib

import pytest

import quorvex
from conftest import SimProcess, needs_net_admin, refuses, wait_until
from quorvex_sim import tunnel_client
from quorvex_sim.services import RESET_PAYLOAD, source_stream

pytestmark = needs_net_admin

MODES = ["raw", "asyncio", "kernel"]
TIMEOUT = 20.0
SOURCE_SEED = 7


def device_config() -> dict:
    return {"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}


@pytest.fixture(scope="module")
def sim():
    # A device takes one tunnel at a time: one device per mode.
    with SimProcess({"devices": [device_config(), device_config()]}) as sim, pytest.MonkeyPatch.context() as mp:
        mp.setenv("USBMUXD_SOCKET_ADDRESS", sim.endpoint)
        yield sim


@pytest.fixture(scope="module")
def tunnels(sim):
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("USBMUXD_SOCKET_ADDRESS", sim.endpoint)
        opened = {"userspace": quorvex.start_tunnel(sim.device(0)["udid"]),
                  "kernel": quorvex.start_tunnel(sim.device(1)["udid"], "kernel")}
    yield opened
    for tunnel in opened.values():
        tunnel.close()


async def open_raw(tunnel, port):
    reader, writer = await asyncio.open_connection("127.0.0.1", tunnel.userspace_port)
    writer.write(tunnel_client.proxy_preamble(tunnel.server_address, port))
    return reader, writer


@contextlib.asynccontextmanager
async def opener(mode: str, tunnels):
    """Yields open(port) -> (reader, writer) for the mode."""
    if mode == "raw":
        yield lambda port: open_raw(tunnels["userspace"], port)
    elif mode == "asyncio":
        tunnel = tunnels["userspace"]
        with tunnel.asyncio_proxy():
            yield lambda port: asyncio.open_connection(tunnel.server_address, port)
    else:
        tunnel = tunnels["kernel"]
        yield lambda port: asyncio.open_connection(tunnel.server_address, port)


def service(sim, name: str) -> int:
    return sim.device()["cdtunnel"]["services"][name]


async def read_to_end(reader) -> tuple:
    """Everything until end of stream or reset: (bytes, "eof" | "reset", time the end came)."""
    data = bytearray()
    while True:
        try:
            chunk = await asyncio.wait_for(reader.read(1 << 20), TIMEOUT)
        except ConnectionResetError:
            return bytes(data), "reset", time.monotonic()
        if not chunk:
            return bytes(data), "eof", time.monotonic()
        data += chunk


@pytest.mark.parametrize("mode", MODES)
def test_read_to_end_of_stream_gets_every_byte_then_the_end(sim, tunnels, mode):
    count = 3_000_001

    async def scenario():
        async with opener(mode, tunnels) as open_:
            reader, writer = await open_(service(sim, "source"))
            writer.write(f"{count} {SOURCE_SEED}\n".encode())
            data, end, _ = await read_to_end(reader)
            writer.close()
            return data, end

    data, end = asyncio.run(scenario())
    assert end == "eof"
    assert len(data) == count
    assert data == b"".join(source_stream(SOURCE_SEED, count))


@pytest.mark.parametrize("mode", MODES)
def test_half_closed_request_gets_its_reply(sim, tunnels, mode):
    request = os.urandom(2_000_000)

    async def scenario():
        async with opener(mode, tunnels) as open_:
            reader, writer = await open_(service(sim, "sink"))
            writer.write(request)
            await writer.drain()
            writer.write_eof()
            reply, end, _ = await read_to_end(reader)
            writer.close()
            return reply, end

    reply, end = asyncio.run(scenario())
    assert reply == f"{len(request)} {zlib.crc32(request):08x}\n".encode()
    assert end == "eof"


@pytest.mark.parametrize("mode", MODES)
def test_device_reset_reaches_the_client_as_a_reset_after_the_bytes_before_it(sim, tunnels, mode):
    async def scenario():
        async with opener(mode, tunnels) as open_:
            reader, writer = await open_(service(sim, "reset"))
            writer.write(b"?")
            started = time.monotonic()
            data, end, ended = await read_to_end(reader)
            writer.close()
            return data, end, ended - started

    data, end, took = asyncio.run(scenario())
    assert (data, end) == (RESET_PAYLOAD, "reset")
    assert took < 1.0


@pytest.mark.parametrize("mode", ["raw", "asyncio"])
def test_a_connection_the_device_refuses_ends_with_a_reset_not_an_empty_answer(sim, tunnels, mode):
    unused_port = 1  # nothing listens there on the device: it answers our SYN with a reset

    async def scenario():
        async with opener(mode, tunnels) as open_:
            reader, writer = await open_(unused_port)
            data, end, _ = await read_to_end(reader)
            writer.close()
            return data, end

    assert asyncio.run(scenario()) == (b"", "reset")


def test_connections_abandoned_on_a_hung_service_give_their_places_back(sim, tunnels):
    # Each client sends a request the service never reads, more than the path to the device
    # takes, and leaves. The tunnel must then take as many new connections as it ever did. (The
    # proxy sees a client's end only once its bytes ahead of it fit in the proxy's receive buffer.)
    tunnel = tunnels["userspace"]
    request = b"\xa5" * (256 << 10)
    abandoned = []
    for _ in range(64):
        s = tunnel_client.connect(tunnel.server_address, service(sim, "stall"), tunnel.userspace_port, timeout=5)
        s.setblocking(False)
        sent = 0
        deadline = time.monotonic() + 2
        while sent < len(request) and time.monotonic() < deadline:
            try:
                sent += s.send(request[sent:])
            except BlockingIOError:
                time.sleep(0.01)
        abandoned.append(s)
    for s in abandoned:
        s.close()

    echo_port = service(sim, "echo")

    async def sixty_four_echoes():
        async def one(i):
            reader, writer = await open_raw(tunnel, echo_port)
            writer.write(b"again %d" % i)
            got = await asyncio.wait_for(reader.readexactly(len(b"again %d" % i)), 5)
            return writer, got == b"again %d" % i

        results = await asyncio.gather(*(one(i) for i in range(64)), return_exceptions=True)
        ok = sum(1 for r in results if not isinstance(r, BaseException) and r[1])
        for r in results:
            if not isinstance(r, BaseException):
                r[0].close()
        return ok

    # Places come back once the stuck connections are given up (30 s without progress).
    deadline = time.monotonic() + 60
    ok = 0
    while time.monotonic() < deadline:
        ok = asyncio.run(sixty_four_echoes())
        if ok == 64:
            break
        time.sleep(2)
    assert ok == 64


def unplug(sim) -> None:
    os.kill(sim.proc.pid, signal.SIGUSR1)


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_unplug_mid_download_resets_connections_and_the_tunnel_says_it_is_dead(start_sim, mode):
    sim = start_sim({"devices": [device_config()]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode)
    assert tunnel.is_alive() and tunnel.end_reason is None
    source_port = service(sim, "source")
    outcome = {}

    async def download():
        if mode == "userspace":
            reader, writer = await open_raw(tunnel, source_port)
        else:
            reader, writer = await asyncio.open_connection(tunnel.server_address, source_port)
        writer.write(f"{500_000_000} {SOURCE_SEED}\n".encode())
        got = 0
        while got < 5_000_000:
            got += len(await asyncio.wait_for(reader.read(1 << 20), TIMEOUT))
        unplugged = time.monotonic()
        unplug(sim)
        if mode == "userspace":
            _, outcome["end"], ended = await read_to_end(reader)
            outcome["took"] = ended - unplugged
        writer.close()
        return unplugged

    unplugged = asyncio.run(download())
    assert wait_until(lambda: not tunnel.is_alive(), 2.0 - (time.monotonic() - unplugged))
    assert isinstance(tunnel.end_reason, str) and tunnel.end_reason
    if mode == "userspace":
        assert outcome["end"] == "reset"
        assert outcome["took"] < 2.0
        assert wait_until(lambda: refuses(tunnel.userspace_port), 2.0)
    reason = tunnel.end_reason
    tunnel.close()
    assert not tunnel.is_alive()
    assert tunnel.end_reason == reason  # it ended on its own before close()


def test_plain_close_is_not_an_end_of_its_own(start_sim):
    sim = start_sim({"devices": [device_config()]})
    for mode in ("userspace", "kernel"):
        tunnel = quorvex.start_tunnel(sim.device()["udid"], mode)
        assert tunnel.is_alive()
        tunnel.close()
        assert not tunnel.is_alive()
        assert tunnel.end_reason is None
