"""usbmuxd as the host sees it: 16-byte little-endian header, XML property lists,
ListDevices, ReadPairRecord, Connect (after which the socket carries the device port) and Listen
(a result, then an "Attached" message for every attached device and one message per later
attach or detach, on the same connection). connect_port is the host's side of a Connect, for
programs that reach a device port directly.

Only attached devices are listed, announced and reachable. Detaching a device tells every
listener and drops every connection to its ports at once, as pulling its cable would.

Behaviours (the "usbmux" dict of the configuration, all optional):
    refuse_read_pair_record  ReadPairRecord is answered with a failure result
    refuse_listen            Listen is answered with a failure result
    hostile_device_list      the ListDevices reply is a hostile property list (see hostile.py):
                             "deep_xml", "deep_binary" or "cyclic_binary"; nesting depth from
                             hostile_levels (default 200000)
"""

from __future__ import annotations

import asyncio
import logging
import plistlib
import socket
import struct
from typing import Dict, List, Optional, Set

from . import hostile
from .device import SimDevice

log = logging.getLogger("quorvex_sim.usbmux")

HEADER = struct.Struct("<IIII")
PLIST_MESSAGE = 8
MAX_FRAME = 16 * 1024 * 1024

# usbmuxd result numbers
RESULT_OK = 0
RESULT_BADDEV = 2
RESULT_CONNREFUSED = 3
# Messages that no request asked for (device events) carry tag 0.
EVENT_TAG = 0
# A listener sends nothing after Listen; what it might send is read in pieces of this size.
LISTENER_READ = 4096


def swap_port(port: int) -> int:
    """A Connect's PortNumber is the port in network byte order read as a little-endian number;
    the same swap turns it back."""
    return ((port & 0xFF) << 8) | ((port >> 8) & 0xFF)


def encode_frame(payload: dict, tag: int) -> bytes:
    return encode_raw_frame(plistlib.dumps(payload, fmt=plistlib.FMT_XML), tag)


def encode_raw_frame(body: bytes, tag: int) -> bytes:
    return HEADER.pack(HEADER.size + len(body), 1, PLIST_MESSAGE, tag) + body


async def read_frame(reader: asyncio.StreamReader):
    header = await reader.readexactly(HEADER.size)
    length, _version, _mtype, tag = HEADER.unpack(header)
    if length < HEADER.size or length > MAX_FRAME:
        raise ValueError(f"bad frame length {length}")
    body = await reader.readexactly(length - HEADER.size)
    return plistlib.loads(body), tag


