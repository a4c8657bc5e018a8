"""lockdown on device port 62078: length-prefixed XML property lists, QueryType, StartSession
(then TLS as the device, the client authenticated by the pair record's host certificate) and
StartService for the services registered in ``device.lockdown_services``.

Configuration (the device's "lockdown" dict, all optional):
    pair_record               see pairing.py
    session_ssl               EnableSessionSSL in the StartSession reply (default true)
    extra_bytes_after_start_session  this many bytes follow the StartSession reply at once
    device_certificate_mismatch      lockdown's TLS is served with a key that is not the pair record's
    service_certificate_mismatch     the same for the TLS of started services
    tls_max_version           "1.2" or "1.3" (default) for the lockdown and service TLS
    service_ssl               EnableServiceSSL: true, false (default) or null (key left out)
    start_service_error       StartService replies with this Error (and a Port all the same)
    omit_port                 StartService replies without Port
    hostile_query_type_reply  the QueryType reply is a hostile property list (see hostile.py):
                              "deep_xml", "deep_binary" or "cyclic_binary"; nesting depth
                              from hostile_levels (default 200000)
    hostile_start_service_reply  the same for the StartService reply, inside TLS
    stall                     stop answering at this step, keeping the connection open: "QueryType",
                              "StartSession", "StartService" (no reply), "session_tls" or
                              "service_tls" (the TLS handshake gets no answer)
    services                  {service name: "echo" | "status"}: stand-in services for tests;
                              "status" answers each line with the number of open lockdown
                              connections, as JSON ({"lockdown_connections": n})
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import plistlib
import shutil
import ssl
import struct
import tempfile
import uuid
from typing import Any, Dict

from cryptography.hazmat.primitives import serialization

from . import hostile, pairing
from .device import PortHandler, SimDevice

log = logging.getLogger("quorvex_sim.lockdown")

LOCKDOWN_PORT = 62078
FIRST_SERVICE_PORT = 49152
MAX_FRAME = 4 * 1024 * 1024
HEADER = struct.Struct(">I")
READ_CHUNK = 64 * 1024
TLS_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def encode_frame(message: Dict[str, Any]) -> bytes:
    body = plistlib.dumps(message, fmt=plistlib.FMT_XML)
    return HEADER.pack(len(body)) + body


async def read_frame(reader: asyncio.StreamReader) -> Dict[str, Any]:
    (length,) = HEADER.unpack(await reader.readexactly(HEADER.size))
    if length > MAX_FRAME:
        raise ValueError(f"lockdown frame of {length} bytes")
    message = plistlib.loads(await reader.readexactly(length))
    if not isinstance(message, dict):
        raise ValueError("lockdown message is not a dictionary")
    return message


class Lockdown:
    def __init__(self, sim, device: SimDevice, config: Dict[str, Any]):
        self.device = device
        self.config = config
        self.creds = pairing.install(sim, device, config.get("pair_record") or {})
        self.open_connections = 0
        self.tls_dir = tempfile.mkdtemp(prefix="quorvex-sim-tls-")
        sim.add_cleanup(lambda: shutil.rmtree(self.tls_dir, ignore_errors=True))
        key_type = (config.get("pair_record") or {}).get("key_type", "rsa")

        def served(mismatch: bool) -> pairing.Identity:
            if mismatch:
                return pairing.make_identity("Device", key_type, issuer=self.creds.root)
            return self.creds.device

        self.tls = self._server_context("lockdown", served(bool(config.get("device_certificate_mismatch"))))
        self.service_tls = self._server_context("service", served(bool(config.get("service_certificate_mismatch"))))
        self.host_cert_der = self.creds.host.cert.public_bytes(serialization.Encoding.DER)

    def _server_context(self, name: str, identity: pairing.Identity) -> ssl.SSLContext:
        cert_path = os.path.join(self.tls_dir, f"{name}.pem")
        key_path = os.path.join(self.tls_dir, f"{name}.key")
        with open(cert_path, "wb") as f:
            f.write(identity.cert_pem())
        with open(os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(identity.key_pem())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = TLS_VERSIONS[self.config.get("tls_max_version", "1.3")]
        context.load_cert_chain(cert_path, key_path)
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(cadata=self.creds.root.cert_pem().decode("ascii"))
        return context

    async def start_tls(self, writer: asyncio.StreamWriter, context: ssl.SSLContext) -> None:
        """Switches the connection to TLS as the device; only the pair record's host may connect."""
        await writer.start_tls(context)
        peer = writer.get_extra_info("ssl_object").getpeercert(binary_form=True)
        if peer != self.host_cert_der:
            raise ConnectionError("client certificate is not the pair record's host certificate")

    async def serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.open_connections += 1
        try:
            await self._session(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError,
                plistlib.InvalidFileException) as e:
            log.debug("lockdown connection ended: %r", e)
        finally:
            self.open_connections -= 1
            writer.close()

    async def stall(self, reader: asyncio.StreamReader) -> None:
        """Takes whatever comes and answers nothing, until the host gives up."""
        while await reader.read(READ_CHUNK):
            pass

    async def _session(self, reader, writer) -> None:
        while True:
            request = await read_frame(reader)
            kind = request.get("Request")
            if kind == self.config.get("stall"):
                return await self.stall(reader)
            if kind == "QueryType" and self.config.get("hostile_query_type_reply"):
                writer.write(self._hostile_frame("hostile_query_type_reply"))
            elif kind == "QueryType":
                writer.write(encode_frame({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}))
            elif kind == "StartSession":
                if request.get("HostID") != self.creds.host_id or request.get("SystemBUID") != self.creds.system_buid:
                    writer.write(encode_frame({"Request": "StartSession", "Error": "InvalidHostID"}))
                    await writer.drain()
                    continue
                enable_ssl = bool(self.config.get("session_ssl", True))
                extra = int(self.config.get("extra_bytes_after_start_session", 0))
                reply = {"Request": "StartSession", "SessionID": str(uuid.uuid4()).upper(),
                         "EnableSessionSSL": enable_ssl}
                # One write, so that the extra bytes arrive with the reply.
                writer.write(encode_frame(reply) + b"\x00" * extra)
                if enable_ssl and not extra:
                    if self.config.get("stall") == "session_tls":
                        await writer.drain()
                        return await self.stall(reader)
                    # No await before start_tls pauses reading: the ClientHello must not
                    # reach the plaintext reader.
                    await self.start_tls(writer, self.tls)
            elif kind == "StartService" and self.config.get("hostile_start_service_reply"):
                writer.write(self._hostile_frame("hostile_start_service_reply"))
            elif kind == "StartService":
                writer.write(encode_frame(self._start_service(str(request.get("Service")))))
            else:
                writer.write(encode_frame({"Request": kind, "Error": "InvalidRequest"}))
            await writer.drain()

    def _hostile_frame(self, key: str) -> bytes:
        body = hostile.payload(self.config[key], int(self.config.get("hostile_levels", 200000)))
        return HEADER.pack(len(body)) + body

    def _start_service(self, name: str) -> Dict[str, Any]:
        reply: Dict[str, Any] = {"Request": "StartService", "Service": name}
        error = self.config.get("start_service_error")
        handler = self.device.lockdown_services.get(name)
        if error or handler is None:
            reply["Error"] = error or "InvalidService"
            if error:
                reply["Port"] = FIRST_SERVICE_PORT
            return reply
        port = FIRST_SERVICE_PORT
        while port in self.device.ports:
            port += 1
        service_ssl = self.config.get("service_ssl", False)
        self.device.serve_port(port, self._service_entry(handler, bool(service_ssl)))
        if not self.config.get("omit_port"):
            reply["Port"] = port
        if service_ssl is not None:
            reply["EnableServiceSSL"] = bool(service_ssl)
        return reply

    def _service_entry(self, handler: PortHandler, use_tls: bool) -> PortHandler:
        async def entry(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            try:
                if use_tls and self.config.get("stall") == "service_tls":
                    return await self.stall(reader)
                if use_tls:
                    await self.start_tls(writer, self.service_tls)
                await handler(reader, writer)
            except (ConnectionError, ssl.SSLError) as e:
                log.debug("service connection ended: %r", e)
        return entry

    def status_service(self) -> PortHandler:
        async def status(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            while await reader.readline():
                writer.write(json.dumps({"lockdown_connections": self.open_connections}).encode() + b"\n")
                await writer.drain()
        return status


async def echo_service(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    while True:
        data = await reader.read(READ_CHUNK)
        if not data:
            break
        writer.write(data)
        await writer.drain()


async def attach(sim, device: SimDevice, config: Dict[str, Any]) -> None:
    lockdown = Lockdown(sim, device, config)
    device.serve_port(LOCKDOWN_PORT, lockdown.serve)
    stand_ins = {"echo": lambda: echo_service, "status": lockdown.status_service}
    for name, kind in (config.get("services") or {}).items():
        if kind not in stand_ins:
            raise ValueError(f"unknown stand-in service {kind!r} for {name}")
        device.lockdown_services[name] = stand_ins[kind]()
