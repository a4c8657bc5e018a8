"""Many tunnel starts and closes in one process: descriptors, threads and network interfaces return
to their baseline, and resident memory stops growing. The test run does a short version; the full
one is `QUORVEX_ENDURANCE_CYCLES=200 python -m pytest tests/python/test_endurance.py` (README)."""

from __future__ import annotations

import os
import time

import pytest

import quorvex
from conftest import census, needs_net_admin
from quorvex_sim import tunnel_client

pytestmark = needs_net_admin

# Cycles per mode; memory is measured against where it stood after the warm-up cycles.
CYCLES = int(os.environ.get("QUORVEX_ENDURANCE_CYCLES", "30"))
WARM_UP = 20
MEMORY_GROWTH_LIMIT = 32 << 20


def left_behind(before, now):
    """What `now` holds beyond `before`: a leak grows the counts. Fewer descriptors or threads
    than at the start is no leak (a thread of an earlier test may end meanwhile)."""
    return [(what, was, is_) for what, was, is_ in zip(("descriptors", "threads"), before[:2], now[:2])
            if is_ > was] + ([("interfaces", before[2], now[2])] if now[2] != before[2] else [])


def settled(before, limit=10.0):
    """What is still left behind once the closing work has had up to `limit` seconds."""
    deadline = time.monotonic() + limit
    while left_behind(before, census()) and time.monotonic() < deadline:
        time.sleep(0.05)
    return left_behind(before, census())


def resident_bytes() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def echo(tunnel, port: int) -> bytes:
    conn = tunnel_client.connect(tunnel.server_address, port, tunnel.userspace_port, timeout=10)
    with conn:
        conn.sendall(b"ping")
        got = b""
        while len(got) < 4:
            chunk = conn.recv(4 - len(got))
            if not chunk:
                break
            got += chunk
    return got


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_start_close_cycles_return_to_the_baseline(start_sim, mode):
    # Kernel mode reads RSD passively; a queued device would cost its 15 s limit per start.
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {
        "rsd": {"behaviour": "queued" if mode == "userspace" else "passive"}}}]})
    udid = sim.device()["udid"]
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    quorvex.list_devices()  # the runtime's workers and the log thread exist from here on
    before = census()
    warm = None
    started = time.monotonic()
    for cycle in range(1, max(CYCLES, WARM_UP + 1) + 1):
        tunnel = quorvex.start_tunnel(udid, mode)
        assert echo(tunnel, echo_port) == b"ping", cycle
        tunnel.close()
        if cycle == WARM_UP:
            assert settled(before) == [], cycle
            warm = resident_bytes()
    assert settled(before) == []
    grown = resident_bytes() - warm
    print(f"{mode}: {cycle} cycles in {time.monotonic() - started:.1f} s, resident memory "
          f"{warm / 2**20:.1f} MiB after {WARM_UP}, {grown / 2**20:+.1f} MiB since")
    assert grown < MEMORY_GROWTH_LIMIT
