"""Errors a program can catch by kind: every core failure is a quorvex.Error (a RuntimeError) of
its kind's class with the text unchanged, a time-out is also a TimeoutError, and the blocking and
the async calls raise the same classes."""

from __future__ import annotations

import asyncio
import pickle

import pytest

import quorvex

KIND_CLASSES = ["UsbmuxError", "LockdownError", "PairRecordError", "TunnelError", "XpcError", "ProtocolError",
                "DeviceNotFoundError", "UnsupportedError", "TransportError"]
TIMEOUT_CLASSES = {"UsbmuxTimeoutError": "UsbmuxError", "LockdownTimeoutError": "LockdownError",
                   "TunnelTimeoutError": "TunnelError", "XpcTimeoutError": "XpcError",
                   "TransportTimeoutError": "TransportError"}

# (case, device entry or None for a UDID no device has, class name, text)
DEVICE_CASES = [
    ("unknown UDID", None, "DeviceNotFoundError", "device not found: {udid}"),
    ("no pair record", {"lockdown": {"pair_record": {"write": False}}}, "PairRecordError",
     "pair record error: pair record not found for UDID: {udid}"),
    ("TLS refused", {"lockdown": {"session_ssl": False}}, "LockdownError",
     "lockdown error: protocol error: device did not enable SSL"),
    ("device certificate not the pair record's", {"lockdown": {"device_certificate_mismatch": True}}, "LockdownError",
     "lockdown error: protocol error: TLS handshake: device certificate does not match the pair record's "
     "DeviceCertificate"),
    ("CDTunnel error", {"lockdown": {}, "cdtunnel": {"behaviour": "missing_server_address", "network": False}},
     "TunnelError", "tunnel error: protocol error: missing serverAddress"),
    ("CDTunnel silent", {"lockdown": {}, "cdtunnel": {"behaviour": "silent"}}, "TunnelTimeoutError",
     "tunnel error: protocol error: CDTunnel handshake timed out after 5000 ms"),
]


def test_the_classes_form_one_tree_under_runtime_error():
    assert issubclass(quorvex.Error, RuntimeError) and not issubclass(quorvex.Error, TimeoutError)
    for name in KIND_CLASSES:
        cls = getattr(quorvex, name)
        assert cls.__bases__ == (quorvex.Error,) and cls.__module__ == "quorvex", name
    for name, kind in TIMEOUT_CLASSES.items():
        assert getattr(quorvex, name).__bases__ == (getattr(quorvex, kind), TimeoutError), name


async def caught(awaitable):
    try:
        await awaitable
    except BaseException as e:  # noqa: B036 - whatever it is, the test looks at it
        return e
    return None


async def outcomes(calls):
    """The exceptions of each (function, blocking arguments, async arguments): the blocking call
    (in a thread of its own) and the async call, all at once."""
    jobs = []
    for fn, blocking_args, async_args in calls:
        jobs.append(caught(asyncio.to_thread(getattr(quorvex, fn), *blocking_args)))
        jobs.append(caught(getattr(quorvex, fn + "_async")(*async_args)))
    return await asyncio.gather(*jobs)


def check(error, class_name, text):
    cls = getattr(quorvex, class_name)
    assert type(error) is cls, (type(error), class_name, error)
    assert isinstance(error, quorvex.Error) and isinstance(error, RuntimeError)
    assert str(error) == text and error.args == (text,)
    assert isinstance(error, TimeoutError) == (class_name in TIMEOUT_CLASSES)
    assert error.__cause__ is None and error.__context__ is None
    # By name from the module, as multiprocessing sends it back from a worker.
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is cls and str(again) == text


def test_device_failures_raise_the_class_of_their_kind(start_sim):
    # A device for each way of calling: a device serves one CoreDeviceProxy connection at a time.
    sim = start_sim({"devices": [entry for _, entry, _, _ in DEVICE_CASES if entry is not None for _ in range(2)]})
    udids = iter(d["udid"] for d in sim.info["devices"])
    calls = [("NO-SUCH-UDID",) * 2 if entry is None else (next(udids), next(udids)) for _, entry, _, _ in DEVICE_CASES]
    errors = asyncio.run(outcomes([("start_tunnel", (blocking,), (in_async,)) for blocking, in_async in calls]))
    for i, (name, _, cls, text) in enumerate(DEVICE_CASES):
        for way, udid, error in zip(("blocking", "async"), calls[i], errors[2 * i:2 * i + 2]):
            try:
                check(error, cls, text.format(udid=udid))
            except AssertionError as e:
                raise AssertionError(f"{name}, {way}: {e}") from None


def test_usbmuxd_failures_and_its_time_out(start_sim, monkeypatch, tmp_path):
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", str(tmp_path / "missing.sock"))
    for error in asyncio.run(outcomes([("list_devices", (), ()), ("start_tunnel", ("X",), ("X",))])):
        check(error, "UsbmuxError", "usbmuxd error: IO error: No such file or directory")

    start_sim({"usbmux": {"silent": True}, "devices": [{}]})
    for error in asyncio.run(outcomes([("list_devices", (), ())])):
        check(error, "UsbmuxTimeoutError",
              "usbmuxd error: IO error: usbmuxd ListDevices request timed out after 30000 ms")
        try:
            raise error
        except TimeoutError:
            pass


@pytest.mark.parametrize("args, kwargs, builtin, text", [
    (("x", "Kernel"), {}, ValueError, 'invalid tunnel mode "Kernel"; expected "userspace" or "kernel"'),
    (("x",), {"mode": None}, TypeError, None),
    ((None,), {}, TypeError, None),
    ((), {}, TypeError, None),
    (("x", "userspace", 1), {}, TypeError, None),
])
def test_argument_failures_keep_their_builtin_types(args, kwargs, builtin, text):
    for start in (quorvex.start_tunnel, quorvex.start_tunnel_async):
        with pytest.raises(builtin) as info:
            start(*args, **kwargs)
        assert type(info.value) is builtin
        assert text is None or str(info.value) == text
