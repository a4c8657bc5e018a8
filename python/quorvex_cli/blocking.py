"""Blocking quorvex calls awaited from the service's event loop."""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Callable


def run_in_thread(fn: Callable[..., Any], *args: Any) -> "asyncio.Future[Any]":
    """fn(*args) on a daemon thread of its own. Unlike asyncio.to_thread, a call still running
    (a tunnel start that waits for a silent device) never holds up the loop's or the program's
    end."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def deliver(outcome: Callable[[], None]) -> None:
        if not future.done():
            outcome()

    def run() -> None:
        try:
            result = fn(*args)
        except BaseException as e:  # handed over to the awaiting side
            error = e
            loop.call_soon_threadsafe(deliver, lambda: future.set_exception(error))
        else:
            loop.call_soon_threadsafe(deliver, lambda: future.set_result(result))

    threading.Thread(target=run, name=f"quorvex-{getattr(fn, '__name__', 'call')}", daemon=True).start()
    return future
