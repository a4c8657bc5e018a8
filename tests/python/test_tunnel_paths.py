"""Whole tunnels over the paths that ordinary devices rarely take: CoreDeviceProxy over TLS, RSD
reached only by the second or third way, and an RSD peer sending a huge but legal message."""

from __future__ import annotations

import asyncio
import logging

import pytest

import quorvex
from conftest import needs_net_admin

pytestmark = needs_net_admin

SERVICES = {"a.svc": {"port": 50002, "features": ["f"]}}


def device(rsd_behaviour: str, **lockdown) -> dict:
    return {"lockdown": lockdown, "cdtunnel": {"rsd": {"behaviour": rsd_behaviour, "services": SERVICES}}}


async def round_trip(open_connection, payload: bytes) -> bytes:
    reader, writer = await asyncio.wait_for(open_connection(), 20)
    writer.write(payload)
    await writer.drain()
    got = await asyncio.wait_for(reader.readexactly(len(payload)), 60)
    writer.close()
    return got


def echo_through(tunnel: quorvex.Tunnel, port: int, payload: bytes) -> bytes:
    async def go():
        if tunnel.userspace_port is None:
            return await round_trip(lambda: asyncio.open_connection(tunnel.server_address, port), payload)
        with tunnel.asyncio_proxy():
            return await round_trip(lambda: asyncio.open_connection(tunnel.server_address, port), payload)
    return asyncio.run(go())


def messages(caplog, logger: str) -> list:
    return [r.getMessage() for r in caplog.records if r.name == logger]


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_whole_tunnel_over_tls(start_sim, caplog, mode):
    caplog.set_level(logging.INFO, logger="quorvex_core")
    # Kernel mode reads RSD passively; a queued device would cost its 15 s limit.
    sim = start_sim({"devices": [device("queued" if mode == "userspace" else "passive", service_ssl=True)]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode=mode)
    try:
        logged = messages(caplog, "quorvex_core.device")
        assert "tunnel connect: wrapping CoreDeviceProxy with TLS" in logged
        assert any(m.endswith("(ssl=true)") for m in logged)
        assert tunnel.services == ["a.svc"]
        payload = bytes(range(256)) * 4096  # 1 MiB each way, many TLS records
        assert echo_through(tunnel, sim.device()["cdtunnel"]["services"]["echo"], payload) == payload
    finally:
        tunnel.close()


@pytest.mark.parametrize("behaviour, success", [
    ("legacy_only", "RSD via proxy: legacy bootstrap succeeded with 1 services"),
    ("passive_only", "RSD via proxy (passive fallback): 1 services"),
])
def test_rsd_reached_by_the_second_and_third_way(start_sim, caplog, behaviour, success):
    caplog.set_level(logging.INFO, logger="quorvex_core")
    sim = start_sim({"devices": [device(behaviour)]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    try:
        logged = messages(caplog, "quorvex_core.device")
        assert "RSD via proxy: queued bootstrap handshake timed out; trying legacy bootstrap" in logged
        assert success in logged
        if behaviour == "passive_only":
            assert "RSD legacy bootstrap timed out; trying passive fallback" in logged
        assert tunnel.service_ports == {"a.svc": 50002}
        assert tunnel.service_features == {"a.svc": ["f"]}
    finally:
        tunnel.close()


def resident_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/self/status")


def test_huge_legal_rsd_message_is_skipped_within_bounded_memory(start_sim, caplog):
    caplog.set_level(logging.DEBUG, logger="quorvex_core.xpc.rsd")
    sim = start_sim({"devices": [device("huge_message")]})
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak mark starts again from the current size
    before = resident_kib("VmRSS")
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode="kernel")
    try:
        growth_mib = (resident_kib("VmHWM") - before) / 1024
        print(f"peak resident growth while a 64 MiB RSD message was read and refused: {growth_mib:.0f} MiB")
        assert ("RSD: skipping non-handshake stream-1 message: TLS / protocol error: "
                "XPC: decoded size exceeds 67108864 bytes") in messages(caplog, "quorvex_core.xpc.rsd")
        assert tunnel.services == ["a.svc"]
        assert growth_mib < 256
    finally:
        tunnel.close()
