"""`quorvex serve` against the simulated usbmuxd: a tunnel for every attached device through
detach and re-attach, the HTTP API's contracts (paths, methods, malformed requests, ?wait=,
many clients at once and a silent one), /metrics read by a Prometheus text parser, and another
process using a tunnel of the service through quorvex.service_tunnel()."""

from __future__ import annotations

import concurrent.futures
import contextlib
import json
import re
import signal
import socket
import threading
import time
import urllib.error
import urllib.request

import pytest
import quorvex
from prometheus_client.parser import text_string_to_metric_families

from conftest import needs_net_admin, refuses, tun_interfaces, wait_until
from quorvex_sim import tunnel_client
from quorvex_sim.launcher import read_line as launcher_read_line
from test_blocking_calls import finish, spawn_python
from test_cli import COMMAND_TIMEOUT, echo_through, holding, read_line
from test_tunnel import device

# Bounds one HTTP exchange with the service.
HTTP_TIMEOUT = 30.0


@contextlib.contextmanager
def serving(*args: str):
    """`quorvex serve --port 0 --json ARGS`: (process, url, its standard error so far as a list of
    lines); SIGTERM at the end, which must exit 0."""
    with holding(["serve", "--port", "0", "--json", *args]) as proc:
        line = read_line(proc)
        assert line.endswith("\n"), proc.stderr.read().decode() if proc.poll() is not None else line
        log: list = []
        reader = threading.Thread(target=lambda: log.extend(iter(proc.stderr.readline, b"")), daemon=True)
        reader.start()
        yield proc, json.loads(line)["url"], log
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=COMMAND_TIMEOUT) == 0, b"".join(log).decode()
        reader.join(COMMAND_TIMEOUT)


def get(url: str, method: str = "GET"):
    """(status, JSON body) of one request."""
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=HTTP_TIMEOUT) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def tunnels_when(url: str, predicate, limit: float) -> dict:
    """/tunnels once `predicate` holds for it (the last answer if it never does)."""
    deadline = time.monotonic() + limit
    while True:
        tunnels = get(url + "/tunnels")[1]
        if predicate(tunnels) or time.monotonic() > deadline:
            return tunnels
        time.sleep(0.05)


@needs_net_admin
@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_a_tunnel_for_every_attached_device_through_detach_and_reattach(start_sim, mode):
    # Three working devices, and one whose CoreDeviceProxy never starts.
    failing = {"udid": "FAILING-" + mode, "lockdown": {"start_service_error": "ServiceProhibited"}}
    sim = start_sim({"devices": [device("passive") for _ in range(3)] + [failing]})
    udids = [sim.device(i)["udid"] for i in range(3)]
    before = tun_interfaces()
    with serving("--mode", mode, "-v") as (proc, url, log):
        started = time.monotonic()
        tunnels = tunnels_when(url, lambda t: len(t) == 3, 60)
        assert sorted(tunnels) == sorted(udids)
        # Started side by side, the failing device delaying none: 5 s, with room for a loaded machine.
        assert time.monotonic() - started < 15
        for i, udid in enumerate(udids):
            info = tunnels[udid]
            assert (info["udid"], info["mode"], info["generation"]) == (udid, mode, 1)
            assert info["server_address"] == sim.device(i)["cdtunnel"]["server_address"]
            assert echo_through(info, sim.device(i)["cdtunnel"]["services"]["echo"], b"e" * 10000) == b"e" * 10000
        devices = {d["udid"]: d for d in get(url + "/devices")[1]}
        assert [(devices[u]["tunnel"], devices[u]["error"]) for u in udids] == [("up", None)] * 3
        assert devices[failing["udid"]]["tunnel"] in ("starting", "retrying")

        first = tunnels
        # A connection through another device's tunnel, open across the detach.
        held = tunnel_client.connect(tunnels[udids[1]]["server_address"], sim.device(1)["cdtunnel"]["services"]["echo"],
                                     tunnels[udids[1]].get("userspace_port"), timeout=10)
        detached = time.monotonic()
        sim.detach(udids[0])
        tunnels = tunnels_when(url, lambda t: udids[0] not in t, 2)
        assert udids[0] not in tunnels and time.monotonic() - detached < 2.0
        if mode == "userspace":
            assert wait_until(lambda: refuses(first[udids[0]]["userspace_port"]), 2)
        with held:
            held.sendall(b"h" * 1000)
            got = b""
            while len(got) < 1000 and (chunk := held.recv(65536)):
                got += chunk
            assert got == b"h" * 1000
        for i in (1, 2):  # the others keep flowing
            assert echo_through(tunnels[udids[i]], sim.device(i)["cdtunnel"]["services"]["echo"],
                                b"f" * 10000) == b"f" * 10000

        sim.attach(udids[0])
        status, again = get(f"{url}/tunnels/{udids[0]}?wait=30")
        assert status == 200 and again["generation"] == 2
        assert echo_through(again, sim.device(0)["cdtunnel"]["services"]["echo"], b"g" * 1000) == b"g" * 1000
        tunnels = get(url + "/tunnels")[1]
        assert failing["udid"] not in tunnels

        # The failing device is retried after 1 s, then 2 s, ...
        assert wait_until(lambda: b"next try in 2 s" in b"".join(log), 30), b"".join(log).decode()
        assert b"next try in 1 s" in b"".join(log)
    assert wait_until(lambda: tun_interfaces() == before)
    if mode == "userspace":
        assert all(refuses(info["userspace_port"]) for info in tunnels.values())


