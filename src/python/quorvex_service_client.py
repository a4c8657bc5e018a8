"""quorvex.service_tunnel(): a tunnel that `quorvex serve` holds, used from another process.

It asks the service's HTTP API where the device's tunnel is and offers what a Tunnel offers for
reaching the device; the tunnel itself stays the service's. Only the standard library is used.
Run by the extension, which gives its globals `Error` (quorvex.Error), `_open_connection` (the
connection of Tunnel.open_connection) and `_asyncio_proxy_patch` (an AsyncioProxyPatch without a
tunnel of this process to keep alive); its names end up in the quorvex module."""

import copy
import json

DEFAULT_URL = "http://127.0.0.1:19480"
# The service holds a request for at most this long (its ?wait= limit).
MAX_WAIT = 60.0
# Beyond the wait itself, how long the service may take to answer.
ANSWER_MARGIN = 10.0
# What a tunnel's object holds beyond connect_info().
_SERVICE_KEYS = ("udid", "mode", "started", "generation")


class ServiceError(Error):  # noqa: F821 (given by the extension)
    """The tunnel service could not be reached, has no tunnel up for the device, or gave an
    answer that is not one of its own."""


def _fetch(url, udid, wait):
    """(HTTP status, JSON body) of GET /tunnels/UDID[?wait=S] from the service at `url`."""
    import http.client
    import urllib.error
    import urllib.parse
    import urllib.request

    path = f"{url}/tunnels/{urllib.parse.quote(udid, safe='')}"
    if wait:
        path += f"?wait={wait:g}"
    try:
        try:
            with urllib.request.urlopen(path, timeout=wait + ANSWER_MARGIN) as reply:
                return reply.status, json.loads(reply.read())
        except urllib.error.HTTPError as e:
            with e:
                return e.code, json.loads(e.read())
    except (OSError, http.client.HTTPException, ValueError) as e:
        reason = getattr(e, "reason", None) or e
        raise ServiceError(f"tunnel service at {url}: {reason}") from None


def _tunnel_object(url, udid, wait):
    status, body = _fetch(url, udid, wait)
    if status == 200 and isinstance(body, dict) and body.get("udid") == udid:
        return body
    if status == 404:
        within = f" within {wait:g} s" if wait else ""
        raise ServiceError(f"tunnel service at {url}: no tunnel up for {udid}{within}")
    text = body.get("error") if isinstance(body, dict) else None
    raise ServiceError(f"tunnel service at {url}: {text or f'unexpected answer (status {status})'}")


def service_tunnel(udid, url=DEFAULT_URL, wait=10.0):
    """The tunnel that the `quorvex serve` service at `url` holds for `udid`.

    Waits up to `wait` seconds (at most 60; 0 asks once) for the tunnel to be up. Returns a
    `ServiceTunnel`; raises ServiceError (a quorvex.Error) naming the URL when the service
    cannot be reached or has no tunnel up for the device in that time."""
    wait = float(wait)
    if not 0 <= wait <= MAX_WAIT:  # NaN fails too
        raise ValueError(f"wait must be between 0 and {MAX_WAIT:g} seconds")
    url = url.rstrip("/")
    return ServiceTunnel(url, _tunnel_object(url, udid, wait))


class ServiceTunnel:
    """A tunnel held by the `quorvex serve` service (from service_tunnel()).

    Read-only attributes as on Tunnel (server_address, rsd_port, userspace_port, services,
    service_ports, service_features) plus udid, mode, generation and url; connect_info(),
    open_connection() and asyncio_proxy() reach the device as Tunnel's do. is_alive() asks the
    service whether it still holds this very tunnel."""

    __slots__ = ("_url", "_info")

    def __init__(self, url, info):
        self._url = url
        self._info = info

    url = property(lambda self: self._url, doc="The service's URL.")
    udid = property(lambda self: self._info["udid"])
    mode = property(lambda self: self._info["mode"])
    generation = property(lambda self: self._info["generation"], doc="The service's count of tunnels to the device.")
    server_address = property(lambda self: self._info["server_address"])
    rsd_port = property(lambda self: self._info["rsd_port"])
    userspace_port = property(lambda self: self._info.get("userspace_port"))
    services = property(lambda self: list(self._info["service_ports"]))
    service_ports = property(lambda self: dict(self._info["service_ports"]))
    service_features = property(lambda self: {k: list(v) for k, v in self._info["service_features"].items()})

    def connect_info(self):
        """Connect instructions for common tools, as Tunnel.connect_info() gives them."""
        return copy.deepcopy({k: v for k, v in self._info.items() if k not in _SERVICE_KEYS})

    async def open_connection(self, port, /, **kwargs):
        """(StreamReader, StreamWriter) of a connection to the device's tunnel address at `port`,
        as Tunnel.open_connection() makes it."""
        return await _open_connection(self, self.server_address, self.userspace_port, port, kwargs)  # noqa: F821

    def asyncio_proxy(self):
        """The AsyncioProxyPatch of Tunnel.asyncio_proxy(), aimed at the service's proxy."""
        return _asyncio_proxy_patch(self.server_address, self.userspace_port)  # noqa: F821

    def is_alive(self):
        """True while the service still holds this tunnel (the same generation)."""
        try:
            status, body = _fetch(self._url, self.udid, 0)
        except ServiceError:
            return False  # the service is gone, and its tunnels with it
        return status == 200 and isinstance(body, dict) and body.get("generation") == self.generation

    def __repr__(self):
        return (f"ServiceTunnel(udid={self.udid!r}, generation={self.generation}, server={self.server_address!r}, "
                f"userspace_port={self.userspace_port}, url={self._url!r})")
