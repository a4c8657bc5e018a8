"""The simulated device's own XPC message codec (RemoteXPC wire format).

Python values map onto XPC types as follows:

    None -> null, bool -> bool, int -> uint64 (int64 when negative), Int64(n) -> int64,
    Uint64(n) -> uint64, float -> double, Date(n) -> date, bytes -> data, str -> string,
    uuid.UUID -> uuid, list/tuple -> array, dict -> dictionary (insertion order),
    FileTransfer(id, value) -> file transfer.

Decoding gives the same Python types back (uint64 as plain int, int64 as Int64).
"""

from __future__ import annotations

import struct
import uuid
from dataclasses import dataclass
from typing import Any, Optional, Tuple

WRAPPER_MAGIC = 0x29B00B92
BODY_MAGIC = 0x42133742
BODY_VERSION = 5
WRAPPER_LEN = 24

FLAG_ALWAYS = 0x00000001
FLAG_FILE_TRANSFER_BITS = 0x00300000
FLAGS_FILE_STREAM_PREAMBLE = 0x00100001

TAG_NULL = 0x1000
TAG_BOOL = 0x2000
TAG_INT64 = 0x3000
TAG_UINT64 = 0x4000
TAG_DOUBLE = 0x5000
TAG_DATE = 0x7000
TAG_DATA = 0x8000
TAG_STRING = 0x9000
TAG_UUID = 0xA000
TAG_ARRAY = 0xE000
TAG_DICT = 0xF000
TAG_FILE_TRANSFER = 0x1A000


class Int64(int):
    """An integer that travels as a signed 64-bit XPC value."""


class Uint64(int):
    """An integer that travels as an unsigned 64-bit XPC value."""


class Date(int):
    """An XPC date: a signed 64-bit count, carried uninterpreted."""


@dataclass
class FileTransfer:
    transfer_id: int
    value: Any


class XpcDecodeError(ValueError):
    pass


def _pad4(n: int) -> int:
    return (4 - n % 4) % 4


def encode_value(value: Any) -> bytes:
    out = bytearray()
    _encode_into(value, out)
    return bytes(out)


def _encode_into(value: Any, out: bytearray) -> None:
    if value is None:
        out += struct.pack("<I", TAG_NULL)
    elif isinstance(value, bool):
        out += struct.pack("<IB3x", TAG_BOOL, 1 if value else 0)
    elif isinstance(value, Date):
        out += struct.pack("<Iq", TAG_DATE, int(value))
    elif isinstance(value, Int64):
        out += struct.pack("<Iq", TAG_INT64, int(value))
    elif isinstance(value, int):
        if value < 0 and not isinstance(value, Uint64):
            out += struct.pack("<Iq", TAG_INT64, value)
        else:
            out += struct.pack("<IQ", TAG_UINT64, value)
    elif isinstance(value, float):
        out += struct.pack("<Id", TAG_DOUBLE, value)
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        out += struct.pack("<II", TAG_DATA, len(data)) + data + b"\0" * _pad4(len(data))
    elif isinstance(value, str):
        text = value.encode("utf-8")
        out += struct.pack("<II", TAG_STRING, len(text) + 1) + text + b"\0" * (4 - len(text) % 4)
    elif isinstance(value, uuid.UUID):
        out += struct.pack("<I", TAG_UUID) + value.bytes
    elif isinstance(value, (list, tuple)):
        _encode_collection(TAG_ARRAY, value, out, lambda item: _encode_into(item, out))
    elif isinstance(value, dict):
        def entry(item: Tuple[str, Any]) -> None:
            key = item[0].encode("utf-8")
            out.extend(key + b"\0" * (4 - len(key) % 4))
            _encode_into(item[1], out)

        _encode_collection(TAG_DICT, list(value.items()), out, entry)
    elif isinstance(value, FileTransfer):
        out += struct.pack("<Iq", TAG_FILE_TRANSFER, value.transfer_id)
        _encode_into(value.value, out)
    else:
        raise TypeError(f"no XPC encoding for {type(value).__name__}")


def _encode_collection(tag: int, items, out: bytearray, encode_item) -> None:
    out += struct.pack("<I", tag)
    length_at = len(out)
    out += struct.pack("<II", 0, len(items))
    for item in items:
        encode_item(item)
    struct.pack_into("<I", out, length_at, len(out) - length_at - 4)