class UsbmuxServer:
    """Serves the device list on a Unix socket path or a TCP host:port."""

    def __init__(self, devices: List[SimDevice], behaviour: Optional[dict] = None):
        self.devices = devices
        self.behaviour = behaviour or {}
        self.server: Optional[asyncio.AbstractServer] = None
        self.requests: List[dict] = []
        self._tasks: set = set()
        self._listeners: Set[asyncio.StreamWriter] = set()
        # device_id -> the tasks serving connections to that device's ports, with their writers
        self._device_connections: Dict[int, Dict[asyncio.Task, asyncio.StreamWriter]] = {}

    async def start_unix(self, path: str) -> None:
        self.server = await asyncio.start_unix_server(self._serve, path=path)

    async def start_tcp(self, host: str, port: int) -> int:
        self.server = await asyncio.start_server(self._serve, host=host, port=port)
        return self.server.sockets[0].getsockname()[1]

    async def close(self) -> None:
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()
        for task in list(self._tasks):
            task.cancel()
        for task in list(self._tasks):
            try:
                await task
            except BaseException:
                pass

    def attached(self) -> List[SimDevice]:
        return [d for d in self.devices if d.attached]

    def device_by_id(self, device_id: int) -> Optional[SimDevice]:
        for d in self.attached():
            if d.device_id == device_id:
                return d
        return None

    def attach(self, device: SimDevice) -> None:
        device.attached = True
        device.ever_attached = True
        self._announce(attached_message(device))

    def detach(self, device: SimDevice) -> None:
        device.attached = False
        # An unplugged device says nothing more: its connections are reset, not closed.
        for task, writer in self._device_connections.pop(device.device_id, {}).items():
            writer.transport.abort()
            task.cancel()
        self._announce({"MessageType": "Detached", "DeviceID": device.device_id})

    def _announce(self, message: dict) -> None:
        frame = encode_frame(message, EVENT_TAG)
        for writer in list(self._listeners):
            writer.write(frame)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            await self._session(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        except asyncio.CancelledError:
            # Shutting down: end quietly instead of as a cancelled task.
            pass
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _session(self, reader, writer) -> None:
        while True:
            request, tag = await read_frame(reader)
            self.requests.append(dict(request, _tag=tag))
            if self.behaviour.get("silent"):
                continue  # a daemon that takes requests and never answers
            kind = request.get("MessageType")
            if kind == "ListDevices" and self.behaviour.get("hostile_device_list"):
                hostile_kind = self.behaviour["hostile_device_list"]
                levels = int(self.behaviour.get("hostile_levels", 200000))
                writer.write(encode_raw_frame(hostile.payload(hostile_kind, levels), tag))
            elif kind == "ListDevices":
                writer.write(encode_frame({"DeviceList": [attached_message(d) for d in self.attached()]}, tag))
            elif kind == "Listen" and self.behaviour.get("refuse_listen"):
                writer.write(encode_frame({"MessageType": "Result", "Number": 1}, tag))
            elif kind == "Listen":
                return await self._listen(reader, writer, tag)
            elif kind == "ReadPairRecord":
                udid = request.get("PairRecordID")
                device = next((d for d in self.attached() if d.udid == udid), None)
                if self.behaviour.get("refuse_read_pair_record") or device is None or device.pair_record_data is None:
                    writer.write(encode_frame({"MessageType": "Result", "Number": RESULT_BADDEV}, tag))
                else:
                    writer.write(encode_frame({"PairRecordData": device.pair_record_data}, tag))
            elif kind == "Connect":
                device = self.device_by_id(request.get("DeviceID", -1))
                port = swap_port(request.get("PortNumber", 0))
                handler = device.ports.get(port) if device else None
                number = RESULT_OK if handler else (RESULT_BADDEV if device is None else RESULT_CONNREFUSED)
                writer.write(encode_frame({"MessageType": "Result", "Number": number}, tag))
                await writer.drain()
                if handler is None:
                    return
                log.debug("connect to device %s port %d", device.udid, port)
                return await self._serve_device_port(device, handler, reader, writer)
            else:
                writer.write(encode_frame({"MessageType": "Result", "Number": 1}, tag))
            await writer.drain()

    async def _listen(self, reader, writer, tag: int) -> None:
        # The result, the devices present and the registration happen in one step of the loop,
        # so no attach or detach falls between them.
        writer.write(encode_frame({"MessageType": "Result", "Number": RESULT_OK}, tag))
        for device in self.attached():
            writer.write(encode_frame(attached_message(device), EVENT_TAG))
        self._listeners.add(writer)
        try:
            while await reader.read(LISTENER_READ):
                pass  # a listener sends nothing more; its end of stream ends the subscription
        finally:
            self._listeners.discard(writer)

    async def _serve_device_port(self, device: SimDevice, handler, reader, writer) -> None:
        connections = self._device_connections.setdefault(device.device_id, {})
        task = asyncio.current_task()
        connections[task] = writer
        try:
            await handler(reader, writer)
        finally:
            connections.pop(task, None)


def attached_message(device: SimDevice) -> dict:
    """A device-list entry, which is also the "Attached" event for that device."""
    return {"DeviceID": device.device_id, "MessageType": "Attached", "Properties": device.properties()}


def connect_port(socket_path: str, device_id: int, port: int) -> socket.socket:
    """A socket to `port` of the device, over a plain usbmuxd Connect on the Unix socket at
    `socket_path`: the simulated link with nothing in between. Raises OSError when refused."""
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.connect(socket_path)
        sock.sendall(encode_frame({"MessageType": "Connect", "DeviceID": device_id, "PortNumber": swap_port(port)}, 1))
        length = HEADER.unpack(_receive_exactly(sock, HEADER.size))[0]
        if not HEADER.size <= length <= MAX_FRAME:
            raise ConnectionError(f"bad usbmuxd frame length {length}")
        number = plistlib.loads(_receive_exactly(sock, length - HEADER.size)).get("Number")
        if number != RESULT_OK:
            raise ConnectionRefusedError(f"usbmuxd refused the connection to port {port}: result {number}")
    except BaseException:
        sock.close()
        raise
    return sock


def _receive_exactly(sock: socket.socket, count: int) -> bytes:
    data = sock.recv(count, socket.MSG_WAITALL)
    if len(data) != count:
        raise ConnectionError("usbmuxd closed the connection")
    return data
