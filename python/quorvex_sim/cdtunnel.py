"""CoreDeviceProxy on a simulated device: the CDTunnel parameter exchange, then raw IPv6 packets
pumped between the service stream and a TUN interface in the device's own network namespace,
where the Linux kernel plays the device's TCP/IP stack. Inside the namespace run the data
services (quorvex_sim.services) and, when configured, the RSD endpoint (quorvex_sim.rsd).

Configuration (all keys optional):
    server_address, client_address  the device's and the host's tunnel addresses (default: ::1
                                    and ::2 of a ULA /64 unique to this simulator and device)
    rsd_port (58783), mtu (16000)   announced in the response; any integer, for misbehaviours
    behaviour                       one of BEHAVIOURS (default "normal")
    response                        members merged into the response (null removes a member)
    raw_response_body               hex text: send exactly these bytes as the response body
    direct_port                     also serve CoreDeviceProxy on this device port, reachable
                                    with a plain usbmuxd Connect (no lockdown)
    services                        {"echo": 7, "sink": 9, "source": 19, "udp": 9, "reset": 17,
                                    "stall": 18, "tls_echo": 7443}; a port of null leaves that
                                    service out
    rsd                             {"behaviour": "queued", "services": {...}}: serve RSD at
                                    [server_address]:rsd_port inside the namespace
    network                         create the namespace (default: only for behaviour "normal",
                                    so that misbehaving devices need no privileges)

The service is registered for lockdown's StartService under SERVICE_NAME. One tunnel at a time:
a new connection takes the device over from the previous one. Facts go to
``sim.info_for(device)["cdtunnel"]``.

Unplugging: SIGUSR1 to the simulator drops every CoreDeviceProxy stream at once, mid-transfer
or not, as pulling the cable would; the devices stay listed and can be tunnelled to again.
"""

from __future__ import annotations

import asyncio
import importlib.util
import json
import logging
import os
import secrets
import signal
import sys
from typing import Any, Dict, List, Optional

from .device import SimDevice
from .netns import DeviceNetwork, die_with_parent

log = logging.getLogger("quorvex_sim.cdtunnel")

SERVICE_NAME = "com.apple.internal.devicecompute.CoreDeviceProxy"
MAGIC = b"CDTunnel"
HEADER_SIZE = 10
IPV6_HEADER_SIZE = 40
DEFAULT_RSD_PORT = 58783
DEFAULT_MTU = 16000
DEFAULT_SERVICE_PORTS = {"echo": 7, "sink": 9, "source": 19, "udp": 9, "reset": 17, "stall": 18,
                         "tls_echo": 7443}
NETMASK = "ffff:ffff:ffff:ffff::"
STREAM_READ = 1 << 20
TUN_READ = 65536 + 64
TUN_BATCH = 256  # packets gathered into one stream write
CHILD_READY_TIMEOUT = 30.0
CHILD_STOP_TIMEOUT = 5.0

BEHAVIOURS = (
    "normal",                  # answer, then pump packets
    "silent",                  # read the request, never answer
    "partial_header",          # send five bytes of the response header, then nothing
    "bad_magic",               # a response frame with eight zero bytes as magic
    "not_json",                # a response body that is not JSON
    "non_utf8_error",          # a JSON error reply quoting bytes that are not UTF-8
    "empty_body",              # a response with body length 0
    "missing_server_address",  # a response without "serverAddress"
    "close_before_answer",     # read the request, close the stream
    "close_after_handshake",   # answer, close the stream
    "ipv4_after_handshake",    # answer, send an IPv4 header as the first packet, then nothing
)

# What a device might answer when it chokes on a request: its error quotes raw bytes.
NON_UTF8_ERROR_BODY = b'{"type": "error", "error": "unexpected bytes \xff\xfe\x80 in request"}'
UNPLUG_SIGNAL = signal.SIGUSR1

# Every CoreDeviceProxy of this simulator, for unplugging.
_PROXIES: List["CoreDeviceProxy"] = []


def unplug_all() -> None:
    for proxy in _PROXIES:
        proxy.unplug()


# A 40-bit ULA global ID per simulator (RFC 4193), so that simulators running side by side on
# one host never announce the same prefix.
_GLOBAL_ID = secrets.token_hex(5)


def default_prefix(index: int) -> str:
    g = _GLOBAL_ID
    return f"fd{g[0:2]}:{g[2:6]}:{g[6:10]}:{index:x}"


def merge(base: Dict[str, Any], patch: Dict[str, Any]) -> Dict[str, Any]:
    for key, value in patch.items():
        if value is None:
            base.pop(key, None)
        elif isinstance(value, dict) and isinstance(base.get(key), dict):
            merge(base[key], value)
        else:
            base[key] = value
    return base


