"""usbmuxd as the host sees it: 16-byte little-endian header, XML property lists,
ListDevices, ReadPairRecord and Connect (after which the socket carries the device port).
connect_port is the host's side of a Connect, for programs that reach a device port directly.

Behaviours (the "usbmux" dict of the configuration, all optional):
    refuse_read_pair_record  ReadPairRecord is answered with a failure result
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
from typing import List, Optional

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

    def device_by_id(self, device_id: int) -> Optional[SimDevice]:
        for d in self.devices:
            if d.device_id == device_id:
                return d
        return None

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
                listing = [{"DeviceID": d.device_id, "MessageType": "Attached", "Properties": d.properties()}
                           for d in self.devices]
                writer.write(encode_frame({"DeviceList": listing}, tag))
            elif kind == "ReadPairRecord":
                udid = request.get("PairRecordID")
                device = next((d for d in self.devices if d.udid == udid), None)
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
                await handler(reader, writer)
                return
            else:
                writer.write(encode_frame({"MessageType": "Result", "Number": 1}, tag))
            await writer.drain()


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
