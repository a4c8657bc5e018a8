"""What the simulator's child processes (data services, RSD endpoint) share: they serve until the
parent terminates them or lets go of their standard input, and connections still open at that
moment end quietly."""

from __future__ import annotations

import asyncio
import os
import signal
import stat
import sys
import threading
from typing import Awaitable, Callable

Handler = Callable[[asyncio.StreamReader, asyncio.StreamWriter], Awaitable[None]]


async def wait_until_stopped() -> None:
    """Returns on SIGTERM or SIGINT, or when standard input, a pipe from the parent, closes."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    def wait_stdin() -> None:
        try:
            while os.read(sys.stdin.fileno(), 4096):
                pass
        except OSError:
            pass
        try:
            loop.call_soon_threadsafe(stop.set)
        except RuntimeError:
            pass  # the loop is already gone

    if stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        threading.Thread(target=wait_stdin, daemon=True).start()
    await stop.wait()


def quiet_at_shutdown(handler: Handler) -> Handler:
    """A connection handler cancelled because the process stops returns instead of raising; the
    stream machinery would otherwise print the cancellation as an error."""

    async def run(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            await handler(reader, writer)
        except asyncio.CancelledError:
            writer.close()

    return run
