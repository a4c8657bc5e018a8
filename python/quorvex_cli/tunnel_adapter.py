"""The one place where the service starts and closes tunnels. For now the blocking start runs on
a thread of its own; the asyncio-native start replaces the body of `open_tunnel` and nothing else."""

from __future__ import annotations

import asyncio

import quorvex

from .blocking import run_in_thread


async def open_tunnel(udid: str, mode: str) -> quorvex.Tunnel:
    """quorvex.start_tunnel off the event loop. If the caller stops waiting, a tunnel that still
    comes up is closed at once instead of being left to the garbage collector."""
    start = run_in_thread(quorvex.start_tunnel, udid, mode)
    try:
        return await asyncio.shield(start)
    except asyncio.CancelledError:
        start.add_done_callback(_close_late_tunnel)
        raise


async def close_tunnel(tunnel: quorvex.Tunnel) -> None:
    tunnel.close()


def _close_late_tunnel(start: "asyncio.Future[quorvex.Tunnel]") -> None:
    if not start.cancelled() and start.exception() is None:
        start.result().close()