def encode_frame(body: bytes, magic: bytes = MAGIC) -> bytes:
    return magic + len(body).to_bytes(2, "big") + body


async def read_request(reader: asyncio.StreamReader) -> Dict[str, Any]:
    header = await reader.readexactly(HEADER_SIZE)
    if header[:8] != MAGIC:
        raise ValueError(f"bad CDTunnel magic {header[:8]!r}")
    body = await reader.readexactly(int.from_bytes(header[8:10], "big"))
    request = json.loads(body)
    if not isinstance(request, dict) or request.get("type") != "clientHandshakeRequest":
        raise ValueError(f"unexpected CDTunnel request {request!r}")
    return request


async def read_until_eof(reader: asyncio.StreamReader) -> None:
    while await reader.read(STREAM_READ):
        pass


async def wait_readable(fd: int) -> None:
    loop = asyncio.get_running_loop()
    ready = loop.create_future()

    def on_ready() -> None:
        if not ready.done():
            ready.set_result(None)

    loop.add_reader(fd, on_ready)
    try:
        await ready
    finally:
        loop.remove_reader(fd)


async def tun_to_stream(fd: int, writer: asyncio.StreamWriter) -> None:
    """Device kernel → host: every queued packet is read, and a batch goes out in one write."""
    while True:
        batch: List[bytes] = []
        try:
            while len(batch) < TUN_BATCH:
                batch.append(os.read(fd, TUN_READ))
        except BlockingIOError:
            pass
        if batch:
            writer.write(b"".join(batch))
            await writer.drain()
        else:
            await wait_readable(fd)


async def stream_to_tun(reader: asyncio.StreamReader, fd: int) -> None:
    """Host → device kernel: packets are cut out of large reads and written one by one."""
    pending = bytearray()
    while data := await reader.read(STREAM_READ):
        pending += data
        start, available = 0, len(pending)
        with memoryview(pending) as view:
            while available - start >= IPV6_HEADER_SIZE:
                if view[start] >> 4 != 6:
                    raise ValueError(f"host sent IP version {view[start] >> 4}")
                end = start + IPV6_HEADER_SIZE + ((view[start + 4] << 8) | view[start + 5])
                if end > available:
                    break
                try:
                    os.write(fd, view[start:end])
                except BlockingIOError:
                    pass  # the device's input queue is full: the packet is lost, as on a link
                start = end
        del pending[:start]