def encode_body(value: Any) -> bytes:
    return struct.pack("<II", BODY_MAGIC, BODY_VERSION) + encode_value(value)


def wrap(flags: int, body: bytes = b"", message_id: int = 0) -> bytes:
    """A message from already encoded body bytes (empty: no body)."""
    return struct.pack("<IIQQ", WRAPPER_MAGIC, flags, len(body), message_id) + body


def encode_message(flags: int, body: Any = ..., message_id: int = 0) -> bytes:
    """A whole message; leave `body` out for a message without one."""
    return wrap(flags, b"" if body is ... else encode_body(body), message_id)


@dataclass
class Message:
    flags: int
    message_id: int
    body: Optional[Any]
    has_body: bool


def parse_wrapper(header: bytes) -> Tuple[int, int, int]:
    """(flags, body length, message id) of a 24-byte wrapper header."""
    magic, flags, body_len, message_id = struct.unpack("<IIQQ", header[:WRAPPER_LEN])
    if magic != WRAPPER_MAGIC:
        raise XpcDecodeError(f"bad wrapper magic 0x{magic:08X}")
    return flags, body_len, message_id


def decode_message(data: bytes) -> Message:
    if len(data) < WRAPPER_LEN:
        raise XpcDecodeError("short wrapper")
    flags, body_len, message_id = parse_wrapper(data)
    if body_len == 0:
        return Message(flags, message_id, None, False)
    body = data[WRAPPER_LEN:WRAPPER_LEN + body_len]
    if len(body) < body_len or body_len < 8:
        raise XpcDecodeError("truncated body")
    magic, version = struct.unpack_from("<II", body)
    if magic != BODY_MAGIC or version != BODY_VERSION:
        raise XpcDecodeError("bad body header")
    value, _ = _decode_at(memoryview(body), 8, 0)
    return Message(flags, message_id, value, True)


MAX_DEPTH = 64


def _take(view: memoryview, at: int, n: int) -> bytes:
    if at + n > len(view):
        raise XpcDecodeError("truncated value")
    return bytes(view[at:at + n])


def _decode_at(view: memoryview, at: int, depth: int) -> Tuple[Any, int]:
    if depth > MAX_DEPTH:
        raise XpcDecodeError("too deep")
    (tag,) = struct.unpack("<I", _take(view, at, 4))
    at += 4
    if tag == TAG_NULL:
        return None, at
    if tag == TAG_BOOL:
        return _take(view, at, 4)[0] != 0, at + 4
    if tag in (TAG_INT64, TAG_DATE):
        (n,) = struct.unpack("<q", _take(view, at, 8))
        return (Int64(n) if tag == TAG_INT64 else Date(n)), at + 8
    if tag == TAG_UINT64:
        return struct.unpack("<Q", _take(view, at, 8))[0], at + 8
    if tag == TAG_DOUBLE:
        return struct.unpack("<d", _take(view, at, 8))[0], at + 8
    if tag in (TAG_DATA, TAG_STRING):
        (n,) = struct.unpack("<I", _take(view, at, 4))
        raw = _take(view, at + 4, n)
        at += 4 + n + _pad4(n)
        if at > len(view):
            raise XpcDecodeError("truncated padding")
        if tag == TAG_DATA:
            return raw, at
        return raw.split(b"\0", 1)[0].decode("utf-8"), at
    if tag == TAG_UUID:
        return uuid.UUID(bytes=_take(view, at, 16)), at + 16
    if tag in (TAG_ARRAY, TAG_DICT):
        _, count = struct.unpack("<II", _take(view, at, 8))
        at += 8
        if tag == TAG_ARRAY:
            items = []
            for _ in range(count):
                item, at = _decode_at(view, at, depth + 1)
                items.append(item)
            return items, at
        entries = {}
        for _ in range(count):
            end = bytes(view[at:]).find(b"\0")
            if end < 0:
                raise XpcDecodeError("unterminated key")
            key = bytes(view[at:at + end]).decode("utf-8")
            at += end + 1 + (3 - end % 4)
            entries[key], at = _decode_at(view, at, depth + 1)
        return entries, at
    if tag == TAG_FILE_TRANSFER:
        (transfer_id,) = struct.unpack("<q", _take(view, at, 8))
        inner, at = _decode_at(view, at + 8, depth + 1)
        return FileTransfer(transfer_id, inner), at
    raise XpcDecodeError(f"unknown type 0x{tag:08X}")
