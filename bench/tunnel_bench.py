"""Side-by-side figures for quorvex against the simulated device, from Python as users drive it,
for a plaintext and a TLS CoreDeviceProxy stream: upload and download MB/s through the userspace
proxy, the kernel TUN and the simulated link alone (host kernel TCP over a plain usbmuxd Connect,
no tunnel), in interleaved rounds (the median is printed); the same with a delay added to the
link in each direction (a relay in front of the usbmuxd socket, bench/delay_relay.py), where
windows decide; 1-byte echo round trip (median / p99); 64 concurrent connections against one;
tunnel start time; resident memory per idle tunnel; with `quorvex serve`, the time from a device's
attach to its tunnel up (median of 10) and the download throughput of three devices at once
against one alone. Every transfer checks its bytes. Needs root.
Prints figures and ratios; never fails on a number.

    python3 bench/tunnel_bench.py [--mb 100] [--rounds 3] [--rtt 2000] [--delay-ms 1]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import threading
import tempfile
import time
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import quorvex  # noqa: E402
from quorvex_sim import tunnel_client  # noqa: E402
from quorvex_sim.launcher import SimulatorNotReady, SimulatorProcess  # noqa: E402
from quorvex_sim.services import source_stream  # noqa: E402
from quorvex_sim.usbmux import connect_port  # noqa: E402

CHUNK = 1 << 20
CONNECTIONS = 64
MODES = ("link", "userspace", "kernel")
VARIANTS = {"plain": {}, "tls": {"service_ssl": True}}


def start_sim(config: dict) -> SimulatorProcess:
    """The simulator of this checkout (python/)."""
    try:
        return SimulatorProcess(config, python_path=str(ROOT / "python"))
    except SimulatorNotReady:
        raise SystemExit("simulator did not start (root needed)") from None


def connector(tunnel):
    """A function (port) -> connected socket, through the proxy or the kernel route."""
    return lambda port: tunnel_client.connect(tunnel.server_address, port, tunnel.userspace_port)


def pieces(block, nbytes):
    """`nbytes` of `block` repeated, one block (or the rest) at a time."""
    sent = 0
    while sent < nbytes:
        piece = block[: min(len(block), nbytes - sent)]
        yield piece
        sent += len(piece)


def read_all(s) -> bytes:
    parts = []
    while data := s.recv(CHUNK):
        parts.append(data)
    return b"".join(parts)


def echo_bulk(connect, echo_port, nbytes) -> float:
    """Sends nbytes to the echo service while reading them back and checking them. The local proxy
    has no half-close, so this, not a sink that answers after our end of stream, is the check that
    works the same in both modes."""
    payload = os.urandom(CHUNK)
    s = connect(echo_port)
    errors = []

    def send():
        try:
            for piece in pieces(payload, nbytes):
                s.sendall(piece)
        except OSError as e:
            errors.append(e)

    start = time.perf_counter()
    sender = threading.Thread(target=send)
    sender.start()
    received = 0
    while received < nbytes:
        data = s.recv(CHUNK)
        assert data, "echo ended early"
        offset = received % CHUNK
        first = min(len(data), CHUNK - offset)
        assert data[:first] == payload[offset:offset + first]
        rest = data[first:]
        while rest:  # wrapped past the end of the payload block
            assert rest[:CHUNK] == payload[: len(rest[:CHUNK])]
            rest = rest[CHUNK:]
        received += len(data)
    elapsed = time.perf_counter() - start
    sender.join()
    s.close()
    assert not errors and received == nbytes
    return elapsed


def download(connect, source_port, nbytes, seed=7) -> float:
    s = connect(source_port)
    start = time.perf_counter()
    s.sendall(f"{nbytes} {seed}\n".encode())
    expected = source_stream(seed, nbytes)
    block = next(expected, None)  # the next block still to be matched
    pending = b""
    received = 0
    # Read exactly nbytes: the proxy passes the device's FIN on only once the connection is gone.
    while received < nbytes and (data := s.recv(min(CHUNK, nbytes - received))):
        received += len(data)
        pending += data
        while block is not None and len(pending) >= len(block):
            assert pending[: len(block)] == block, "source bytes differ"
            pending = pending[len(block):]
            block = next(expected, None)
    elapsed = time.perf_counter() - start
    s.close()
    assert received == nbytes and not pending and block is None
    return elapsed


def rtt(connect, echo_port, rounds):
    s = connect(echo_port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        s.sendall(b"x")
        assert s.recv(1) == b"x"
        times.append((time.perf_counter() - t) * 1e6)
    s.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


async def echo_checked(connect, echo_port, nbytes, payload) -> None:
    """One echo connection driven by asyncio: sends nbytes of `payload` repeated while reading
    them back and checking them."""
    sock = await asyncio.to_thread(connect, echo_port)
    sock.setblocking(False)
    reader, writer = await asyncio.open_connection(sock=sock, limit=CHUNK)

    async def send():
        for piece in pieces(payload, nbytes):
            writer.write(piece)
            await writer.drain()

    sender = asyncio.create_task(send())
    received = 0
    while received < nbytes:
        data = memoryview(await reader.read(CHUNK))
        assert data, "echo ended early"
        offset = received % len(payload)
        received += len(data)
        while data:  # the payload block repeats
            take = min(len(data), len(payload) - offset)
            assert data[:take] == payload[offset:offset + take], "echo bytes differ"
            data, offset = data[take:], 0
    await sender
    writer.close()


def echo_together(connect, echo_port, connections, each) -> float:
    """MB/s of `connections` echo connections at once, each moving `each` bytes both ways, from
    one asyncio loop as users drive the tunnel: one thread, so 64 connections are not slowed by
    64 threads contending for the interpreter lock, and one connection is measured the same way."""
    payload = os.urandom(CHUNK)

    async def run():
        await asyncio.gather(*(echo_checked(connect, echo_port, each, payload) for _ in range(connections)))

    start = time.perf_counter()
    asyncio.run(run())
    return connections * each / 1e6 / (time.perf_counter() - start)


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def open_connections(connect, echo_port):
    """CONNECTIONS echo connections, each past one round trip; the caller closes them."""
    socks = [connect(echo_port) for _ in range(CONNECTIONS)]
    for s in socks:
        s.sendall(b"x")
    for s in socks:
        assert s.recv(1) == b"x"
    return socks


def link_up(socket_path, device, nbytes) -> float:
    s = connect_port(socket_path, device["device_id"], device["bench_link"]["sink_port"])
    start = time.perf_counter()
    for piece in pieces(bytes(CHUNK), nbytes):
        s.sendall(piece)
    s.shutdown(socket.SHUT_WR)
    assert int(read_all(s)) == nbytes
    s.close()
    return time.perf_counter() - start


def link_down(socket_path, device, nbytes) -> float:
    s = connect_port(socket_path, device["device_id"], device["bench_link"]["source_port"])
    start = time.perf_counter()
    s.sendall(f"{nbytes}\n".encode())
    got = 0
    while data := s.recv(CHUNK):
        got += len(data)
    assert got == nbytes
    s.close()
    return time.perf_counter() - start


def upload(connect, sink_port, echo_port, nbytes):
    """Bytes to the sink service, checked by its count and CRC answer after our half-close.
    Returns (seconds, True); where the path cannot half-close (no answer comes), the echo
    service's time for the same bytes both ways, (seconds, False)."""
    payload = os.urandom(CHUNK)
    s = connect(sink_port)
    start = time.perf_counter()
    crc = 0
    for piece in pieces(payload, nbytes):
        s.sendall(piece)
        crc = zlib.crc32(piece, crc)
    s.shutdown(socket.SHUT_WR)
    answer = read_all(s)
    elapsed = time.perf_counter() - start
    s.close()
    if not answer:
        return echo_bulk(connect, echo_port, nbytes), False
    count, got_crc = answer.decode().split()
    assert int(count) == nbytes and int(got_crc, 16) == crc, "sink saw other bytes"
    return elapsed, True


