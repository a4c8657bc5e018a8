"""A Unix-socket relay in front of the simulator's usbmuxd socket that holds every piece of data
for a fixed delay in each direction: a link with a longer round trip, where windows decide.
Runs as its own process so that it does not share the benchmark's interpreter lock; a thread per
direction sleeps to each piece's due time (an event loop's millisecond timers would add up to a
millisecond more each way).

    python3 bench/delay_relay.py LISTEN_PATH UPSTREAM_PATH DELAY_MS   (prints READY when listening)
"""

from __future__ import annotations

import os
import queue
import socket
import sys
import threading
import time

PIECE = 256 * 1024
# Pieces held per direction of one connection; a full hold stops reading (backpressure).
HELD_PIECES = 256


def pump(source: socket.socket, destination: socket.socket, delay: float) -> None:
    """Reads `source` and writes each piece to `destination` `delay` seconds after it came; the
    end of stream follows the last piece."""
    held: queue.Queue = queue.Queue(HELD_PIECES)

    def release() -> None:
        broken = False
        while (item := held.get())[1] is not None:
            due, data = item
            if broken:
                continue  # keep taking pieces so that the reader never blocks on a full hold
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                destination.sendall(data)
            except OSError:
                broken = True
        try:
            destination.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    releaser = threading.Thread(target=release, daemon=True)
    releaser.start()
    try:
        while data := source.recv(PIECE):
            held.put((time.monotonic() + delay, data))
    except OSError:
        pass
    held.put((0.0, None))
    releaser.join()


def serve(client: socket.socket, upstream_path: str, delay: float) -> None:
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(upstream_path)
    except OSError:
        client.close()
        upstream.close()
        return
    directions = [threading.Thread(target=pump, args=(client, upstream, delay), daemon=True),
                  threading.Thread(target=pump, args=(upstream, client, delay), daemon=True)]
    for d in directions:
        d.start()
    for d in directions:
        d.join()
    client.close()
    upstream.close()


def main() -> None:
    listen_path, upstream_path, delay_ms = sys.argv[1], sys.argv[2], float(sys.argv[3])
    delay = delay_ms / 1000
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(listen_path)
    listener.listen(64)

    def accept() -> None:
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(client, upstream_path, delay), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print("READY", flush=True)
    sys.stdin.read()  # until the benchmark closes our input
    os.unlink(listen_path)
    # Connections still open go with the process.
    os._exit(0)


if __name__ == "__main__":
    main()
