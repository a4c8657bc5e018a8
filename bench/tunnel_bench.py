"""Side-by-side figures for quorvex against the simulated device, from Python as users drive it:
tunnel start time (both modes), bulk MB/s (echo both ways at once, and down) (userspace proxy vs kernel TUN vs the simulated
link alone), 1-byte echo round-trip time (median / p99), the aggregate throughput of 64
concurrent connections, and this process's resident memory (tunnel up and idle, 64 connections
open, after close). Every transfer checks its bytes. Needs root. Prints figures; never fails on a
number.

    python3 bench/tunnel_bench.py [--mb 200] [--rtt 2000]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import quorvex  # noqa: E402
from quorvex_sim.services import source_stream  # noqa: E402
from quorvex_sim.usbmux import encode_frame, HEADER  # noqa: E402

CHUNK = 1 << 20
CONNECTIONS = 64


class Sim:
    def __init__(self, config: dict):
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
        self.proc = subprocess.Popen([sys.executable, "-m", "quorvex_sim", "--config-json", json.dumps(config)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            raise SystemExit("simulator did not start (root needed)")
        self.info = json.loads(line[6:])
        os.environ["USBMUXD_SOCKET_ADDRESS"] = self.info["socket"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def connector(tunnel):
    """A function (port) -> connected socket, through the proxy or the kernel route."""
    if tunnel.userspace_port is None:
        return lambda port: socket.create_connection((tunnel.server_address, port))
    import ipaddress
    address = ipaddress.IPv6Address(tunnel.server_address).packed

    def connect(port):
        s = socket.create_connection(("127.0.0.1", tunnel.userspace_port))
        s.sendall(address + port.to_bytes(4, "little"))
        return s
    return connect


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
            sent = 0
            while sent < nbytes:
                piece = payload[: min(CHUNK, nbytes - sent)]
                s.sendall(piece)
                sent += len(piece)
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


def many(connect, echo_port, each):
    errors = []

    def one():
        try:
            echo_bulk(connect, echo_port, each)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(CONNECTIONS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    assert not errors, errors[0]
    return CONNECTIONS * each / 1e6 / elapsed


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


def link_alone(sim_info, nbytes):
    """usbmuxd Connect straight to the simulator's raw sink/source: no tunnel at all."""
    dev = sim_info["devices"][0]
    ports = dev["bench_link"]

    def open_port(port):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sim_info["socket"][len("unix://"):])
        swapped = ((port & 0xFF) << 8) | (port >> 8)
        s.sendall(encode_frame({"MessageType": "Connect", "DeviceID": dev["device_id"], "PortNumber": swapped}, 1))
        header = s.recv(HEADER.size, socket.MSG_WAITALL)
        length = HEADER.unpack(header)[0]
        s.recv(length - HEADER.size, socket.MSG_WAITALL)
        return s

    s = open_port(ports["sink_port"])
    payload = bytes(CHUNK)
    start = time.perf_counter()
    sent = 0
    while sent < nbytes:
        s.sendall(payload)
        sent += len(payload)
    s.shutdown(socket.SHUT_WR)
    assert int(read_all(s)) == sent
    up = sent / 1e6 / (time.perf_counter() - start)
    s = open_port(ports["source_port"])
    start = time.perf_counter()
    s.sendall(f"{nbytes}\n".encode())
    got = len(read_all(s))
    assert got == nbytes
    down = nbytes / 1e6 / (time.perf_counter() - start)
    return up, down


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=int, default=200, help="megabytes per bulk transfer")
    parser.add_argument("--rtt", type=int, default=2000, help="round trips for the echo RTT")
    args = parser.parse_args()
    nbytes = args.mb * 1_000_000

    sim = Sim({"devices": [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "passive"}}, "bench_link": {}}]})
    try:
        udid = sim.info["devices"][0]["udid"]
        ports = sim.info["devices"][0]["cdtunnel"]["services"]
        rows, memory = {}, {}
        for mode in ("userspace", "kernel"):
            starts = []
            for _ in range(3):
                t = time.perf_counter()
                tunnel = quorvex.start_tunnel(udid, mode)
                starts.append((time.perf_counter() - t) * 1000)
                tunnel.close()
                time.sleep(0.3)
            before = rss_mib()
            tunnel = quorvex.start_tunnel(udid, mode)
            connect = connector(tunnel)
            idle = rss_mib()
            socks = open_connections(connect, ports["echo"])
            with_open = rss_mib()
            for c in socks:
                c.close()
            up = nbytes / 1e6 / echo_bulk(connect, ports["echo"], nbytes)
            down = nbytes / 1e6 / download(connect, ports["source"], nbytes)
            median, p99 = rtt(connect, ports["echo"], args.rtt)
            aggregate = many(connect, ports["echo"], max(nbytes // CONNECTIONS, 1 << 20))
            rows[mode] = (statistics.median(starts), up, down, median, p99, aggregate)
            tunnel.close()
            time.sleep(0.5)
            memory[mode] = (idle - before, with_open - idle, rss_mib() - before)
        link_up, link_down = link_alone(sim.info, nbytes)
    finally:
        sim.close()

    print("echo: MB/s carried each way at once through the echo service; down: MB/s from the source service")
    print(f"{'':22}{'start ms':>10}{'echo MB/s':>10}{'down MB/s':>11}{'rtt med us':>12}{'rtt p99 us':>12}{'64 conn MB/s':>14}")
    for mode, (start, up, down, med, p99, agg) in rows.items():
        print(f"{mode + ' tunnel':22}{start:10.1f}{up:10.1f}{down:11.1f}{med:12.0f}{p99:12.0f}{agg:14.1f}")
    print(f"{'simulated link alone':22}{'':10}{link_up:10.1f}{link_down:11.1f}   (raw usbmuxd stream: up to a sink, down)")
    print(f"resident memory of this process, MiB: {'up, idle':>12}{'+64 open':>10}{'after close':>13}")
    for mode, (idle, conns, after) in memory.items():
        print(f"{mode + ' tunnel':38}{idle:+12.1f}{conns:+10.1f}{after:+13.1f}")
    print("(after close: against before start; includes what the allocator keeps for reuse after the transfers)")
    ku, kd = rows["kernel"][1:3]
    uu, ud = rows["userspace"][1:3]
    print(f"userspace/kernel: echo {uu / ku:.2f}, down {ud / kd:.2f}")


if __name__ == "__main__":
    main()
