"""The one place where the service starts and closes tunnels, with quorvex's asyncio-native calls:
nothing waits on a thread, and cancelling a start unwinds it (a tunnel that came up meanwhile is
closed by the call itself)."""

from __future__ import annotations

import quorvex


async def open_tunnel(udid: str, mode: str) -> quorvex.Tunnel:
    return await quorvex.start_tunnel_async(udid, mode)


async def close_tunnel(tunnel: quorvex.Tunnel) -> None:
    await tunnel.aclose()
