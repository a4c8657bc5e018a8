"""Device listing from Python against the simulated usbmuxd (and the real daemon when present)."""

from __future__ import annotations

import logging
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import quorvex


def test_lists_devices_in_daemon_order_with_duplicates(start_sim):
    start_sim({"devices": [
        {"udid": "dup", "connection_type": "USB", "device_id": 7},
        {"udid": "dup", "connection_type": "Network", "device_id": 8},
        {"udid": "other", "connection_type": "USB", "device_id": 3},
    ]})
    devices = quorvex.list_devices()
    assert devices == [
        {"udid": "dup", "device_id": 7, "connection_type": "USB"},
        {"udid": "dup", "device_id": 8, "connection_type": "Network"},
        {"udid": "other", "device_id": 3, "connection_type": "USB"},
    ]
    assert [list(d) for d in devices] == [["udid", "device_id", "connection_type"]] * 3


def test_empty_list_is_not_an_error(start_sim):
    start_sim({"devices": []})
    assert quorvex.list_devices() == []


def test_no_daemon_raises_runtime_error_with_os_text(monkeypatch, tmp_path):
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", str(tmp_path / "missing.sock"))
    with pytest.raises(RuntimeError) as info:
        quorvex.list_devices()
    assert str(info.value) == "usbmuxd error: IO error: No such file or directory"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_calls_from_many_threads_at_once(start_sim):
    start_sim({"devices": [{"udid": "t", "device_id": 1}]})
    results, errors = [], []

    def worker():
        try:
            for _ in range(5):
                results.append(quorvex.list_devices())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    assert len(results) == 40 and all(r == [{"udid": "t", "device_id": 1, "connection_type": "USB"}] for r in results)


def test_listing_event_reaches_an_installed_handler_and_nothing_prints_without_one(start_sim, capfd):
    start_sim({"devices": [{"udid": "x", "device_id": 1}]})
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("quorvex_core")
    handler = Collect(level=1)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        quorvex.list_devices()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    event = next(r for r in records if r.getMessage() == "usbmuxd listed devices")
    assert event.name == "quorvex_core" and event.levelno == logging.DEBUG and event.count == 1

    quorvex.list_devices()
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_types_refuse_construction_and_subclassing():
    for cls in (quorvex.Tunnel, quorvex.AsyncioProxyPatch, quorvex.DeviceWatcher):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    # The first members in registration order; the watcher, the async calls and the error classes follow.
    names = [k for k in vars(quorvex) if not k.startswith("__")]
    assert names[:4] == ["list_devices", "start_tunnel", "Tunnel", "AsyncioProxyPatch"]
    assert {"watch_devices", "DeviceWatcher", "list_devices_async", "start_tunnel_async"} <= set(names[4:])


def test_docstrings_and_signatures():
    assert quorvex.__doc__ == ""
    assert quorvex.list_devices.__text_signature__ == "()"
    assert quorvex.list_devices.__doc__ == (
        "List all connected iOS devices visible to usbmuxd.\n\nReturns a list of dicts:\n"
        '  {"udid": str, "device_id": int, "connection_type": str}')
    assert quorvex.start_tunnel.__text_signature__ == '(udid, mode="userspace")'


def test_dev_mode_import_and_exit_with_live_workers_is_clean(tmp_path):
    code = ("import quorvex\n"
            "try:\n    quorvex.list_devices()\nexcept RuntimeError:\n    pass\n")
    env = dict(os.environ, USBMUXD_SOCKET_ADDRESS=str(tmp_path / "none.sock"))
    done = subprocess.run([sys.executable, "-X", "dev", "-c", code], capture_output=True, timeout=60, env=env)
    assert done.returncode == 0
    assert done.stderr == b"" and done.stdout == b""


@pytest.mark.skipif(shutil.which("usbmuxd") is None or os.geteuid() != 0, reason="needs the usbmuxd daemon and root")
def test_real_usbmuxd_daemon_lists_and_watches_no_devices(monkeypatch):
    sock = "/var/run/usbmuxd"
    if os.path.exists(sock):
        pytest.skip("a usbmuxd is already running here")
    proc = subprocess.Popen(["usbmuxd", "-f", "-n"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    outcome: list = []

    def wait(watcher) -> None:
        try:
            outcome.append(next(watcher))
        except RuntimeError as e:
            outcome.append(str(e))

    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)
        monkeypatch.delenv("USBMUXD_SOCKET_ADDRESS", raising=False)
        assert quorvex.list_devices() == []
        # The daemon takes the watch; with no device it has nothing to tell.
        waiting = threading.Thread(target=wait, args=(quorvex.watch_devices(),), daemon=True)
        waiting.start()
        waiting.join(0.5)
        assert waiting.is_alive() and outcome == []
    finally:
        proc.terminate()
        proc.wait(10)
        for leftover in (sock, "/var/run/usbmuxd.pid"):
            if os.path.exists(leftover):
                os.unlink(leftover)
    # Its end ends the watch with the usbmuxd error.
    waiting.join(10)
    assert len(outcome) == 1 and outcome[0].startswith("usbmuxd error: IO error: "), outcome
