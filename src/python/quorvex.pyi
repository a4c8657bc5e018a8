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
class DeviceEvent(TypedDict):
    """One item of a DeviceWatcher."""

    event: Literal["attached", "detached"]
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

@type_check_only
class TunnelStats(TypedDict):
    """What Tunnel.stats() returns."""

    bytes_to_device: int
    bytes_from_device: int
    connections_open: int
    connections_total: int
    connections_refused: int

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

async def list_devices_async() -> List[DeviceInfo]:
    """Await the list of list_devices() without blocking the event loop.

    Raises the same errors as list_devices()."""
    ...

async def start_tunnel_async(udid: str, mode: Literal["userspace", "kernel"] = "userspace") -> Tunnel:
    """Await the Tunnel of start_tunnel() without blocking the event loop.

    Same arguments, checks and errors as start_tunnel(). Cancelling the awaiting task
    cancels the start: CancelledError reaches the caller once everything the start
    had opened is released."""
    ...

def watch_devices() -> DeviceWatcher:
    """Watch devices come and go through usbmuxd.

    Returns a `DeviceWatcher`. Iterating it waits for the next event and yields
      {"event": "attached" | "detached", "udid": str, "device_id": int,
       "connection_type": str}
    The devices already present come first, as "attached". Close it with `close()`
    or a `with` block.
    """
    ...

@final
class DeviceWatcher:
    """Devices coming and going, as usbmuxd reports them (from watch_devices()).

    Iterate it (`for`, `next()`) to wait for each event; Ctrl-C interrupts a wait.
    `async for` waits on the running event loop without blocking it.
    The iteration ends after `close()` (also from another thread, which ends a wait
    there) or the end of a `with` block. usbmuxd going away raises an error.
    """

    def __iter__(self) -> DeviceWatcher: ...
    def __next__(self) -> DeviceEvent: ...
    def __aiter__(self) -> DeviceWatcher: ...
    def __anext__(self) -> Coroutine[Any, Any, DeviceEvent]: ...
    def close(self) -> None:
        """Stop watching: close the usbmuxd connection; the iteration ends."""
        ...
    def __enter__(self) -> DeviceWatcher:
        """Return the watcher itself."""
        ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc: Optional[BaseException] = None,
        _tb: Optional[TracebackType] = None,
    ) -> None:
        """Close the watcher; an exception of the block is never suppressed."""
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
    def stats(self) -> TunnelStats:
        """What the tunnel has carried: {"bytes_to_device", "bytes_from_device" (IPv6
        packet bytes), "connections_open", "connections_total", "connections_refused" (the
        userspace proxy's; 0 in kernel mode)}, all int."""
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
    async def aclose(self) -> None:
        """Awaitable close(): closes the tunnel when awaited, without blocking the loop."""
        ...
    async def __aenter__(self) -> Tunnel:
        """Await the tunnel itself."""
        ...
    async def __aexit__(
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

def service_tunnel(udid: str, url: str = "http://127.0.0.1:19480", wait: float = 10.0) -> ServiceTunnel:
    """The tunnel that the `quorvex serve` service at `url` holds for `udid`.

    Waits up to `wait` seconds (at most 60; 0 asks once) for the tunnel to be up. Returns a
    `ServiceTunnel`; raises ServiceError (a quorvex.Error) naming the URL when the service
    cannot be reached or has no tunnel up for the device in that time."""
    ...

class ServiceTunnel:
    """A tunnel held by the `quorvex serve` service (from service_tunnel()).

    Read-only attributes as on Tunnel (server_address, rsd_port, userspace_port, services,
    service_ports, service_features) plus udid, mode, generation and url; connect_info(),
    open_connection() and asyncio_proxy() reach the device as Tunnel's do. is_alive() asks the
    service whether it still holds this very tunnel."""

    def __init__(self, url: str, info: Dict[str, Any]) -> None: ...
    @property
    def url(self) -> str:
        """The service's URL."""
        ...
    @property
    def udid(self) -> str: ...
    @property
    def mode(self) -> Literal["userspace", "kernel"]: ...
    @property
    def generation(self) -> int:
        """The service's count of tunnels to the device."""
        ...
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
    def connect_info(self) -> ConnectInfo:
        """Connect instructions for common tools, as Tunnel.connect_info() gives them."""
        ...
    async def open_connection(self, port: int, /, **kwargs: Any) -> Tuple[StreamReader, StreamWriter]:
        """(StreamReader, StreamWriter) of a connection to the device's tunnel address at `port`,
        as Tunnel.open_connection() makes it."""
        ...
    def asyncio_proxy(self) -> AsyncioProxyPatch:
        """The AsyncioProxyPatch of Tunnel.asyncio_proxy(), aimed at the service's proxy."""
        ...
    def is_alive(self) -> bool:
        """True while the service still holds this tunnel (the same generation)."""
        ...

class Error(RuntimeError):
    """A quorvex operation failed; the text tells what failed, from the outside in.

    A RuntimeError, so code that catches RuntimeError catches it too. Each kind of failure
    has a subclass; a time limit that ran out is also a TimeoutError."""

class UsbmuxError(Error):
    """usbmuxd could not be reached, or it failed a request."""

class LockdownError(Error):
    """The device's lockdown service failed: session, TLS or service start."""

class PairRecordError(Error):
    """The host's pair record for the device is missing or unusable."""

class TunnelError(Error):
    """The CoreDevice tunnel could not be set up."""

class XpcError(Error):
    """RemoteXPC with the device failed."""

class ProtocolError(Error):
    """A peer sent something that quorvex cannot accept."""

class DeviceNotFoundError(Error):
    """usbmuxd lists no device with the requested UDID."""

class UnsupportedError(Error):
    """The operation is not supported."""

class TransportError(Error):
    """A connection quorvex made itself failed (I/O)."""

class UsbmuxTimeoutError(UsbmuxError, TimeoutError):
    """usbmuxd did not answer within its time limit."""

class LockdownTimeoutError(LockdownError, TimeoutError):
    """The device's lockdown service did not answer within its time limit."""

class TunnelTimeoutError(TunnelError, TimeoutError):
    """The device did not set up the tunnel within its time limit."""

class XpcTimeoutError(XpcError, TimeoutError):
    """The device did not answer RemoteXPC within its time limit."""

class TransportTimeoutError(TransportError, TimeoutError):
    """A connection quorvex made itself timed out."""

class ServiceError(Error):
    """The tunnel service could not be reached, has no tunnel up for the device, or gave an
    answer that is not one of its own."""
