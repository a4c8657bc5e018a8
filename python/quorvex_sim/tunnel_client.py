"""Another program's way to a device port while quorvex holds a tunnel: straight to the device's
address in kernel mode, or through the userspace tunnel's local proxy, which takes a 20-byte
preamble first (the device's IPv6 address, then the port as 32 bits little-endian)."""

from __future__ import annotations

import ipaddress
import socket
from typing import Optional

PROXY_HOST = "127.0.0.1"


def proxy_preamble(address: str, port: int) -> bytes:
    return ipaddress.IPv6Address(address).packed + port.to_bytes(4, "little")


def connect(server_address: str, port: int, userspace_port: Optional[int] = None,
            timeout: Optional[float] = None) -> socket.socket:
    """A connection to [server_address]:port; through the proxy at `userspace_port` when given."""
    if userspace_port is None:
        return socket.create_connection((server_address, port), timeout=timeout)
    sock = socket.create_connection((PROXY_HOST, userspace_port), timeout=timeout)
    try:
        sock.sendall(proxy_preamble(server_address, port))
    except BaseException:
        sock.close()
        raise
    return sock
