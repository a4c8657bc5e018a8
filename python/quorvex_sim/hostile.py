"""Property lists that a hostile daemon or device might send: too deep, or cyclic."""

from __future__ import annotations

import struct

XML_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n')


def deep_xml(levels: int) -> bytes:
    """A dictionary whose one key holds `levels` arrays nested inside one another."""
    return (XML_HEAD + b"<dict><key>DeviceList</key>" + b"<array>" * levels + b"</array>" * levels
            + b"</dict></plist>")


def _binary(objects: list, root: int = 0) -> bytes:
    """A binary property list of raw objects, with 4-byte offsets and references."""
    out = bytearray(b"bplist00")
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    for offset in offsets:
        out += struct.pack(">I", offset)
    out += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", len(objects), root, table)
    return bytes(out)


def _array(*refs: int) -> bytes:
    if len(refs) < 15:
        head = bytes([0xA0 | len(refs)])
    else:
        head = bytes([0xAF, 0x12]) + struct.pack(">I", len(refs))
    return head + b"".join(struct.pack(">I", r) for r in refs)


def _ascii(text: str) -> bytes:
    return bytes([0x50 | len(text)]) + text.encode()


def deep_binary(levels: int) -> bytes:
    """{"DeviceList": [[[...]]]} with `levels` arrays, as a binary property list."""
    objects = [b"\xd1" + struct.pack(">II", 1, 2), _ascii("DeviceList")]
    for i in range(levels):
        objects.append(_array(i + 3) if i + 1 < levels else _array())
    return _binary(objects)


def cyclic_binary() -> bytes:
    """{"DeviceList": [A]} where A holds the array that holds it."""
    objects = [b"\xd1" + struct.pack(">II", 1, 2), _ascii("DeviceList"), _array(3), _array(2)]
    return _binary(objects)


def payload(kind: str, levels: int = 200000) -> bytes:
    """The hostile property list named `kind`: "deep_xml", "deep_binary" or "cyclic_binary"."""
    if kind == "deep_xml":
        return deep_xml(levels)
    if kind == "deep_binary":
        return deep_binary(levels)
    if kind == "cyclic_binary":
        return cyclic_binary()
    raise ValueError(f"unknown hostile property list {kind!r}")
