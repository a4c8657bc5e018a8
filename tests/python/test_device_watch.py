"""quorvex.watch_devices() against the simulated usbmuxd plugging devices in and out: the events in
order, the wait interrupted by Ctrl-C or ended by close() from another thread, and usbmuxd going
away."""

from __future__ import annotations

import threading
import time

import pytest

import quorvex
from quorvex_sim.launcher import read_line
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
