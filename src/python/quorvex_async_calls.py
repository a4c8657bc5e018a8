"""Awaits quorvex's core calls on the caller's event loop.

A core call runs on quorvex's runtime; when it is done, a runtime thread hands the news to the
loop with call_soon_threadsafe, which wakes the awaiting coroutine. Nothing waits in a thread of
its own and nothing polls."""

import asyncio
import functools


def _wake(done):
    if not done.done():
        done.set_result(None)


async def await_core_call(call):
    """The result of `call` (an object of the extension that is started once), or its error.

    Cancelling the awaiting task cancels the core operation and waits until it has unwound, so
    that whatever it opened is released before CancelledError reaches the caller."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    call.start(functools.partial(loop.call_soon_threadsafe, _wake, done))
    try:
        # Shielded: only the core operation's end completes `done`.
        await asyncio.shield(done)
    except GeneratorExit:
        # Closed without being awaited to the end (its loop is going away): nothing to wait on.
        call.cancel()
        raise
    except asyncio.CancelledError:
        call.cancel()
        while not done.done():
            try:
                await asyncio.shield(done)
            except asyncio.CancelledError:
                pass  # already on the way out; the operation's end is what is awaited
        call.discard()
        raise
    return call.result()


async def returning(value):
    return value


async def closing(closeable):
    closeable.close()


async def ending():
    """The awaitable of an asynchronous iterator that has ended."""
    raise StopAsyncIteration
