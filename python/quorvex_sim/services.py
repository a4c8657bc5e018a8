"""Data services of a simulated device, run inside its network namespace for data tests and
benchmarks:

    echo    TCP: sends back every byte it receives; shuts its side down at the client's EOF.
    sink    TCP: reads until the client shuts its write side down, then answers one line
            "<byte count> <crc32 as 8 hex digits>\\n" and closes.
    source  TCP: reads one line "<count> <seed>\\n", sends `count` bytes of the source stream for
            `seed` (see source_stream) and closes.
    tls_echo  TCP: the echo service inside TLS; its certificate names the service address and is
            issued by a root made for this run, whose PEM is published as "tls_echo_root".
    reset   TCP: at the client's first byte sends RESET_PAYLOAD, then resets the connection (an
            abortive close).
    stall   TCP: accepts and never reads (a hung service); closes once the client is gone.
    udp     UDP: counts the bytes it receives; "COUNT" is answered with that count (decimal);
            "FLOOD <bytes> <size>" makes it send <bytes> bytes back in datagrams of <size> bytes,
            as fast as the path takes them (for measuring the packet pump alone): at most
            FLOOD_WINDOW bytes beyond what the receiver acknowledged with "ACK <bytes>", because
            a TUN interface drops what its queue cannot hold instead of slowing the sender down.

python -m quorvex_sim.services --host H [--echo P] [--sink P] [--source P] [--reset P] [--stall P]
[--udp P] [--tls_echo P] prints
"READY {json of the bound ports}" and serves until standard input closes or it is terminated.
"""

from __future__ import annotations

import argparse
import asyncio
import errno
import json
import os
import socket
import ssl
import struct
import tempfile
import threading
import time
import zlib
from functools import lru_cache
from typing import Any, Dict, Iterator, List, Optional, Tuple

from .child import quiet_at_shutdown, wait_until_stopped
from .pairing import make_identity

READ_CHUNK = 1 << 20
STREAM_LIMIT = 1 << 20
SOURCE_BLOCK = 1 << 16
MAX_SOURCE_BYTES = 1 << 40
MAX_DATAGRAM = 65507
UDP_BUFFER = 4 << 20
FLOOD_TIME_LIMIT = 60.0
FLOOD_WINDOW = 4 << 20
RESET_PAYLOAD = b"partial reply, then a reset"
STALL_POLL = 0.5  # how often a stalled connection checks whether its client is gone
_MASK64 = (1 << 64) - 1
TCP_ESTABLISHED = 1  # tcpi_state, the first byte of TCP_INFO


