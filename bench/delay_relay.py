"""A Unix-socket relay in front of the simulator's usbmuxd socket that holds every piece of data
for a fixed delay in each direction: a link with a longer round trip, where windows decide.
Runs as its own process so that it does not share the benchmark's interpreter lock.

    python3 bench/delay_relay.py LISTEN_PATH UPSTREAM_PATH DELAY_MS   (prints READY when listening)
"""

from __future__ import annotations

import asyncio
import os
import sys
import time

PIECE = 256 * 1024
# Pieces held per direction of one connection; a full hold stops reading (backpressure).
HELD_PIECES = 256


async def pump(reader: asyncio.StreamReader, writer: asyncio.StreamWriter, delay: float) -> None:
    held: asyncio.Queue = asyncio.Queue(HELD_PIECES)

    async def release() -> None:
        while True:
            due, data = await held.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    releaser = asyncio.ensure_future(release())
    try:
        while data := await reader.read(PIECE):
            await held.put((time.monotonic() + delay, data))
    except ConnectionError:
        pass
    await held.put((0.0, None))
    try:
        await releaser
    except ConnectionError:
        pass


async def main() -> None:
    listen_path, upstream_path, delay_ms = sys.argv[1], sys.argv[2], float(sys.argv[3])
    delay = delay_ms / 1000

    async def serve(reader, writer):
        up_reader, up_writer = await asyncio.open_unix_connection(upstream_path)
        await asyncio.gather(pump(reader, up_writer, delay), pump(up_reader, writer, delay),
                             return_exceptions=True)
        writer.close()
        up_writer.close()

    server = await asyncio.start_unix_server(serve, listen_path)
    print("READY", flush=True)
    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()
    loop.add_reader(sys.stdin.fileno(), lambda: stdin_closed.done() or stdin_closed.set_result(None))
    async with server:
        await stdin_closed
    os.unlink(listen_path)


if __name__ == "__main__":
    asyncio.run(main())
