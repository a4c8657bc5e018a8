"""Redirects asyncio.open_connection calls for quorvex userspace tunnels through their local proxy.

All state lives on the asyncio module, so patches of several tunnels share one stack."""

import ipaddress

_STACK = "_quorvex_tunnel_proxy_stack"
_ORIGINAL = "_quorvex_original_open_connection"


def _make_open_connection(asyncio_module):
    async def open_connection(*args, **kwargs):
        original = getattr(asyncio_module, _ORIGINAL)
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
                    # Check the target before a proxy connection exists, so nothing is left open.
                    packed = ipaddress.IPv6Address(host).packed
                    port_number = int(port)
                    preamble = packed + port_number.to_bytes(4, "little")
                    passed = {k: v for k, v in kwargs.items() if k not in ("host", "port")}
                    reader, writer = await original("127.0.0.1", proxy_port, *rest, **passed)
                    try:
                        writer.write(preamble)
                        await writer.drain()
                    except BaseException:
                        writer.close()
                        raise
                    return reader, writer
        return await original(*args, **kwargs)

    return open_connection


def install_tunnel_open_connection(asyncio_module, remote_host, proxy_port):
    if getattr(asyncio_module, _STACK, None) is None:
        setattr(asyncio_module, _ORIGINAL, asyncio_module.open_connection)
        setattr(asyncio_module, _STACK, [])
        asyncio_module.open_connection = _make_open_connection(asyncio_module)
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
    if original is not None:
        asyncio_module.open_connection = original
    for name in (_STACK, _ORIGINAL):
        if hasattr(asyncio_module, name):
            delattr(asyncio_module, name)
