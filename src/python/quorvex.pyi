"""Type stub for the quorvex extension module (installed as the stub-only package quorvex-stubs)."""

from asyncio import StreamReader, StreamWriter
from types import TracebackType
from typing import Any, Coroutine, Dict, List, Literal, Optional, Tuple, Type, TypedDict, final, type_check_only

from typing_extensions import NotRequired

__version__: str

@type_check_only
class DeviceInfo(TypedDict):
    """One item of list_devices()."""

    udid: str
    device_id: int
    connection_type: str

@type_check_only
class ConnectInfo(TypedDict):
    """What Tunnel.connect_info() returns; the last two keys only in userspace mode."""

    server_address: str
    rsd_port: int
    service_ports: Dict[str, int]
    service_features: Dict[str, List[str]]
    userspace_port: NotRequired[int]
    proxy_hint: NotRequired[str]

def list_devices() -> List[DeviceInfo]:
    """List all connected iOS devices visible to usbmuxd.

    Returns a list of dicts:
      {"udid": str, "device_id": int, "connection_type": str}
    """
    ...

def start_tunnel(udid: str, mode: Literal["userspace", "kernel"] = "userspace") -> Tunnel:
    """Start a CDTunnel to the given device.

    Args:
      udid: device UDID (from list_devices)
      mode: "userspace" (default, no root) or "kernel" (requires root/admin)

    Returns a `Tunnel` object. The tunnel stays alive while you hold the object.
    Call `tunnel.close()` or let it go out of scope to tear it down.
    """
    ...

@final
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
    def connect_info(self) -> ConnectInfo:
        """Connect instructions for common tools."""
        ...
    def asyncio_proxy(self) -> AsyncioProxyPatch:
        """Create a context manager that patches asyncio.open_connection so
        asyncio-based libraries can use this userspace tunnel transparently."""
        ...
    def is_alive(self) -> bool:
        """True while the tunnel's packet path runs; False after close() or once
        the path has ended on its own (device unplugged or rebooted, stream failed)."""
        ...
    def open_connection(
        self, port: int, /, **kwargs: Any
    ) -> Coroutine[Any, Any, Tuple[StreamReader, StreamWriter]]:
        """Open an asyncio connection to the device's tunnel address at `port`.

        Await it for (StreamReader, StreamWriter): through the local proxy in userspace
        mode, straight to the address in kernel mode; no patch is installed. Keyword
        arguments go to asyncio.open_connection (limit, ssl, server_hostname, ...); TLS
        starts inside the proxied connection."""
        ...
    def __enter__(self) -> Tunnel:
        """Return the tunnel itself."""
        ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc: Optional[BaseException] = None,
        _tb: Optional[TracebackType] = None,
    ) -> None:
        """Close the tunnel; an exception of the block is never suppressed."""
        ...

@final
class AsyncioProxyPatch:
    def install(self) -> None:
        """Install the asyncio.open_connection monkeypatch."""
        ...
    def restore(self) -> None:
        """Restore asyncio.open_connection to its original implementation."""
        ...
    def __enter__(self) -> AsyncioProxyPatch: ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc: Optional[BaseException] = None,
        _tb: Optional[TracebackType] = None,
    ) -> None: ...
