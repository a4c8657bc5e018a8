"""Type stub for the quorvex extension module."""

from types import TracebackType
from typing import Dict, List, Optional, Type

def list_devices() -> List[Dict[str, object]]:
    """List all connected iOS devices visible to usbmuxd.

    Returns a list of dicts:
      {"udid": str, "device_id": int, "connection_type": str}
    """
    ...

def start_tunnel(udid: str, mode: str = "userspace") -> "Tunnel":
    """Start a CDTunnel to the given device.

    Args:
      udid: device UDID (from list_devices)
      mode: "userspace" (default, no root) or "kernel" (requires root/admin)

    Returns a `Tunnel` object. The tunnel stays alive while you hold the object.
    Call `tunnel.close()` or let it go out of scope to tear it down.
    """
    ...

class Tunnel:
    """A live iOS CDTunnel.

    Keep this object alive for the duration of your session.
    The tunnel is torn down when you call `close()` or when the object is GC'd.

    Attributes:
      server_address (str):  Device's tunnel IPv6 address
      rsd_port (int):        RSD service discovery port
      userspace_port (int|None): Local TCP port for the userspace proxy
      services (list[str]):  Discovered RSD service names
      service_ports (dict[str, int]): RSD service names mapped to device ports
      service_features (dict[str, list[str]]): Every RSD service's advertised
        capability identifiers; an empty list means metadata was not advertised
    """

    @property
    def server_address(self) -> str: ...
    @property
    def rsd_port(self) -> int: ...
    @property
    def userspace_port(self) -> Optional[int]: ...
    @property
    def services(self) -> List[str]: ...
    @property
    def service_ports(self) -> Dict[str, int]: ...
    @property
    def service_features(self) -> Dict[str, List[str]]: ...
    @property
    def end_reason(self) -> Optional[str]:
        """Why the packet path ended on its own (str), or None while it runs and after a plain close()."""
        ...
    def close(self) -> None:
        """Close the tunnel and release device resources."""
        ...
    def connect_info(self) -> Dict[str, object]:
        """Connect instructions for common tools."""
        ...
    def asyncio_proxy(self) -> "AsyncioProxyPatch":
        """Create a context manager that patches asyncio.open_connection so
        asyncio-based libraries can use this userspace tunnel transparently."""
        ...
    def is_alive(self) -> bool:
        """True while the tunnel's packet path runs; False after close() or once
        the path has ended on its own (device unplugged or rebooted, stream failed)."""
        ...

class AsyncioProxyPatch:
    def install(self) -> None:
        """Install the asyncio.open_connection monkeypatch."""
        ...
    def restore(self) -> None:
        """Restore asyncio.open_connection to its original implementation."""
        ...
    def __enter__(self) -> "AsyncioProxyPatch": ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc: Optional[BaseException] = None,
        _tb: Optional[TracebackType] = None,
    ) -> None: ...
