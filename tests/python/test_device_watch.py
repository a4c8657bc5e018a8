"""quorvex.watch_devices() against the simulated usbmuxd plugging devices in and out: the events in
order, the wait interrupted by Ctrl-C or ended by close() from another thread, usbmuxd going
away, and `async for` on an event loop that never stalls."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import quorvex
from quorvex_sim.launcher import read_line
from test_async_calls import LONGEST_GAP, thread_count, watched
from test_blocking_calls import finish, interrupt_within_a_second, spawn_python

# Bounds a wait for an event that the test has caused.
EVENT_TIMEOUT = 10.0


def next_within(watcher, limit: float = EVENT_TIMEOUT):
    """next(watcher) on a helper thread, so that a missing event fails the test instead of hanging it."""
    got: list = []
    thread = threading.Thread(target=lambda: got.append(next(watcher, "ended")), daemon=True)
    thread.start()
    thread.join(limit)
    assert got, "no event came"
    return got[0]


def event(kind: str, device: dict) -> dict:
    return {"event": kind, "udid": device["udid"], "device_id": device["device_id"],
            "connection_type": device["connection_type"]}


def test_devices_present_come_first_then_every_attach_and_detach_in_order(start_sim):
    sim = start_sim({"devices": [{"udid": "W-1"}, {"udid": "W-2", "connection_type": "Network"},
                                 {"udid": "W-3", "attached": False}]})
    one, two = sim.device(0), sim.device(1)
    with quorvex.watch_devices() as watcher:
        seen = [next_within(watcher), next_within(watcher)]
        three = sim.attach("W-3")
        seen.append(next_within(watcher))
        sim.detach("W-2")
        seen.append(next_within(watcher))
        replugged = sim.replug("W-1")
        seen += [next_within(watcher), next_within(watcher)]
        assert seen == [event("attached", one), event("attached", two), event("attached", three),
                        event("detached", two), event("detached", one), event("attached", replugged)]
        assert replugged["device_id"] not in (one["device_id"], two["device_id"], three["device_id"])
        # A listing taken now agrees with what the events said.
        assert sorted(d["udid"] for d in quorvex.list_devices()) == ["W-1", "W-3"]
    assert next(watcher, "ended") == "ended"


def test_close_from_another_thread_ends_a_wait_and_the_iteration(start_sim):
    start_sim({"devices": [{"udid": "C-1"}]})
    watcher = quorvex.watch_devices()
    assert next(watcher)["udid"] == "C-1"
    seen: list = []
    waiting = threading.Thread(target=lambda: seen.extend(watcher), daemon=True)
    waiting.start()
    time.sleep(0.3)
    with pytest.raises(RuntimeError, match="already waiting"):
        next(watcher)
    closed = time.monotonic()
    watcher.close()
    waiting.join(5)
    assert not waiting.is_alive() and seen == []
    assert time.monotonic() - closed < 1.0
    watcher.close()  # again: nothing happens
    assert list(watcher) == []


def test_usbmuxd_going_away_raises_its_error(start_sim):
    sim = start_sim({"devices": [{"udid": "G-1"}]})
    watcher = quorvex.watch_devices()
    assert next(watcher)["udid"] == "G-1"
    raised: list = []

    def wait() -> None:
        try:
            next(watcher)
        except RuntimeError as e:
            raised.append(e)

    waiting = threading.Thread(target=wait, daemon=True)
    waiting.start()
    sim.stop()
    waiting.join(EVENT_TIMEOUT)
    assert [str(e) for e in raised] == ["usbmuxd error: IO error: unexpected end of file"]
    # The watch stays ended with the same error.
    with pytest.raises(RuntimeError, match="unexpected end of file"):
        next(watcher)
    watcher.close()


def test_no_usbmuxd_raises_at_once(monkeypatch, tmp_path):
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", str(tmp_path / "none"))
    with pytest.raises(RuntimeError, match="^usbmuxd error: IO error: "):
        quorvex.watch_devices()


def test_ctrl_c_interrupts_a_wait_within_a_second_and_the_watch_goes_on(start_sim):
    sim = start_sim({"devices": [{"udid": "K-1"}, {"udid": "K-2", "attached": False}]})
    code = """
    import quorvex
    watcher = quorvex.watch_devices()
    print(next(watcher)["udid"], flush=True)
    try:
        next(watcher)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(next(watcher)["udid"], flush=True)
    """
    proc = spawn_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
    try:
        assert read_line(proc, 30) == "K-1"
        time.sleep(0.5)
        interrupt_within_a_second(proc)
        sim.attach("K-2")
        assert read_line(proc, 30) == "K-2"
    finally:
        err = finish(proc, 10)
    assert proc.returncode == 0, err


def plug_later(sim, *steps: str) -> threading.Thread:
    """Runs each control step ("attach UDID", ...) of the simulator 0.3 s apart on a thread."""
    def run() -> None:
        for step in steps:
            time.sleep(0.3)
            sim.control(step)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_async_for_yields_every_event_and_never_stalls_the_loop(start_sim):
    sim = start_sim({"devices": [{"udid": "A-1"}, {"udid": "A-2", "attached": False},
                                 {"udid": "A-3", "attached": False}]})
    quorvex.list_devices()  # the process-wide workers exist from the first call on

    async def events() -> list:
        seen = []
        with quorvex.watch_devices() as watcher:
            async for e in watcher:
                seen.append((e["event"], e["udid"]))
                if len(seen) == 4:
                    break
        return seen

    plugging = plug_later(sim, "attach A-2", "detach A-1", "attach A-3")
    threads_before = thread_count()
    seen, gap, threads = asyncio.run(watched(events))
    plugging.join(EVENT_TIMEOUT)
    assert seen == [("attached", "A-1"), ("attached", "A-2"), ("detached", "A-1"), ("attached", "A-3")]
    assert gap <= LONGEST_GAP
    assert threads <= threads_before  # no thread waits for an event


def test_async_waits_cancelled_closed_and_ended_by_usbmuxd(start_sim):
    sim = start_sim({"devices": [{"udid": "B-1"}, {"udid": "B-2", "attached": False}]})

    async def scenario() -> None:
        watcher = quorvex.watch_devices()
        assert (await watcher.__anext__())["udid"] == "B-1"
        # A cancelled wait loses nothing: the next one gets the event.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(watcher.__anext__(), 0.3)
        plug_later(sim, "attach B-2")
        assert (await asyncio.wait_for(watcher.__anext__(), EVENT_TIMEOUT))["udid"] == "B-2"
        # close() on the loop ends a wait there, and the iteration.
        waiting = asyncio.ensure_future(watcher.__anext__())
        await asyncio.sleep(0.2)
        with pytest.raises(RuntimeError, match="already waiting"):
            await watcher.__anext__()
        watcher.close()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(waiting, 1.0)
        assert [e async for e in watcher] == []

        # usbmuxd going away.
        with quorvex.watch_devices() as watcher:
            assert [(await watcher.__anext__())["udid"] for _ in range(2)] == ["B-1", "B-2"]
            waiting = asyncio.ensure_future(watcher.__anext__())
            await asyncio.sleep(0.2)
            threading.Thread(target=sim.stop, daemon=True).start()
            with pytest.raises(quorvex.UsbmuxError, match="^usbmuxd error: IO error: unexpected end of file$"):
                await asyncio.wait_for(waiting, EVENT_TIMEOUT)

    asyncio.run(scenario())
