"""The simulated device's Remote Service Discovery endpoint: RemoteXPC over HTTP/2.

The HTTP/2 side is the ``h2`` package playing the server; XPC messages are built by the
simulator's own codec (``quorvex_sim.xpc``). Frames that a well-behaved HTTP/2 server would never
send (server data on a stream the client did not open, oversized or invalid frames) are written
raw with ``hyperframe``, after everything ``h2`` has queued.

Behaviours:

    queued     the handshake on stream 1 once the whole bootstrap has arrived (both stream-1
               messages and the stream-3 message); nothing in between
    legacy     answers every bootstrap message (stream 1, stream 1, stream 3), then the handshake
    passive    the handshake on stream 1 right after SETTINGS, unprompted
    legacy_only   the first connection is silent (the queued bootstrap gets no handshake); later
               ones are legacy: the host's second way of reaching RSD is the one that works
    passive_only  the first connection is silent; on later ones the two stream-1 bootstrap
               messages are answered, the stream-3 one never is, and the handshake comes on
               stream 1 instead: the legacy bootstrap times out and only the passive read that
               follows finds the handshake (the host's third way)
    silent     HTTP/2 SETTINGS, then nothing
    unresponsive  accepts the TCP connection and never says anything
    closed     accepts the TCP connection and closes it at once
    noisy      passive, preceded by PINGs, WINDOW_UPDATEs, an extra SETTINGS, a GOAWAY with code 0,
               two RemoteXPC file streams and a non-handshake message; the handshake is large and
               spans many DATA frames
    oversized_frame   a frame header announcing 16385 payload bytes
    endless    floods an unknown stream with DATA (bounded at 64 MiB)
    endless_messages  non-handshake XPC messages on stream 1, one after another (bounded)
    too_deep   handshake-sized messages nested 65 levels deep
    too_many   messages holding an array that claims 65537 elements
    huge_body  a message header declaring a 9000000-byte body
    huge_message  passive, preceded by a legal message with the file-transfer flag whose body
               is just under 64 MiB of Nulls in arrays: costly to decode, refused by its decoded size
    bad_settings      a first SETTINGS with INITIAL_WINDOW_SIZE 2^31
    goaway_error      GOAWAY with error code 2 after SETTINGS

Run ``python -m quorvex_sim.rsd --host H --port P --behaviour B`` to serve one endpoint; it prints
``READY <port>`` once listening and serves until stdin closes or it is terminated.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import struct
import uuid
from typing import Dict, List, Optional

import h2.config
import h2.connection
import h2.events
import h2.exceptions
from hyperframe.frame import DataFrame, GoAwayFrame, HeadersFrame, SettingsFrame, WindowUpdateFrame

from . import xpc
from .child import quiet_at_shutdown, wait_until_stopped

BEHAVIOURS = (
    "queued", "legacy", "passive", "legacy_only", "passive_only", "silent", "unresponsive", "closed", "noisy", "oversized_frame", "endless",
    "endless_messages", "too_deep", "too_many", "huge_body", "huge_message", "bad_settings", "goaway_error",
)

DEFAULT_UDID = "00008030-001A2B3C4D5E6F70"
DEFAULT_SERVICES: Dict[str, dict] = {
    "com.apple.mobile.heartbeat.shim.remote": {"port": 58790, "features": []},
    "com.apple.instruments.dtservicehub": {"port": 58791, "features": ["com.apple.dt.profile"]},
    "com.apple.coredevice.appservice": {
        "port": 58792,
        "features": ["com.apple.coredevice.feature.launchapplication", "com.apple.coredevice.feature.listprocesses"],
    },
}

MAX_FRAME = 16384
FLOOD_LIMIT = 64 * 1024 * 1024
ENDLESS_MESSAGES = 1000
HOSTILE_REPEATS = 6  # the client examines at most six messages
NULLS_PER_ARRAY = 65536  # the most elements one collection may hold
HUGE_MESSAGE_ARRAYS = 255  # 255 arrays of 65536 Nulls: a body just under 64 MiB


def handshake_body(udid: str, services: Dict[str, dict], padding: int = 0) -> dict:
    entries = {}
    for name, spec in services.items():
        port = spec["port"]
        entries[name] = {
            "Entitlement": "com.apple.mobile.lockdown.remote.trusted",
            "Port": port if spec.get("port_as") == "uint64" else str(port),
            "Properties": {"Features": list(spec.get("features", [])), "UsesRemoteXPC": True},
        }
    properties = {"UniqueDeviceID": udid, "ProductType": "iPhone14,2", "OSVersion": "17.4"}
    if padding:
        properties["Padding"] = bytes(range(256)) * (padding // 256) + bytes(padding % 256)
    return {
        "MessageType": "Handshake",
        "MessagingProtocolVersion": 7,
        "Properties": properties,
        "Services": entries,
        "UUID": uuid.UUID(int=0x1234),
    }


def raw_frame(frame) -> bytes:
    return frame.serialize()


def raw_data_frames(stream_id: int, data: bytes, end_stream: bool = False) -> bytes:
    out = bytearray()
    for at in range(0, max(len(data), 1), MAX_FRAME):
        chunk = data[at:at + MAX_FRAME]
        last = at + MAX_FRAME >= len(data)
        out += raw_frame(DataFrame(stream_id, data=chunk, flags=["END_STREAM"] if end_stream and last else []))
    return bytes(out)


def raw_frame_header(length: int, frame_type: int, flags: int, stream_id: int) -> bytes:
    return struct.pack(">I", length)[1:] + bytes([frame_type, flags]) + struct.pack(">I", stream_id)


def nested_arrays(depth: int) -> bytes:
    inner = struct.pack("<I", xpc.TAG_NULL)
    for _ in range(depth):
        inner = struct.pack("<III", xpc.TAG_ARRAY, 4 + len(inner), 1) + inner
    return inner


class RsdConnection:
    """One client connection, driven by the chosen behaviour."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, behaviour: str,
                 services: Dict[str, dict], udid: str, connection_index: int = 0):
        self.reader = reader
        self.writer = writer
        if behaviour in ("legacy_only", "passive_only"):
            behaviour = "silent" if connection_index == 0 else behaviour
        self.behaviour = behaviour
        self.services = services
        self.udid = udid
        config = h2.config.H2Configuration(
            client_side=False, validate_inbound_headers=False, validate_outbound_headers=False,
            normalize_inbound_headers=False, normalize_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.inbound: Dict[int, bytearray] = {}
        self.bootstrap_seen: List[tuple] = []
        self.headers_sent: set = set()
        self.window_changed = asyncio.Event()
        self.raw_script = getattr(self, "script_" + behaviour, None)
        self.h2_dropped = False

    async def run(self) -> None:
        try:
            if self.behaviour == "closed":
                return
            if self.behaviour == "unresponsive":
                await self.drain_until_eof()
                return
            if self.behaviour == "bad_settings":
                self.writer.write(raw_frame_header(6, 4, 0, 0) + struct.pack(">HI", 4, 2 ** 31))
                await self.writer.drain()
                await self.drain_until_eof()
                return
            self.conn.initiate_connection()
            await self.flush()
            reading = asyncio.ensure_future(self.read_loop())
            try:
                if self.raw_script is not None:
                    await self.raw_script()
                await reading
            finally:
                reading.cancel()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.writer.close()

    async def drain_until_eof(self) -> None:
        while await self.reader.read(65536):
            pass

    async def flush(self) -> None:
        data = self.conn.data_to_send()
        if data and not self.h2_dropped:
            self.writer.write(data)
        await self.writer.drain()

    async def write_raw(self, data: bytes) -> None:
        await self.flush()
        self.writer.write(data)
        await self.writer.drain()

    async def read_loop(self) -> None:
        while True:
            data = await self.reader.read(65536)
            if not data:
                return
            try:
                events = self.conn.receive_data(data)
            except h2.exceptions.ProtocolError:
                # Raw behaviours write frames h2 never saw (streams it does not know); the client's
                # answers to them are not h2's business, so it drops out instead of sending GOAWAY.
                if self.raw_script is None:
                    raise
                self.h2_dropped = True
                self.conn.data_to_send()
                await self.drain_until_eof()
                return
            for event in events:
                await self.on_event(event)
            await self.flush()

    async def on_event(self, event) -> None:
        if isinstance(event, h2.events.DataReceived):
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            buf = self.inbound.setdefault(event.stream_id, bytearray())
            buf += event.data
            await self.take_messages(event.stream_id, buf)
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window_changed.set()

    async def take_messages(self, stream_id: int, buf: bytearray) -> None:
        while len(buf) >= xpc.WRAPPER_LEN:
            flags, body_len, _ = xpc.parse_wrapper(bytes(buf[:xpc.WRAPPER_LEN]))
            if len(buf) < xpc.WRAPPER_LEN + body_len:
                return
            message = xpc.decode_message(bytes(buf[:xpc.WRAPPER_LEN + body_len]))
            del buf[:xpc.WRAPPER_LEN + body_len]
            await self.on_message(stream_id, message)

    async def on_message(self, stream_id: int, message: xpc.Message) -> None:
        self.bootstrap_seen.append((stream_id, message.flags))
        answers = self.behaviour in ("legacy", "legacy_only") or (self.behaviour == "passive_only" and stream_id == 1)
        if answers:
            reply = xpc.encode_message(message.flags, {}) if message.has_body else xpc.encode_message(message.flags)
            await self.send(stream_id, reply)
        if stream_id == 3 and self.behaviour in ("queued", "legacy", "legacy_only", "passive_only"):
            await self.send(1, xpc.encode_message(xpc.FLAG_ALWAYS, handshake_body(self.udid, self.services)))

    async def send(self, stream_id: int, data: bytes) -> None:
        """DATA on a stream the client opened, within its windows."""
        if stream_id not in self.headers_sent:
            self.conn.send_headers(stream_id, [(b":status", b"200")])
            self.headers_sent.add(stream_id)
        view = memoryview(data)
        while view:
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.window_changed.clear()
                await self.flush()
                await self.window_changed.wait()
                continue
            chunk, view = view[:window], view[window:]
            self.conn.send_data(stream_id, bytes(chunk))
        await self.flush()

    # Behaviours that act without waiting for the client.

    async def script_passive(self) -> None:
        body = xpc.encode_message(xpc.FLAG_ALWAYS, handshake_body(self.udid, self.services))
        await self.write_raw(raw_frame(HeadersFrame(1, flags=["END_HEADERS"])) + raw_data_frames(1, body))

    async def script_noisy(self) -> None:
        preamble = xpc.wrap(xpc.FLAGS_FILE_STREAM_PREAMBLE, message_id=7)
        noise = b"".join([
            raw_frame_header(8, 6, 0, 0) + b"pingping",
            raw_frame(WindowUpdateFrame(0, window_increment=1000)),
            raw_frame(SettingsFrame(0, settings={9: 1})),
            raw_frame(HeadersFrame(2, flags=["END_HEADERS"])),
            raw_data_frames(2, preamble + b"file contents", end_stream=True),
            raw_data_frames(4, preamble),
            raw_frame(HeadersFrame(1, flags=["END_HEADERS"])),
            raw_data_frames(1, xpc.encode_message(xpc.FLAG_ALWAYS, {"MessageType": "Heartbeat"})),
            raw_frame_header(8, 6, 0, 0) + b"pingpong",
            raw_frame(GoAwayFrame(0, last_stream_id=2 ** 31 - 1, error_code=0)),
            raw_frame(WindowUpdateFrame(4, window_increment=5)),
        ])
        body = xpc.encode_message(xpc.FLAG_ALWAYS, handshake_body(self.udid, self.services, padding=200_000))
        await self.write_raw(noise + raw_data_frames(1, body))

    async def script_oversized_frame(self) -> None:
        await self.write_raw(raw_frame_header(16385, 0, 0, 1) + bytes(16385))

    async def script_endless(self) -> None:
        frame = raw_frame(DataFrame(5, data=bytes(MAX_FRAME)))
        await self.write_raw(raw_frame(HeadersFrame(5, flags=["END_HEADERS"])))
        for _ in range(FLOOD_LIMIT // MAX_FRAME):
            await self.write_raw(frame)

    async def script_endless_messages(self) -> None:
        message = raw_data_frames(1, xpc.encode_message(xpc.FLAG_ALWAYS, {"MessageType": "Heartbeat"}))
        await self.write_raw(raw_frame(HeadersFrame(1, flags=["END_HEADERS"])))
        for _ in range(ENDLESS_MESSAGES):
            await self.write_raw(message)

    async def script_too_deep(self) -> None:
        body = struct.pack("<II", xpc.BODY_MAGIC, xpc.BODY_VERSION) + nested_arrays(65)
        await self.repeat_on_stream_1(xpc.wrap(xpc.FLAG_ALWAYS, body))

    async def script_too_many(self) -> None:
        body = struct.pack("<II", xpc.BODY_MAGIC, xpc.BODY_VERSION) + struct.pack("<III", xpc.TAG_ARRAY, 4, 65537)
        await self.repeat_on_stream_1(xpc.wrap(xpc.FLAG_ALWAYS, body))

    async def script_huge_body(self) -> None:
        header = struct.pack("<IIQQ", xpc.WRAPPER_MAGIC, xpc.FLAG_ALWAYS, 9_000_000, 0)
        await self.repeat_on_stream_1(header, times=1)

    async def script_huge_message(self) -> None:
        inner = struct.pack("<III", xpc.TAG_ARRAY, 0, NULLS_PER_ARRAY) + struct.pack("<I", xpc.TAG_NULL) * NULLS_PER_ARRAY
        body = (struct.pack("<II", xpc.BODY_MAGIC, xpc.BODY_VERSION)
                + struct.pack("<III", xpc.TAG_ARRAY, 0, HUGE_MESSAGE_ARRAYS) + inner * HUGE_MESSAGE_ARRAYS)
        huge = xpc.wrap(xpc.FLAGS_FILE_STREAM_PREAMBLE, body)
        handshake = xpc.encode_message(xpc.FLAG_ALWAYS, handshake_body(self.udid, self.services))
        await self.write_raw(raw_frame(HeadersFrame(1, flags=["END_HEADERS"])))
        for at in range(0, len(huge), 1 << 20):
            await self.write_raw(raw_data_frames(1, huge[at:at + (1 << 20)]))
        await self.write_raw(raw_data_frames(1, handshake))

    async def script_goaway_error(self) -> None:
        await self.write_raw(raw_frame(GoAwayFrame(0, last_stream_id=0, error_code=2)))

    async def repeat_on_stream_1(self, message: bytes, times: int = HOSTILE_REPEATS) -> None:
        frames = raw_data_frames(1, message)
        await self.write_raw(raw_frame(HeadersFrame(1, flags=["END_HEADERS"])) + frames * times)


async def handle_rsd_connection(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                                behaviour: str = "queued", services: Optional[Dict[str, dict]] = None,
                                udid: str = DEFAULT_UDID, connection_index: int = 0) -> None:
    """Serves one connection (the `connection_index`-th of its endpoint, from 0); usable as a port
    handler of a simulated device."""
    if behaviour not in BEHAVIOURS:
        raise ValueError(f"unknown RSD behaviour {behaviour!r}")
    await RsdConnection(reader, writer, behaviour, services if services is not None else DEFAULT_SERVICES,
                        udid, connection_index).run()


async def serve_rsd(host: str = "127.0.0.1", port: int = 0, behaviour: str = "queued",
                    services: Optional[Dict[str, dict]] = None, udid: str = DEFAULT_UDID) -> asyncio.AbstractServer:
    """Starts listening; the caller owns the returned server."""
    if behaviour not in BEHAVIOURS:
        raise ValueError(f"unknown RSD behaviour {behaviour!r}")

    accepted = 0

    async def on_client(reader, writer):
        nonlocal accepted
        index, accepted = accepted, accepted + 1
        await handle_rsd_connection(reader, writer, behaviour, services, udid, index)

    return await asyncio.start_server(quiet_at_shutdown(on_client), host, port)


async def _main(args: argparse.Namespace) -> None:
    services = json.loads(args.services_json) if args.services_json else None
    server = await serve_rsd(args.host, args.port, args.behaviour, services, args.udid)
    port = server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)
    await wait_until_stopped()
    server.close()
    await server.wait_closed()


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m quorvex_sim.rsd", description="Simulated RSD endpoint")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--behaviour", choices=BEHAVIOURS, default="queued")
    parser.add_argument("--services-json", help='{"name": {"port": N, "features": [...], "port_as": "uint64"}}')
    parser.add_argument("--udid", default=DEFAULT_UDID)
    asyncio.run(_main(parser.parse_args(argv)))


if __name__ == "__main__":
    main()
