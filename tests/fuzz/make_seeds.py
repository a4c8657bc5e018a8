#!/usr/bin/env python3
"""Writes the seed corpora (corpus/<target>/) from the simulated device's own encoders.

Run again after a wire format changes; existing files of the same name are replaced, crash
regressions (files named crash-*) are left alone.
"""
import json
import os
import plistlib
import struct
import sys
import uuid

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "python"))

from quorvex_sim import cdtunnel, lockdown, usbmux, xpc  # noqa: E402
from quorvex_sim.rsd import handshake_body  # noqa: E402

PEM = b"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"
KEY = b"-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n"
SERVICES = {
    "com.apple.mobile.lockdown.remote.trusted": {"port": 58783, "features": ["com.apple.LockdownMode"]},
    "com.apple.coredevice.appservice": {"port": 49152, "port_as": "uint64"},
}


def frame_h2(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def ipv6(payload: bytes, version: int = 6) -> bytes:
    header = bytes([version << 4, 0, 0, 0]) + len(payload).to_bytes(2, "big") + bytes([6, 64])
    return header + bytes(16) + bytes(15) + b"\x01" + payload


def seeds():
    device = {"SerialNumber": "00008030-001A2B3C4D5E802E", "ConnectionType": "USB", "ProductId": 4776}
    listing = [{"DeviceID": 3, "MessageType": "Attached", "Properties": device},
               {"DeviceID": 4, "MessageType": "Attached",
                "Properties": {"SerialNumber": "net-device", "ConnectionType": "Network"}}]
    yield "mux_reply", "device_list", b"\x00" + usbmux.encode_frame({"DeviceList": listing}, 1)
    yield "mux_reply", "connect_ok_split", b"\x01" + usbmux.encode_frame({"MessageType": "Result", "Number": 0}, 2)
    binary = plistlib.dumps({"DeviceList": listing}, fmt=plistlib.FMT_BINARY)
    yield "mux_reply", "binary_then_refused", (b"\x00" + struct.pack("<IIII", 16 + len(binary), 1, 8, 1) + binary
                                               + usbmux.encode_frame({"MessageType": "Result", "Number": 3}, 2))
    yield "mux_reply", "pair_record", b"\x03" + usbmux.encode_frame({"PairRecordData": b"\x00" * 16}, 3)

    query = lockdown.encode_frame({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"})
    session = lockdown.encode_frame({"Request": "StartSession", "SessionID": str(uuid.UUID(int=7)).upper(),
                                     "EnableSessionSSL": True})
    service = lockdown.encode_frame({"Request": "StartService", "Service": "com.apple.internal.devicecompute."
                                     "CoreDeviceProxy", "Port": 62078, "EnableServiceSSL": True})
    refused = lockdown.encode_frame({"Request": "StartService", "Error": "InvalidService"})
    # First byte: the response kinds in turn (2 bits each: query, session, service, service).
    yield "lockdown_reply", "conversation", bytes([0b10100100, 0]) + query + session + service
    yield "lockdown_reply", "refused_split", bytes([0b10, 1]) + refused + service
    yield "lockdown_reply", "session_error", bytes([0b01, 0]) + lockdown.encode_frame(
        {"Request": "StartSession", "Error": "InvalidHostID"})

    record = {"DeviceCertificate": PEM, "HostCertificate": PEM, "HostPrivateKey": KEY, "RootCertificate": PEM,
              "RootPrivateKey": KEY, "HostID": str(uuid.UUID(int=1)).upper(),
              "SystemBUID": str(uuid.UUID(int=2)).upper(), "WiFiMACAddress": "02:00:00:aa:bb:cc",
              "EscrowBag": bytes(range(32))}
    yield "pair_record", "xml", plistlib.dumps(record, fmt=plistlib.FMT_XML)
    yield "pair_record", "binary", plistlib.dumps(record, fmt=plistlib.FMT_BINARY)
    as_text = {k: (v.decode() if k.endswith(("Certificate", "Key")) else v) for k, v in record.items()}
    yield "pair_record", "strings", plistlib.dumps(as_text, fmt=plistlib.FMT_BINARY)

    response = {"serverAddress": "fd35:d15d:9fd0::1", "serverRSDPort": 58783,
                "clientParameters": {"address": "fd35:d15d:9fd0::2", "mtu": 1280, "netmask": "ffff:ffff:ffff:ffff::"}}
    body = json.dumps(response).encode()
    yield "cdtunnel_response", "ok", b"\xff" + cdtunnel.encode_frame(body)
    yield "cdtunnel_response", "ok_split", b"\x04" + cdtunnel.encode_frame(body)
    yield "cdtunnel_response", "error", b"\xff" + cdtunnel.encode_frame(b'{"type":"error","error":"bad \xff"}')

    packets = ipv6(b"\x11" * 20) + ipv6(b"\x22" * 60, version=4) + ipv6(b"\x33" * 1300) + ipv6(b"")
    yield "packet_reader", "kernel", b"\x00\x03" + packets
    yield "packet_reader", "userspace", b"\x01\x03" + packets
    yield "packet_reader", "userspace_split", b"\x01\x00" + packets

    yield "proxy_preamble", "loopback_port", bytes(15) + b"\x01" + struct.pack("<I", 62078)
    yield "proxy_preamble", "port_too_big", bytes([0xfd] + [0] * 15) + struct.pack("<I", 65536)

    handshake = xpc.encode_message(xpc.FLAG_ALWAYS, handshake_body("00008030-001A2B3C4D5E802E", SERVICES))
    yield "rsd_services", "handshake", handshake
    yield "rsd_services", "no_services", xpc.encode_message(xpc.FLAG_ALWAYS, {
        "MessageType": "Handshake", "Properties": {"UniqueDeviceID": "u"}})

    everything = {"MessageType": "Handshake", "Int": xpc.Int64(-1), "Uint": xpc.Uint64(2), "Double": 1.5,
                  "Date": xpc.Date(99), "Data": bytes(range(7)), "Uuid": uuid.UUID(int=5), "Flag": True,
                  "Nothing": None, "List": ["a", xpc.Int64(3), []], "Transfer": xpc.FileTransfer(3, {})}
    yield "decode_message", "all_types", xpc.encode_message(xpc.FLAG_ALWAYS, everything, message_id=7)
    yield "decode_message", "file_preamble", xpc.encode_message(xpc.FLAGS_FILE_STREAM_PREAMBLE, message_id=5)
    yield "decode_message", "handshake", handshake

    empty = xpc.encode_message(xpc.FLAG_ALWAYS, {})
    preamble = xpc.encode_message(xpc.FLAGS_FILE_STREAM_PREAMBLE, message_id=5)
    reply3 = xpc.encode_message(0x00400001)
    settings = bytes([0, 4, 0, 1, 0, 0, 0, 5, 0, 0, 0x40, 0])
    window = bytes([0, 1, 0, 0])
    server = (frame_h2(4, 0, 0, settings) + frame_h2(4, 1, 0) + frame_h2(8, 0, 0, window)
              + frame_h2(6, 0, 0, bytes(8)) + frame_h2(1, 4, 1) + frame_h2(0, 0, 1, empty)
              + frame_h2(1, 4, 3) + frame_h2(0, 0, 3, reply3) + frame_h2(0, 0, 2, preamble)
              + frame_h2(0, 0, 1, handshake[:30]) + frame_h2(0, 0, 1, handshake[30:]) + frame_h2(8, 0, 1, window)
              + frame_h2(3, 0, 5, bytes([0, 0, 0, 8])) + frame_h2(7, 0, 0, bytes([0, 0, 0, 3, 0, 0, 0, 0])))
    # First byte: what the client does; second: how the bytes are split into reads.
    for mode, name in enumerate(["dispatch", "read_handshake", "write_then_read", "bootstrap"]):
        for split in (0, 255):
            yield "frame_reader", f"{name}_{split}", bytes([mode, split]) + server


def main():
    for target, name, data in seeds():
        folder = os.path.join(here, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
