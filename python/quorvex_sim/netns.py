"""A simulated device's own network: a fresh network namespace holding a TUN interface with the
device's tunnel address, so that the Linux kernel inside it plays the device's TCP/IP stack.

The TUN interface is created in this process's namespace (its file descriptor stays here, for the
packet pump) and then moved into the device's namespace. Needs root. Namespace names carry this
process's id, so that namespaces left behind by a simulator that was killed can be recognised and
removed by the next one.
"""

from __future__ import annotations

import ctypes
import fcntl
import itertools
import os
import re
import signal
import struct
import subprocess
from typing import List, Optional, Sequence

NAMESPACE_PREFIX = "qvsim"
TUN_NAME_PATTERN = b"qvsim%d"  # the kernel replaces %d with the next free number
PREFIX_LENGTH = 64
MIN_IPV6_MTU = 1280
MAX_MTU = 65535
# Bytes of packets the device's interface holds before its kernel drops them.
DEVICE_QUEUE_BYTES = 32 * 1024 * 1024

_TUNSETIFF = 0x400454CA
_IFF_TUN = 0x0001
_IFF_NO_PI = 0x1000
_PR_SET_PDEATHSIG = 1

_counter = itertools.count()


class NetnsError(RuntimeError):
    pass


def ip(*args: str) -> str:
    """Runs `ip` and returns its output; failures raise NetnsError with ip's own message."""
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise NetnsError(f"ip {' '.join(args)}: {done.stderr.strip() or done.returncode}")
    return done.stdout


def die_with_parent() -> None:
    """preexec_fn for children: they get SIGKILL if the simulator dies without cleaning up."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def remove_stale_namespaces() -> None:
    """Deletes namespaces of simulators that no longer run."""
    try:
        listing = ip("netns", "list")
    except (NetnsError, FileNotFoundError):
        return
    for line in listing.splitlines():
        m = re.match(rf"({NAMESPACE_PREFIX}-(\d+)-\d+)\b", line.strip())
        if not m or int(m.group(2)) == os.getpid():
            continue
        try:
            os.kill(int(m.group(2)), 0)
        except ProcessLookupError:
            try:
                ip("netns", "delete", m.group(1))
            except NetnsError:
                pass
        except PermissionError:
            pass


def open_tun() -> tuple:
    """A new layer-3 TUN interface without packet-information header: (non-blocking fd, name)."""
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        request = struct.pack("16sH22x", TUN_NAME_PATTERN, _IFF_TUN | _IFF_NO_PI)
        answer = fcntl.ioctl(fd, _TUNSETIFF, request)
    except OSError:
        os.close(fd)
        raise
    name = answer[:16].rstrip(b"\0").decode()
    return fd, name


class DeviceNetwork:
    """The namespace, the TUN interface inside it (fd kept here) and the device's address on it."""

    def __init__(self, namespace: str, tun_fd: int, tun_name: str, address: str, mtu: int):
        self.namespace = namespace
        self.tun_fd = tun_fd
        self.tun_name = tun_name
        self.address = address
        self.mtu = mtu

    @classmethod
    def create(cls, address: str, mtu: int) -> "DeviceNetwork":
        remove_stale_namespaces()
        # An interface below the IPv6 minimum would lose IPv6; misbehaving configurations
        # announce such MTUs, the interface itself stays usable.
        link_mtu = max(MIN_IPV6_MTU, min(MAX_MTU, int(mtu)))
        namespace = f"{NAMESPACE_PREFIX}-{os.getpid()}-{next(_counter)}"
        ip("netns", "add", namespace)
        fd: Optional[int] = None
        try:
            ip("-n", namespace, "link", "set", "lo", "up")
            fd, name = open_tun()
            ip("link", "set", name, "netns", namespace)
            # The pump in front of this interface is Python: a queue of the kernel's default
            # 500 packets would drop bursts of many connections that a device takes in its stride.
            ip("-n", namespace, "link", "set", name, "mtu", str(link_mtu), "txqueuelen",
               str(max(500, DEVICE_QUEUE_BYTES // link_mtu)), "up")
            ip("-n", namespace, "-6", "addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", name, "nodad")
        except BaseException:
            if fd is not None:
                os.close(fd)
            try:
                ip("netns", "delete", namespace)
            except NetnsError:
                pass
            raise
        return cls(namespace, fd, name, address, link_mtu)

    def command(self, args: Sequence[str]) -> List[str]:
        """The command line that runs `args` inside the namespace."""
        return ["ip", "netns", "exec", self.namespace, *args]

    def close(self) -> None:
        if self.tun_fd >= 0:
            # A non-persistent TUN interface disappears with its last descriptor.
            os.close(self.tun_fd)
            self.tun_fd = -1
        try:
            ip("netns", "delete", self.namespace)
        except NetnsError as e:
            if "No such file" not in str(e):
                raise

