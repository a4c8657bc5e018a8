"""Hostile daemons, devices and environments: the caller gets an error and the process lives on."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

import quorvex
from conftest import needs_net_admin

NESTING = "property list nesting exceeds 64 levels"
CYCLE = "binary property list object 2 refers back to an enclosing container"
HOSTILE_PLISTS = [("deep_xml", NESTING), ("deep_binary", NESTING), ("cyclic_binary", CYCLE)]


def test_unix_socket_path_that_does_not_fit_is_an_io_error(monkeypatch):
    monkeypatch.setenv("USBMUXD_SOCKET_ADDRESS", "unix:///tmp/" + "x" * 130)
    with pytest.raises(RuntimeError) as info:
        quorvex.list_devices()
    assert str(info.value) == ("usbmuxd error: IO error: unix socket path is 135 bytes, the limit is 107: "
                               "File name too long")


@pytest.mark.parametrize("kind,text", HOSTILE_PLISTS)
def test_hostile_device_list_is_a_protocol_error(start_sim, kind, text):
    start_sim({"usbmux": {"hostile_device_list": kind}, "devices": []})
    with pytest.raises(RuntimeError) as info:
        quorvex.list_devices()
    assert str(info.value) == "usbmuxd error: protocol error: " + text


@needs_net_admin
@pytest.mark.parametrize("reply", ["hostile_query_type_reply", "hostile_start_service_reply"])
@pytest.mark.parametrize("kind,text", HOSTILE_PLISTS)
def test_hostile_lockdown_reply_before_and_after_tls_is_a_protocol_error(start_sim, kind, text, reply):
    sim = start_sim({"devices": [{"lockdown": {reply: kind}}]})
    with pytest.raises(RuntimeError) as info:
        quorvex.start_tunnel(sim.device()["udid"])
    assert str(info.value) == "lockdown error: protocol error: " + text


# Runs in fresh mount and network namespaces: the system resolver asks a name server on the
# loopback that reads queries and never answers, with a 30 s resolver time-out.
UNRESPONSIVE_RESOLVER = textwrap.dedent("""
    import json, os, socket, subprocess, tempfile, time
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\\noptions timeout:30 attempts:1\\n")
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 53))
    os.environ["USBMUXD_SOCKET_ADDRESS"] = "tcp://usbmuxd.quorvex-test.example:5000"
    import quorvex
    start = time.monotonic()
    try:
        quorvex.list_devices()
        outcome = "no error"
    except RuntimeError as e:
        outcome = str(e)
    os.unlink(conf.name)
    print(json.dumps({"error": outcome, "elapsed": time.monotonic() - start}))
""")


@needs_net_admin
def test_unresponsive_resolver_gives_the_time_out_on_time():
    done = subprocess.run(["unshare", "--mount", "--net", sys.executable, "-c", UNRESPONSIVE_RESOLVER],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["error"] == ("usbmuxd error: IO error: usbmuxd TCP connect to "
                               "tcp://usbmuxd.quorvex-test.example:5000 timed out after 10000 ms")
    # The resolver alone would wait 30 s; the limit is 10 s (tolerance for a loaded machine).
    assert 9.5 <= result["elapsed"] < 20