@lru_cache(maxsize=8)
def source_base(seed: int) -> bytes:
    """64 KiB of splitmix64 output for `seed`, little-endian words."""
    state = seed & _MASK64
    words = []
    for _ in range(SOURCE_BLOCK // 8):
        state = (state + 0x9E3779B97F4A7C15) & _MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
        words.append(z ^ (z >> 31))
    return b"".join(w.to_bytes(8, "little") for w in words)


def source_stream(seed: int, count: int) -> Iterator[bytes]:
    """The source stream: 64 KiB blocks; block k is the base block of `seed` with its first eight
    bytes replaced by k (little-endian), so that lost, repeated or reordered blocks show."""
    base = source_base(seed)
    k = 0
    while count > 0:
        block = k.to_bytes(8, "little") + base[8:]
        yield block[:count]
        count -= len(block)
        k += 1


async def echo(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while data := await reader.read(READ_CHUNK):
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():  # not inside TLS (tls_echo): there the close says it
            writer.write_eof()
            await writer.drain()
    except OSError:  # the client went first (a reset shows as ENOTCONN at write_eof)
        pass
    finally:
        writer.close()


async def sink(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    count, crc = 0, 0
    try:
        while data := await reader.read(READ_CHUNK):
            count += len(data)
            crc = zlib.crc32(data, crc)
        writer.write(f"{count} {crc:08x}\n".encode())
        await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def source(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        fields = (await reader.readline()).split()
        if len(fields) != 2:
            return
        count, seed = int(fields[0]), int(fields[1])
        if not 0 <= count <= MAX_SOURCE_BYTES:
            return
        for block in source_stream(seed, count):
            writer.write(block)
            await writer.drain()
    except (ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def reset(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    sock = writer.get_extra_info("socket")
    try:
        # Waiting for the client first keeps the reset from racing its connect.
        if not await reader.read(1):
            return
        writer.write(RESET_PAYLOAD)
        await writer.drain()
        # Linger 0: close sends a reset instead of a FIN.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except ConnectionError:
        pass
    finally:
        writer.transport.abort()


async def stall(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """Reads nothing; the transport is paused so that the kernel's window closes."""
    writer.transport.pause_reading()
    sock = writer.get_extra_info("socket")
    try:
        while True:
            await asyncio.sleep(STALL_POLL)
            # The client's end (FIN or reset) shows as a zero-length or failed peek only once
            # its bytes ahead were read, so ask the kernel for the connection state instead.
            info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)
            if info[0] not in (TCP_ESTABLISHED,):
                break
    except OSError:
        pass
    finally:
        writer.transport.abort()


SERVICE_NAMES = ("echo", "sink", "source", "reset", "stall", "udp")


class Datagrams(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.count = 0
        self.acked = 0
        self.transport: Optional[asyncio.DatagramTransport] = None

    def connection_made(self, transport) -> None:
        self.transport = transport
        sock = transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, UDP_BUFFER)

    def datagram_received(self, data: bytes, addr) -> None:
        if data == b"COUNT":
            self.transport.sendto(str(self.count).encode(), addr)
        elif data.startswith(b"FLOOD "):
            try:
                total, size = (int(x) for x in data.split()[1:3])
            except ValueError:
                return
            local = self.transport.get_extra_info("sockname")
            self.acked = 0
            threading.Thread(target=flood, args=(self, local[0], addr, total, size), daemon=True).start()
        elif data.startswith(b"ACK "):
            try:
                self.acked = max(self.acked, int(data[4:]))
            except ValueError:
                pass
        else:
            self.count += len(data)


def flood(credit: Datagrams, host: str, addr, total: int, size: int) -> None:
    size = max(1, min(size, MAX_DATAGRAM))
    payload = b"\xa5" * size
    deadline = time.monotonic() + FLOOD_TIME_LIMIT
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        s.connect(addr[:2])
        sent = 0
        while sent < total and time.monotonic() < deadline:
            if sent - credit.acked >= FLOOD_WINDOW:
                time.sleep(0.0002)
                continue
            try:
                sent += s.send(payload[: min(size, total - sent)])
            except OSError as e:
                if e.errno != errno.ENOBUFS:
                    return
                time.sleep(0.0005)  # the interface queue is full


async def serve(host: str, ports: Dict[str, Optional[int]]) -> Dict[str, int]:
    bound: Dict[str, int] = {}
    servers: List[asyncio.AbstractServer] = []
    handlers = {"echo": echo, "sink": sink, "source": source, "reset": reset, "stall": stall}
    for name, handler in handlers.items():
        if ports.get(name) is None:
            continue
        server = await asyncio.start_server(quiet_at_shutdown(handler), host, ports[name], limit=STREAM_LIMIT)
        servers.append(server)
        bound[name] = server.sockets[0].getsockname()[1]
    if ports.get("udp") is not None:
        loop = asyncio.get_running_loop()
        transport, _ = await loop.create_datagram_endpoint(Datagrams, local_addr=(host, ports["udp"]))
        bound["udp"] = transport.get_extra_info("sockname")[1]
    return bound


def tls_echo_context(host: str) -> Tuple[ssl.SSLContext, str]:
    """A server context for `host` and the PEM of the root that issued its certificate."""
    root = make_identity("quorvex_sim service root", "ec", ca=True)
    leaf = make_identity("quorvex_sim tls_echo", "ec", issuer=root, addresses=[host])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.TemporaryDirectory(prefix="quorvex-sim-tls-echo-") as tmp:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        with open(cert, "wb") as f:
            f.write(leaf.cert_pem())
        with open(key, "wb") as f:
            f.write(leaf.key_pem())
        context.load_cert_chain(cert, key)
    return context, root.cert_pem().decode("ascii")


async def serve_tls_echo(host: str, port: int) -> Dict[str, Any]:
    context, root_pem = tls_echo_context(host)
    server = await asyncio.start_server(quiet_at_shutdown(echo), host, port, ssl=context, limit=STREAM_LIMIT)
    return {"tls_echo": server.sockets[0].getsockname()[1], "tls_echo_root": root_pem}


async def _main(args: argparse.Namespace) -> None:
    ports = {name: getattr(args, name) for name in SERVICE_NAMES}
    bound: Dict[str, Any] = dict(await serve(args.host, ports))
    if args.tls_echo is not None:
        bound.update(await serve_tls_echo(args.host, args.tls_echo))
    print("READY " + json.dumps(bound), flush=True)
    await wait_until_stopped()


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m quorvex_sim.services", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True)
    for name in SERVICE_NAMES:
        parser.add_argument(f"--{name}", type=int, help=f"{name} port (0: any); absent: not served")
    parser.add_argument("--tls_echo", type=int, help="tls_echo port (0: any); absent: not served")
    asyncio.run(_main(parser.parse_args(argv)))


if __name__ == "__main__":
    main()