class CoreDeviceProxy:
    def __init__(self, sim, device: SimDevice, config: Dict[str, Any]):
        self.sim = sim
        self.device = device
        self.behaviour = config.get("behaviour", "normal")
        if self.behaviour not in BEHAVIOURS:
            raise ValueError(f"unknown CDTunnel behaviour {self.behaviour!r}")
        prefix = default_prefix(sim.devices.index(device))
        self.server_address = config.get("server_address", f"{prefix}::1")
        self.client_address = config.get("client_address", f"{prefix}::2")
        self.rsd_port = config.get("rsd_port", DEFAULT_RSD_PORT)
        self.mtu = config.get("mtu", DEFAULT_MTU)
        self.response_patch = config.get("response") or {}
        self.raw_response_body: Optional[str] = config.get("raw_response_body")
        self.direct_port = config.get("direct_port")
        self.service_ports = dict(DEFAULT_SERVICE_PORTS, **(config.get("services") or {}))
        self.rsd_config = config.get("rsd")
        self.with_network = config.get("network", self.behaviour == "normal")
        self.network: Optional[DeviceNetwork] = None
        self.active: Optional[asyncio.Task] = None
        self.active_writer: Optional[asyncio.StreamWriter] = None
        self.facts: Dict[str, Any] = {}

    def unplug(self) -> None:
        """Drops the active stream without a word to the host."""
        if self.active_writer is not None:
            self.active_writer.transport.abort()
            self.facts["unplugged"] = self.facts.get("unplugged", 0) + 1

    async def start(self) -> None:
        if not _PROXIES:
            asyncio.get_running_loop().add_signal_handler(UNPLUG_SIGNAL, unplug_all)
        _PROXIES.append(self)
        self.device.lockdown_services[SERVICE_NAME] = self.handle
        if self.direct_port is not None:
            self.device.serve_port(int(self.direct_port), self.handle)
        self.facts = {"server_address": self.server_address, "client_address": self.client_address,
                      "rsd_port": self.rsd_port, "mtu": self.mtu, "behaviour": self.behaviour,
                      "direct_port": self.direct_port, "namespace": None, "interface": None,
                      "services": {}, "rsd": False}
        self.sim.info_for(self.device)["cdtunnel"] = self.facts
        if not self.with_network:
            return
        self.network = DeviceNetwork.create(self.server_address, self.mtu)
        self.sim.add_cleanup(self.network.close)
        self.facts["namespace"] = self.network.namespace
        self.facts["interface"] = self.network.tun_name
        wanted = {k: v for k, v in self.service_ports.items() if v is not None}
        if wanted:
            args = ["-m", f"{__package__}.services", "--host", self.server_address]
            for name, port in wanted.items():
                args += [f"--{name}", str(port)]
            self.facts["services"] = json.loads(await self.start_child(args))
        if self.rsd_config is not None and importlib.util.find_spec(f"{__package__}.rsd") is not None:
            args = ["-m", f"{__package__}.rsd", "--host", self.server_address, "--port", str(self.rsd_port),
                    "--behaviour", self.rsd_config.get("behaviour", "queued"), "--udid", self.device.udid]
            if self.rsd_config.get("services") is not None:
                args += ["--services-json", json.dumps(self.rsd_config["services"])]
            await self.start_child(args)
            self.facts["rsd"] = True

    async def start_child(self, python_args: List[str]) -> str:
        """Starts `python python_args...` in the namespace; returns what follows READY."""
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
        proc = await asyncio.create_subprocess_exec(
            *self.network.command([sys.executable, *python_args]), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, env=env, preexec_fn=die_with_parent)
        self.sim.add_cleanup(lambda: stop_child(proc))
        try:
            line = (await asyncio.wait_for(proc.stdout.readline(), CHILD_READY_TIMEOUT)).decode().strip()
        except asyncio.TimeoutError:
            line = ""
        if not line.startswith("READY "):
            raise RuntimeError(f"{' '.join(python_args[:2])} in {self.network.namespace} did not start: {line!r}")
        return line[len("READY "):]

    def response(self) -> bytes:
        if self.raw_response_body is not None:
            return encode_frame(bytes.fromhex(self.raw_response_body))
        if self.behaviour == "bad_magic":
            return encode_frame(self.response_body(), magic=b"\0" * 8)
        if self.behaviour == "not_json":
            return encode_frame(b"{serverAddress")
        if self.behaviour == "non_utf8_error":
            return encode_frame(NON_UTF8_ERROR_BODY)
        if self.behaviour == "empty_body":
            return encode_frame(b"")
        return encode_frame(self.response_body())

    def response_body(self) -> bytes:
        body: Dict[str, Any] = {
            "serverAddress": self.server_address, "serverRSDPort": self.rsd_port,
            "clientParameters": {"address": self.client_address, "mtu": self.mtu, "netmask": NETMASK},
            "type": "serverHandshakeResponse"}
        if self.behaviour == "missing_server_address":
            del body["serverAddress"]
        return json.dumps(merge(body, json.loads(json.dumps(self.response_patch)))).encode()

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        previous, self.active = self.active, asyncio.current_task()
        if previous is not None and not previous.done():
            previous.cancel()
        self.active_writer = writer
        try:
            await self.serve(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ValueError) as e:
            log.debug("CoreDeviceProxy connection of %s ended: %r", self.device.udid, e)
        finally:
            if self.active is asyncio.current_task():
                self.active = None
            if self.active_writer is writer:
                self.active_writer = None
            writer.close()

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await read_request(reader)
        b = self.behaviour
        if b == "close_before_answer":
            return
        if b == "silent":
            await read_until_eof(reader)
            return
        if b == "partial_header":
            writer.write(MAGIC[:5])
            await writer.drain()
            await read_until_eof(reader)
            return
        writer.write(self.response())
        await writer.drain()
        if b == "close_after_handshake":
            # End of stream without a reset: half-close, then take in what the host still sends
            # (its stack talks at once) until it lets go of the stream.
            if writer.can_write_eof():
                writer.write_eof()
            await read_until_eof(reader)
            return
        if b == "ipv4_after_handshake":
            writer.write(bytes([0x45, 0, 0, 40]) + bytes(36))
            await writer.drain()
            await read_until_eof(reader)
            return
        if self.network is None:
            await read_until_eof(reader)
            return
        await self.pump(reader, writer)

    async def pump(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        fd = self.network.tun_fd
        tasks = [asyncio.ensure_future(tun_to_stream(fd, writer)), asyncio.ensure_future(stream_to_tun(reader, fd))]
        try:
            done, _ = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for task in done:
                task.result()  # raises what ended it
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)


async def stop_child(proc: asyncio.subprocess.Process) -> None:
    if proc.returncode is None:
        if proc.stdin is not None:
            proc.stdin.close()
        try:
            proc.terminate()
            await asyncio.wait_for(proc.wait(), CHILD_STOP_TIMEOUT)
        except ProcessLookupError:
            pass
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()


async def attach(sim, device: SimDevice, config: Dict[str, Any]) -> None:
    await CoreDeviceProxy(sim, device, config).start()