class DelayRelay:
    def __init__(self, upstream: str, delay_ms: float):
        self.dir = tempfile.mkdtemp(prefix="quorvex-bench-")
        self.path = os.path.join(self.dir, "usbmuxd.sock")
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "bench" / "delay_relay.py"), self.path, upstream,
                                      str(delay_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().startswith("READY")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        os.rmdir(self.dir)


def transfer_round(socket_path, device, mode, nbytes, results):
    """One upload and one download in `mode`; appends MB/s to results[(mode, 'up'|'down')]."""
    os.environ["USBMUXD_SOCKET_ADDRESS"] = "unix://" + socket_path
    ports = device["cdtunnel"]["services"]
    if mode == "link":
        results.setdefault((mode, "up"), []).append(nbytes / 1e6 / link_up(socket_path, device, nbytes))
        results.setdefault((mode, "down"), []).append(nbytes / 1e6 / link_down(socket_path, device, nbytes))
        return
    t = time.perf_counter()
    tunnel = quorvex.start_tunnel(device["udid"], mode)
    results.setdefault((mode, "start"), []).append((time.perf_counter() - t) * 1000)
    try:
        connect = connector(tunnel)
        seconds, sink_checked = upload(connect, ports["sink"], ports["echo"], nbytes)
        results.setdefault((mode, "up"), []).append(nbytes / 1e6 / seconds)
        if not sink_checked:
            results[(mode, "up*")] = True
        results.setdefault((mode, "down"), []).append(nbytes / 1e6 / download(connect, ports["source"], nbytes))
    finally:
        tunnel.close()


IDLE_TUNNELS = 8
IDLE_CHILD = """
import sys, time, quorvex
from tunnel_bench import rss_mib
udid, mode, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
quorvex.list_devices()  # the runtime's threads exist before the first reading
before = rss_mib()
tunnels = [quorvex.start_tunnel(udid, mode) for _ in range(count)]
time.sleep(1.0)
print((rss_mib() - before) / count)
for t in tunnels:
    t.close()
"""


def idle_tunnel_mib(device, mode) -> float:
    """Resident memory per idle tunnel: several opened in a fresh process, whose heap has no room
    left over from earlier transfers to hide them in."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "bench"), str(ROOT / "python")]))
    done = subprocess.run([sys.executable, "-c", IDLE_CHILD, device["udid"], mode, str(IDLE_TUNNELS)],
                          capture_output=True, text=True, timeout=120, env=env)
    if done.returncode != 0:
        print(f"idle memory ({mode}) failed: {done.stderr.strip()}", file=sys.stderr)
        return float("nan")
    return float(done.stdout.split()[-1])


def one_off(sim_socket, device, mode, nbytes, rounds_rtt):
    """Round trip, 64 connections against one, memory of an idle tunnel."""
    os.environ["USBMUXD_SOCKET_ADDRESS"] = "unix://" + sim_socket
    ports = device["cdtunnel"]["services"]
    idle = idle_tunnel_mib(device, mode)
    tunnel = quorvex.start_tunnel(device["udid"], mode)
    try:
        connect = connector(tunnel)
        median, p99 = rtt(connect, ports["echo"], rounds_rtt)
        single = echo_together(connect, ports["echo"], 1, nbytes)
        # The proxy admits 64 connections at once; a place comes back once the device has closed
        # its side of the connection that held it, a moment after the client's close.
        time.sleep(0.5)
        aggregate = echo_together(connect, ports["echo"], CONNECTIONS, max(nbytes // CONNECTIONS, 1 << 20))
    finally:
        tunnel.close()
        time.sleep(0.3)
    return {"rtt": median, "p99": p99, "one": single, "many": aggregate, "idle_mib": idle}


SERVICE_DEVICES = 3
ATTACH_ROUNDS = 10
SERVICE_WAIT = 30


def service_figures(nbytes):
    """(median seconds from attach to tunnel up, MB/s of one device alone, MB/s of three at once),
    through the tunnels of a `quorvex serve` of its own."""
    device = {"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "passive"}}, "attached": False}
    sim = start_sim({"devices": [dict(device) for _ in range(SERVICE_DEVICES)]})
    env = dict(os.environ, USBMUXD_SOCKET_ADDRESS=sim.endpoint,
               PYTHONPATH=os.pathsep.join([str(ROOT / "python"), os.environ.get("PYTHONPATH", "")]))
    serve = subprocess.Popen([sys.executable, "-m", "quorvex_cli", "serve", "--port", "0", "--json"],
                             stdout=subprocess.PIPE, env=env)
    try:
        url = json.loads(serve.stdout.readline())["url"]
        udids = [sim.device(i)["udid"] for i in range(SERVICE_DEVICES)]
        up_after = []
        for _ in range(ATTACH_ROUNDS):
            attached = time.perf_counter()
            sim.attach(udids[0])
            quorvex.service_tunnel(udids[0], url=url, wait=SERVICE_WAIT)
            up_after.append(time.perf_counter() - attached)
            sim.detach(udids[0])
        for udid in udids:
            sim.attach(udid)
        remotes = [quorvex.service_tunnel(u, url=url, wait=SERVICE_WAIT) for u in udids]
        sources = [sim.device(i)["cdtunnel"]["services"]["source"] for i in range(SERVICE_DEVICES)]
        alone = nbytes / 1e6 / download(connector(remotes[0]), sources[0], nbytes)
        elapsed = []

        def one(i):
            elapsed.append(download(connector(remotes[i]), sources[i], nbytes))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(SERVICE_DEVICES)]
        started = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        together = SERVICE_DEVICES * nbytes / 1e6 / (time.perf_counter() - started)
        assert len(elapsed) == SERVICE_DEVICES, "a download failed"
        return statistics.median(up_after), alone, together
    finally:
        serve.terminate()
        serve.wait(SERVICE_WAIT)
        sim.stop()


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=int, default=100, help="megabytes per transfer")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of every transfer")
    parser.add_argument("--rtt", type=int, default=2000, help="round trips for the echo round trip")
    parser.add_argument("--delay-ms", type=float, default=1.0, help="delay added to the link each way")
    args = parser.parse_args()
    nbytes = args.mb * 1_000_000

    device = {"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "passive"}}, "bench_link": {}}
    devices = []
    for name, lockdown in VARIANTS.items():
        devices.append(json.loads(json.dumps(device)))
        devices[-1]["lockdown"] = dict(lockdown)
    sim = start_sim({"devices": devices})
    os.environ["USBMUXD_SOCKET_ADDRESS"] = sim.endpoint
    relay = None
    sim_socket = sim.endpoint[len("unix://"):]
    # (variant, delayed) -> {(mode, what): [figures]}
    transfers = {}
    singles = {}
    try:
        relay = DelayRelay(sim_socket, args.delay_ms)
        for _ in range(args.rounds):
            for delayed, path in ((False, sim_socket), (True, relay.path)):
                for index, variant in enumerate(VARIANTS):
                    for mode in MODES:
                        results = transfers.setdefault((variant, delayed), {})
                        try:
                            transfer_round(path, sim.device(index), mode, nbytes, results)
                        except (OSError, AssertionError) as e:
                            # Reported and counted; the round's other figures stand.
                            print(f"{variant} {'delayed ' if delayed else ''}{mode}: transfer failed: {e!r}",
                                  file=sys.stderr)
                            results[(mode, "failed")] = results.get((mode, "failed"), 0) + 1
        for index, variant in enumerate(VARIANTS):
            for mode in ("userspace", "kernel"):
                singles[(variant, mode)] = one_off(sim_socket, sim.device(index), mode, nbytes, args.rtt)
    finally:
        if relay:
            relay.close()
        sim.stop()

    print(f"MB/s, median of {args.rounds} interleaved rounds of {args.mb} MB; link = host kernel TCP over a plain "
          "usbmuxd Connect (no tunnel, no TLS)")
    print(f"{'':28}{'up':>9}{'down':>9}{'start ms':>10}")
    for (variant, delayed), r in transfers.items():
        label = f"{variant}{f' +{args.delay_ms:g} ms each way' if delayed else ''}"
        for mode in MODES:
            mark = "*" if r.get((mode, "up*")) else " "
            failed = f"   ({r[(mode, 'failed')]} failed)" if r.get((mode, "failed")) else ""
            start = f"{median(r.get((mode, 'start'), [])):10.1f}" if mode != "link" else ""
            print(f"{label + ' ' + mode:28}{median(r.get((mode, 'up'), [])):8.1f}{mark}{median(r.get((mode, 'down'), [])):9.1f}{start}{failed}")
    if any(r.get((m, "up*")) for r in transfers.values() for m in MODES):
        print("* no half-close on that path: upload figure is the echo service (the same bytes both ways at once)")
    print()
    print(f"{'':28}{'rtt p50 us':>11}{'rtt p99 us':>11}{'1 conn MB/s':>12}{'64 conn MB/s':>13}{'idle MiB':>10}"
          "   (echo both ways at once, from one asyncio loop)")
    for (variant, mode), f in singles.items():
        print(f"{variant + ' ' + mode:28}{f['rtt']:11.0f}{f['p99']:11.0f}{f['one']:12.1f}{f['many']:13.1f}"
              f"{f['idle_mib']:10.2f}")
    up_after, alone, together = service_figures(nbytes)
    print()
    print(f"quorvex serve: attach to tunnel up {up_after * 1000:.0f} ms (median of {ATTACH_ROUNDS})")
    print(f"quorvex serve: download of {SERVICE_DEVICES} devices at once {together:.1f} MB/s, one alone {alone:.1f} MB/s "
          f"({together / alone:.2f}x)")
    print()
    print("ratios (goal):")
    for (variant, delayed), r in transfers.items():
        label = f"{variant}{' delayed' if delayed else ''}"
        for what in ("up", "down"):
            u, k, link = (median(r.get((m, what), [])) for m in ("userspace", "kernel", "link"))
            print(f"  {label:14} {what:5} userspace/kernel {u / k:5.2f} (>= 0.9)   kernel/link {k / link:5.2f} (>= 0.9)")
    for variant in VARIANTS:
        u, k = singles[(variant, "userspace")], singles[(variant, "kernel")]
        print(f"  {variant:14} echo p50 userspace/kernel {u['rtt'] / k['rtt']:5.2f} (<= 1.5)   "
              f"64 conn/1 conn userspace {u['many'] / u['one']:5.2f}, kernel {k['many'] / k['one']:5.2f} (>= 0.9)")


if __name__ == "__main__":
    main()
