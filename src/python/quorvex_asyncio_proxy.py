"""Reaches a device's tunnel address from asyncio through a quorvex userspace tunnel's local proxy:
a plain connection to 127.0.0.1, the proxy preamble, then TLS when it was asked for.

One code path serves Tunnel.open_connection and the asyncio.open_connection redirection. The
redirection keeps its state on the asyncio module, so patches of several tunnels share one stack."""

import asyncio
import ipaddress
import ssl as ssl_module

_STACK = "_quorvex_tunnel_proxy_stack"
_ORIGINAL = "_quorvex_original_open_connection"
# Set on every redirecting function: the function it forwards to.
_FORWARDS_TO = "_quorvex_forwards_to"

# Applied by the TLS upgrade after the preamble: TLS must start inside the proxied connection.
_TLS_KEYWORDS = ("ssl", "server_hostname", "ssl_handshake_timeout", "ssl_shutdown_timeout")
# About reaching the destination itself; meaningless (or harmful) for the IPv4 loopback hop.
_DESTINATION_KEYWORDS = ("host", "port", "family", "proto", "flags", "local_addr", "happy_eyeballs_delay",
                         "interleave", "all_errors")
# asyncio's default buffer limit of a stream reader.
_DEFAULT_LIMIT = 2**16


def _tls_context(options):
    """The context of the requested TLS upgrade, or None; rejects what asyncio rejects."""
    requested = options.get("ssl")
    if not requested:
        for name in _TLS_KEYWORDS[1:]:
            if options.get(name) is not None:
                raise ValueError(f"{name} is only meaningful with ssl")
        return None
    return ssl_module.create_default_context() if requested is True else requested


async def _start_tls(reader, writer, context, server_hostname, options, limit):
    timeouts = {k: options[k] for k in _TLS_KEYWORDS[2:] if options.get(k) is not None}
    if hasattr(writer, "start_tls"):  # Python 3.11 and later
        await writer.start_tls(context, server_hostname=server_hostname, **timeouts)
        return reader, writer
    # Earlier versions have no upgrade of a stream: new stream objects over the TLS transport.
    loop = asyncio.get_running_loop()
    tls_reader = asyncio.StreamReader(limit=limit, loop=loop)
    protocol = asyncio.StreamReaderProtocol(tls_reader, loop=loop)
    await writer.drain()
    transport = await loop.start_tls(writer.transport, protocol, context, server_hostname=server_hostname,
                                     **timeouts)
    protocol.connection_made(transport)
    return tls_reader, asyncio.StreamWriter(transport, protocol, tls_reader, loop)


async def connect_through_proxy(hop, proxy_port, host, port, rest, kwargs):
    """(reader, writer) of a connection to [host]:port through the local proxy at
    127.0.0.1:proxy_port; `hop` is the open_connection that makes the plain loopback connection."""
    # The target and the TLS options are checked before anything is opened.
    preamble = ipaddress.IPv6Address(host).packed + int(port).to_bytes(4, "little")
    tls = {k: kwargs[k] for k in _TLS_KEYWORDS if k in kwargs}
    context = _tls_context(tls)
    passed = {k: v for k, v in kwargs.items() if k not in _TLS_KEYWORDS and k not in _DESTINATION_KEYWORDS}
    reader, writer = await hop("127.0.0.1", proxy_port, *rest, **passed)
    try:
        writer.write(preamble)
        await writer.drain()
        if context is not None:
            # As asyncio does: the certificate is checked against the host unless told otherwise.
            server_hostname = tls.get("server_hostname")
            if server_hostname is None:
                server_hostname = host
            limit = passed.get("limit", _DEFAULT_LIMIT)
            reader, writer = await _start_tls(reader, writer, context, server_hostname, tls, limit)
    except BaseException:
        writer.close()
        raise
    return reader, writer


def _unpatched(asyncio_module):
    """asyncio's open_connection as it was before any of our redirections."""
    return getattr(asyncio_module, _ORIGINAL, None) or asyncio_module.open_connection


async def open_tunnel_connection(asyncio_module, tunnel, host, proxy_port, port, kwargs):
    """Tunnel.open_connection: through the proxy in userspace mode (proxy_port set), straight to
    the address in kernel mode. `tunnel` keeps the tunnel alive while the connection is made."""
    for name in ("host", "port"):
        if name in kwargs:
            raise TypeError(f"open_connection() got an unexpected keyword argument '{name}'")
    if proxy_port is None:
        return await _unpatched(asyncio_module)(host, port, **kwargs)
    return await connect_through_proxy(_unpatched(asyncio_module), proxy_port, host, port, (), kwargs)


def _make_open_connection(asyncio_module, saved):
    # The function to forward to is looked up on the asyncio module at every call, so code that
    # replaces the saved function is obeyed; after the last restore the attribute is gone, and a
    # reference taken while this was installed forwards to `saved`, the function it replaced.
    async def open_connection(*args, **kwargs):
        original = getattr(asyncio_module, _ORIGINAL, None) or saved
        if kwargs.get("sock") is not None:
            return await original(*args, **kwargs)
        if args:
            host = args[0]
            port = args[1] if len(args) >= 2 else kwargs.get("port")
            rest = args[2:]
        else:
            host = kwargs.get("host")
            port = kwargs.get("port")
            rest = ()
        if host is not None and port is not None:
            for _token, entry_host, proxy_port in reversed(getattr(asyncio_module, _STACK, None) or []):
                if entry_host == host:
                    return await connect_through_proxy(original, proxy_port, host, port, rest, kwargs)
        return await original(*args, **kwargs)

    setattr(open_connection, _FORWARDS_TO, saved)
    return open_connection


def install_tunnel_open_connection(asyncio_module, remote_host, proxy_port):
    if getattr(asyncio_module, _STACK, None) is None:
        saved = asyncio_module.open_connection
        setattr(asyncio_module, _ORIGINAL, saved)
        setattr(asyncio_module, _STACK, [])
        asyncio_module.open_connection = _make_open_connection(asyncio_module, saved)
    token = object()
    getattr(asyncio_module, _STACK).append((token, remote_host, proxy_port))
    return token


def restore_tunnel_open_connection(asyncio_module, token):
    stack = getattr(asyncio_module, _STACK, None)
    if stack is None:
        return
    remaining = [entry for entry in stack if entry[0] is not token]
    setattr(asyncio_module, _STACK, remaining)
    if remaining:
        return
    original = getattr(asyncio_module, _ORIGINAL, None)
    current = getattr(asyncio_module, "open_connection", None)
    # A function installed over ours stays: it forwards to ours, which now forwards everything.
    if original is not None and getattr(current, _FORWARDS_TO, None) is original:
        asyncio_module.open_connection = original
    for name in (_STACK, _ORIGINAL):
        if hasattr(asyncio_module, name):
            delattr(asyncio_module, name)