def address(url: str):
    host, port = url.rsplit("/", 1)[1].rsplit(":", 1)
    return host, int(port)


def raw_exchange(url: str, request: bytes) -> bytes:
    """What the service answers to `request` sent as is, up to the end of its answer."""
    with socket.create_connection(address(url), timeout=HTTP_TIMEOUT) as sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
            head, _, body = answer.partition(b"\r\n\r\n")
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                break
    return answer


def test_api_contracts_with_devices_whose_tunnels_cannot_start(start_sim):
    # Devices without lockdown: every start fails, and is retried.
    sim = start_sim({"devices": [{"udid": "S-1"}, {"udid": "S-2", "connection_type": "Network"}]})
    with serving() as (proc, url, _):
        assert wait_until(lambda: len(get(url + "/devices")[1]) == 2 and all(
            d["tunnel"] == "retrying" for d in get(url + "/devices")[1]), 10)
        devices = get(url + "/devices")[1]
        assert sorted((d["udid"], d["device_id"], d["connection_type"]) for d in devices) == [
            ("S-1", sim.device(0)["device_id"], "USB"), ("S-2", sim.device(1)["device_id"], "Network")]
        assert all(isinstance(d["error"], str) and d["error"] for d in devices)
        assert get(url + "/tunnels") == (200, {})

        # A silent client holds only its own connection.
        silent = socket.create_connection(address(url))
        try:
            cases = [
                ("/tunnels/S-1", "GET", 404),
                ("/nothing", "GET", 404),
                ("/devices/extra", "GET", 404),
                ("/devices", "POST", 405),
                ("/devices", "DELETE", 405),
                ("/tunnels/S-1?wait=0", "GET", 400),
                ("/tunnels/S-1?wait=61", "GET", 400),
                ("/tunnels/S-1?wait=soon", "GET", 400),
            ]
            for path, method, status in cases:
                got, body = get(url + path, method)
                assert (got, sorted(body)) == (status, ["error"]), (path, method)
            asked = time.monotonic()
            assert get(url + "/tunnels/S-1?wait=0.5")[0] == 404
            assert 0.5 <= time.monotonic() - asked < 5
            for request in (b"NONSENSE\r\n\r\n", b"GET /a b c HTTP/1.1\r\n\r\n"):
                answer = raw_exchange(url, request)
                assert answer.split(b"\r\n")[0].split(b" ")[1] == b"400", answer
                assert json.loads(answer.partition(b"\r\n\r\n")[2])["error"]
            with concurrent.futures.ThreadPoolExecutor(100) as pool:
                answers = list(pool.map(lambda _: get(url + "/devices")[0], range(100)))
            assert answers == [200] * 100
        finally:
            silent.close()
        assert proc.poll() is None


# Bytes a moved payload may add on the packet path: IPv6 and TCP headers of every segment (at most
# 1/8 of a small MSS), the handshake, acknowledgements and the close.
def within_overhead(grown: int, moved: int) -> bool:
    return moved <= grown <= moved + moved // 8 + 8192


def metrics(url: str) -> dict:
    """{(sample name, udid): value} of /metrics, through the Prometheus parser."""
    with urllib.request.urlopen(url + "/metrics", timeout=HTTP_TIMEOUT) as reply:
        assert reply.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = reply.read().decode()
    return {(sample.name, sample.labels["udid"]): sample.value
            for family in text_string_to_metric_families(text) for sample in family.samples}


