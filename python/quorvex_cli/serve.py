"""quorvex serve: a tunnel for every attached device, and where each one is, over HTTP.

Device events (`async for` over quorvex.watch_devices()), the service itself (quorvex_cli.service)
and the API's answers run on one asyncio loop; the API's server (quorvex_cli.http_api) has a
thread per request."""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import signal
import threading

import quorvex

from .blocking import run_in_thread
from .http_api import ApiServer
from .service import MAX_RETRY_DELAY, REWATCH_DELAY, TunnelService

log = logging.getLogger("quorvex_cli.serve")

DEFAULT_PORT = 19480
DEFAULT_HOST = "127.0.0.1"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


async def follow_devices(service: TunnelService) -> None:
    """Feeds usbmuxd's events to the service until cancelled; usbmuxd going away (or absent) ends
    no tunnel service: its devices count as detached and the watch is opened again."""
    delay = REWATCH_DELAY
    while True:
        try:
            # Opening is one blocking exchange with usbmuxd: on a thread, so that a daemon that
            # does not answer never holds up the API.
            watcher = await run_in_thread(quorvex.watch_devices)
        except RuntimeError as e:
            log.warning("cannot watch usbmuxd: %s; next try in %g s", e, delay)
            await asyncio.sleep(delay)
            delay = min(delay * 2, MAX_RETRY_DELAY)
            continue
        delay = REWATCH_DELAY
        with watcher:
            try:
                async for event in watcher:
                    if event["event"] == "attached":
                        service.attached(event["udid"], event["device_id"], event["connection_type"])
                    else:
                        service.detached(event["udid"], event["device_id"])
            except RuntimeError as e:
                log.warning("usbmuxd watch ended: %s", e)
                service.forget_all()


async def serve(args: argparse.Namespace) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in STOP_SIGNALS:
        loop.add_signal_handler(sig, stop.set)
    service = TunnelService(args.mode)
    try:
        server = ApiServer((args.host, args.port), service, loop, log)
    except OSError as e:
        raise RuntimeError(f"cannot serve on {args.host} port {args.port}: {e.strerror or e}") from None
    serving = threading.Thread(target=server.serve_forever, name="quorvex-serve-http", daemon=True)
    serving.start()
    follower = asyncio.ensure_future(follow_devices(service))
    try:
        if args.json:
            print(json.dumps({"url": server.url}), flush=True)
        else:
            print(f"serving on {server.url}; Ctrl-C stops", flush=True)
        await stop.wait()
    finally:
        follower.cancel()
        await asyncio.gather(follower, return_exceptions=True)
        await service.close()
        server.shutdown()
        server.server_close()
    return 0


def run_serve(args: argparse.Namespace) -> int:
    # The loop's handlers take over from the interrupting ones once it runs.
    return asyncio.run(serve(args))


def add_parser(commands, parents) -> None:
    parser = commands.add_parser(
        "serve", parents=parents, help="keep a tunnel to every attached device and serve where they are",
        description="Keep one tunnel per attached device (started when it attaches, closed when it "
                    "detaches, restarted when it ends on its own) and serve JSON over HTTP: GET /devices, "
                    "/tunnels, /tunnels/UDID[?wait=S], /metrics (Prometheus). SIGINT or SIGTERM closes every tunnel.")
    parser.add_argument("--mode", choices=["userspace", "kernel"], default="userspace",
                        help="userspace (default, no root) or kernel (TUN interfaces, needs root)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"port of the HTTP API (default {DEFAULT_PORT}; 0 picks a free one)")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help=f"address of the HTTP API (default {DEFAULT_HOST}); the proxies stay on 127.0.0.1")
    parser.add_argument("--json", action="store_true", help='one line {"url": ...} once serving')
    parser.set_defaults(run=run_serve)
