"""The asyncio-native calls against the simulated device: the same results as the blocking calls on
any loop, a loop that never stalls while tunnels start, cancellation that leaves nothing behind,
and an interpreter that exits cleanly with calls in flight."""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import time

import pytest

import quorvex
from conftest import census, needs_net_admin, refuses, wait_until
from test_blocking_calls import SILENT_RSD, finish, spawn_python
from quorvex_sim.launcher import read_line

pytestmark = needs_net_admin

DEVICE = {"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}
# The tick of the loop-stall test, and the longest gap between ticks the loop may show.
TICK = 0.005
LONGEST_GAP = 0.050
# How long a cancelled start may take to unwind and raise.
UNWIND_LIMIT = 1.0
CANCEL_AFTER = 0.2


async def open_echo_close(udid: str, echo_port: int) -> dict:
    """Lists, starts, echoes through the tunnel and leaves it, all without blocking the loop."""
    listed = [d["udid"] for d in await quorvex.list_devices_async()]
    async with await quorvex.start_tunnel_async(udid) as tunnel:
        assert isinstance(tunnel, quorvex.Tunnel) and tunnel.is_alive()
        reader, writer = await tunnel.open_connection(echo_port)
        writer.write(b"ping")
        await writer.drain()
        echoed = await asyncio.wait_for(reader.readexactly(4), 10)
        writer.close()
    return {"listed": listed, "echoed": echoed, "alive_after": tunnel.is_alive(), "port": tunnel.userspace_port}


def in_thread(fn):
    """fn() in a new thread (with a loop of its own there); its result, or what it raised."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B036 - handed to the test's thread
            out["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    return thread, out


def result_of(thread, out):
    thread.join(120)
    assert not thread.is_alive()
    if "error" in out:
        raise out["error"]
    return out["value"]


def on_uvloop(coro):
    uvloop = pytest.importorskip("uvloop")
    loop = uvloop.new_event_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


def on_worker_thread(coro):
    return result_of(*in_thread(lambda: asyncio.run(coro)))


@pytest.mark.parametrize("run", [asyncio.run, on_uvloop, on_worker_thread], ids=["asyncio", "uvloop", "thread"])
def test_open_echo_close_on_any_loop(start_sim, run):
    sim = start_sim({"devices": [DEVICE]})
    udid, echo_port = sim.device()["udid"], sim.device()["cdtunnel"]["services"]["echo"]
    seen = run(open_echo_close(udid, echo_port))
    assert seen["listed"] == [d["udid"] for d in quorvex.list_devices()] == [udid]
    assert seen["echoed"] == b"ping" and seen["alive_after"] is False
    assert wait_until(lambda: refuses(seen["port"]))


def test_two_loops_in_two_threads_at_once(start_sim):
    sim = start_sim({"devices": [DEVICE, DEVICE]})
    both = threading.Barrier(2)

    def on_own_loop(index):
        d = sim.device(index)
        both.wait(30)
        return asyncio.run(open_echo_close(d["udid"], d["cdtunnel"]["services"]["echo"]))

    runs = [in_thread(lambda i=i: on_own_loop(i)) for i in range(2)]
    for seen in [result_of(*r) for r in runs]:
        assert seen["echoed"] == b"ping" and seen["alive_after"] is False


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


async def watched(starting):
    """What `starting()` returns, the longest gap that a task ticking every 5 ms saw meanwhile, and
    the most threads the process had."""
    loop = asyncio.get_running_loop()
    gaps, threads = [], []
    running = True

    async def tick():
        last = loop.time()
        while running:
            await asyncio.sleep(TICK)
            now = loop.time()
            gaps.append(now - last)
            threads.append(thread_count())
            last = now

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(10 * TICK)
    try:
        result = await starting()
    finally:
        running = False
        await ticker
    return result, max(gaps), max(threads)


def test_the_loop_never_stalls_while_four_tunnels_start(start_sim):
    sim = start_sim({"devices": [DEVICE] * 4})
    udids = [d["udid"] for d in sim.info["devices"]]
    quorvex.list_devices()  # the process-wide workers exist from the first call on
    threads_before = thread_count()

    async def started_async():
        return await asyncio.gather(*(quorvex.start_tunnel_async(u) for u in udids))

    async def started_blocking():
        return [quorvex.start_tunnel(u) for u in udids]

    for starting, stalls in [(started_async, False), (started_blocking, True)]:
        tunnels, gap, threads = asyncio.run(watched(starting))
        assert [t.is_alive() for t in tunnels] == [True] * 4
        for t in tunnels:
            t.close()
        # The same measure shows the stall of the blocking call, so it can tell.
        assert (gap > LONGEST_GAP) == stalls, (starting.__name__, gap)
        # No thread waits for a call.
        assert threads == threads_before, starting.__name__


def sim_descriptors(sim) -> int:
    return len(os.listdir(f"/proc/{sim.info['pid']}/fd"))


async def cancelled_start(udid: str, mode: str, way: str) -> float:
    """Starts a tunnel that cannot finish (its RSD never answers) and cancels it after 200 ms;
    how long the cancellation took to come back."""
    start = quorvex.start_tunnel_async(udid, mode)
    loop = asyncio.get_running_loop()
    if way == "cancel":
        task = asyncio.create_task(start)
        await asyncio.sleep(CANCEL_AFTER)
        cancelled = loop.time()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    elif way == "wait_for":
        cancelled = loop.time() + CANCEL_AFTER
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(start, CANCEL_AFTER)
    else:
        cancelled = loop.time() + CANCEL_AFTER
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(CANCEL_AFTER):
                await start
    return loop.time() - cancelled


CANCEL_WAYS = ["cancel", "wait_for"] + (["timeout"] if sys.version_info >= (3, 11) else [])


def test_a_cancelled_start_unwinds_within_a_second_and_leaves_nothing(start_sim):
    sim = start_sim({"devices": [SILENT_RSD, DEVICE]})
    silent, working = sim.device(0)["udid"], sim.device(1)
    quorvex.list_devices()  # the process-wide workers exist from the first call on
    before, sim_before = census(), sim_descriptors(sim)
    cases = [(mode, way) for mode in ("userspace", "kernel") for way in CANCEL_WAYS]
    for i in range(50):
        mode, way = cases[i % len(cases)]
        took = asyncio.run(cancelled_start(silent, mode, way))
        assert took < UNWIND_LIMIT, (i, mode, way, took)
        # Nothing of it is left: no descriptor, thread or interface here, and the device saw its
        # connections (CoreDeviceProxy's among them) close.
        assert wait_until(lambda: census() == before, 2), (i, mode, way, census(), before)
        assert wait_until(lambda: sim_descriptors(sim) == sim_before, 5), (i, mode, way)
    seen = asyncio.run(open_echo_close(working["udid"], working["cdtunnel"]["services"]["echo"]))
    assert seen["echoed"] == b"ping"


def test_a_start_cancelled_before_it_began_never_runs(start_sim):
    sim = start_sim({"devices": [DEVICE]})
    quorvex.list_devices()
    before = census()

    async def scenario():
        never_awaited = quorvex.start_tunnel_async(sim.device()["udid"])
        never_awaited.close()
        task = asyncio.create_task(quorvex.start_tunnel_async(sim.device()["udid"]))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert census() == before


def test_interpreter_exit_with_async_calls_in_flight(start_sim):
    # A loop in a daemon thread keeps listing, so calls keep ending while the interpreter exits;
    # and one start waits on a device that never answers the tunnel exchange.
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"behaviour": "silent"}}]})
    code = f"""
    import asyncio, threading, time, quorvex
    async def busy():
        pending = asyncio.ensure_future(quorvex.start_tunnel_async({sim.device()['udid']!r}))
        while True:
            await asyncio.gather(*(quorvex.list_devices_async() for _ in range(8)))
    threading.Thread(target=asyncio.run, args=(busy(),), daemon=True).start()
    time.sleep(1)
    print("leaving", flush=True)
    """
    for _ in range(3):
        started = time.monotonic()
        proc = spawn_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
        try:
            assert read_line(proc, 30) == "leaving"
        finally:
            err = finish(proc, 30)
        assert proc.returncode == 0, err
        assert err == ""
        assert time.monotonic() - started < 30