def test_metrics_follow_what_the_tunnels_moved(start_sim):
    failing = {"udid": "M-FAILING", "lockdown": {"start_service_error": "ServiceProhibited"}}
    sim = start_sim({"devices": [device("passive"), failing]})
    udid, echo_port = sim.device(0)["udid"], sim.device(0)["cdtunnel"]["services"]["echo"]
    with serving() as (_, url, _):
        info = get(f"{url}/tunnels/{udid}?wait=30")[1]
        assert wait_until(lambda: metrics(url).get(("quorvex_tunnel_restarts_total", "M-FAILING"), 0) >= 1, 10)
        before = metrics(url)
        for (name, value) in [("quorvex_tunnel_up", 1), ("quorvex_tunnel_generation", 1),
                              ("quorvex_tunnel_restarts_total", 0), ("quorvex_tunnel_connections_open", 0)]:
            assert before[(name, udid)] == value, name
        assert (before[("quorvex_tunnel_up", "M-FAILING")], before[("quorvex_tunnel_generation", "M-FAILING")]) == (0, 0)
        assert ("quorvex_tunnel_bytes_to_device_total", "M-FAILING") not in before  # no tunnel, no counters

        moved = 200_000
        assert echo_through(info, echo_port, b"m" * moved) == b"m" * moved
        assert wait_until(lambda: metrics(url)[("quorvex_tunnel_connections_open", udid)] == 0, 5)
        after = metrics(url)
        for direction in ("to", "from"):
            name = f"quorvex_tunnel_bytes_{direction}_device_total"  # the parser's name of a counter's sample
            grown = after[(name, udid)] - before[(name, udid)]
            assert within_overhead(grown, moved), (name, grown)
        total = "quorvex_tunnel_connections_total"
        assert after[(total, udid)] - before[(total, udid)] == 1


def test_a_second_process_reaches_a_tunnel_of_the_service(start_sim):
    sim = start_sim({"devices": [device("passive")]})
    udid, echo_port = sim.device(0)["udid"], sim.device(0)["cdtunnel"]["services"]["echo"]
    code = """
    import asyncio, json, os, time
    import quorvex
    udid, url, port = os.environ["UDID"], os.environ["SERVICE_URL"], int(os.environ["ECHO_PORT"])
    remote = quorvex.service_tunnel(udid, url=url, wait=30)

    async def echo(opening, payload):
        reader, writer = await opening
        writer.write(payload)
        got = await asyncio.wait_for(reader.readexactly(len(payload)), 10)
        writer.close()
        return got.decode()

    async def main():
        direct = await echo(remote.open_connection(port), b"direct")
        with remote.asyncio_proxy():
            patched = await echo(asyncio.open_connection(remote.server_address, port), b"patched")
        return [direct, patched]

    print(json.dumps({"echoed": asyncio.run(main()), "generation": remote.generation,
                      "alive": remote.is_alive(), "info": remote.connect_info()}), flush=True)
    deadline = time.monotonic() + 30
    while remote.is_alive() and time.monotonic() < deadline:
        time.sleep(0.1)
    print("alive" if remote.is_alive() else "gone", flush=True)
    """
    with serving() as (_, url, _):
        proc = spawn_python(code, {"UDID": udid, "SERVICE_URL": url, "ECHO_PORT": str(echo_port)})
        try:
            first = json.loads(launcher_read_line(proc, 60) or "null")
            assert first is not None, finish(proc, 1)
            assert first["echoed"] == ["direct", "patched"]
            assert (first["generation"], first["alive"]) == (1, True)
            listed = get(f"{url}/tunnels/{udid}")[1]
            assert first["info"] == {k: v for k, v in listed.items() if k not in ("udid", "mode", "started", "generation")}
            sim.replug(udid)
            assert launcher_read_line(proc, 40) == "gone"
        finally:
            err = finish(proc, 10)
        assert proc.returncode == 0, err

        other = udid + "-other"
        for wait, within in [(0, ""), (0.3, " within 0.3 s")]:  # a URL's last slash is not the path's
            with pytest.raises(quorvex.ServiceError,
                               match=re.escape(f"tunnel service at {url}: no tunnel up for {other}{within}") + "$"):
                quorvex.service_tunnel(other, url=url + "/", wait=wait)
    # The service is gone.
    with pytest.raises(quorvex.ServiceError, match="^" + re.escape(f"tunnel service at {url}: ") + ".*refused"):
        quorvex.service_tunnel(udid, url=url)
