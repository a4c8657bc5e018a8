"""quorvex --version
quorvex list [--json]
quorvex tunnel [UDID] [--mode userspace|kernel] [--json]
quorvex serve [--mode userspace|kernel] [--port PORT] [--host ADDRESS] [--json]

`tunnel` holds the tunnel until SIGINT (Ctrl-C) or SIGTERM, then closes it and exits 0; a tunnel
that ends on its own (device unplugged or rebooted) ends the command with the reason on standard
error and exit status 1. Errors go to standard error with exit status 1. -v, -vv and -vvv show quorvex's own logs (INFO, DEBUG,
TRACE) on standard error."""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import signal
import sys
from typing import Callable, List, Optional, Sequence

import quorvex

from . import serve

# quorvex_core's TRACE events reach Python logging at this level.
TRACE = 5
# The quorvex_core level for no -v, -v, -vv and -vvv; without -v nothing is shown.
VERBOSITY_LEVELS = (None, logging.INFO, logging.DEBUG, TRACE)
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# Exit status after an interruption before the tunnel was up (128 + SIGINT, as shells report it).
EXIT_INTERRUPTED = 130
# How often a held tunnel is checked for having ended on its own; an unplug shows well within 2 s.
LIVENESS_INTERVAL = 0.25


class CommandError(Exception):
    """A failure reported as its text on standard error, exit status 1."""


def configure_logging(verbosity: int) -> None:
    level = VERBOSITY_LEVELS[min(verbosity, len(VERBOSITY_LEVELS) - 1)]
    if level is None:
        return
    logging.addLevelName(TRACE, "TRACE")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s"))
    # The core's events, and the service's own (quorvex serve).
    for name in ("quorvex_core", "quorvex_cli"):
        logger = logging.getLogger(name)
        logger.addHandler(handler)
        logger.setLevel(level)


def run_list(args: argparse.Namespace) -> int:
    devices = quorvex.list_devices()
    if args.json:
        print(json.dumps(devices))
        return 0
    if not devices:
        print("no device attached", file=sys.stderr)
    for d in devices:
        print(f"{d['udid']}  device_id={d['device_id']}  {d['connection_type']}")
    return 0


def pick_udid(given: Optional[str]) -> str:
    """The given UDID, or the one device attached (seen once or over several connections)."""
    if given:
        return given
    udids = list(dict.fromkeys(d["udid"] for d in quorvex.list_devices()))
    if not udids:
        raise CommandError("no device attached")
    if len(udids) > 1:
        raise CommandError("several devices attached; name one: " + ", ".join(udids))
    return udids[0]


def describe(tunnel: quorvex.Tunnel, udid: str, mode: str) -> List[str]:
    lines = [f"tunnel to {udid} ({mode} mode)",
             f"  address   {tunnel.server_address}",
             f"  rsd port  {tunnel.rsd_port}"]
    if tunnel.userspace_port is not None:
        lines.append(f"  proxy     127.0.0.1:{tunnel.userspace_port} "
                     "(send 16 bytes of IPv6 address and the port as 4 bytes little-endian)")
    lines.append(f"  services  {len(tunnel.services)}")
    lines += [f"    {port:5}  {name}" for name, port in tunnel.service_ports.items()]
    return lines


async def hold(announce: Callable[[], None], alive: Callable[[], bool]) -> bool:
    """Announces once the stop signals are caught (so none is missed), then waits for one: True.
    False as soon as `alive()` turns False first."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in STOP_SIGNALS:
        loop.add_signal_handler(sig, stop.set)
    announce()
    while alive():
        try:
            await asyncio.wait_for(stop.wait(), LIVENESS_INTERVAL)
            return True
        except asyncio.TimeoutError:
            pass
    return stop.is_set()


def run_tunnel(args: argparse.Namespace) -> int:
    udid = pick_udid(args.udid)
    with quorvex.start_tunnel(udid, args.mode) as tunnel:
        def announce() -> None:
            if args.json:
                print(json.dumps({**tunnel.connect_info(), "udid": udid, "mode": args.mode}), flush=True)
            else:
                print("\n".join(describe(tunnel, udid, args.mode)))
                print("holding the tunnel; Ctrl-C closes it", flush=True)

        if not asyncio.run(hold(announce, tunnel.is_alive)):
            raise CommandError(f"tunnel ended: {tunnel.end_reason}")
    if not args.json:
        print("tunnel closed")
    return 0


def build_parser() -> argparse.ArgumentParser:
    verbose = argparse.ArgumentParser(add_help=False)
    verbose.add_argument("-v", "--verbose", action="count", default=argparse.SUPPRESS,
                         help="show quorvex's logs on standard error (-vv, -vvv: more)")
    parser = argparse.ArgumentParser(prog="quorvex", description="Reach iOS devices attached through usbmuxd.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {quorvex.__version__}")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="show quorvex's logs on standard error (-vv, -vvv: more)")
    commands = parser.add_subparsers(dest="command", required=True)

    listing = commands.add_parser("list", parents=[verbose], help="list the devices usbmuxd sees")
    listing.add_argument("--json", action="store_true", help="one JSON array of the devices")
    listing.set_defaults(run=run_list)

    tunnel = commands.add_parser("tunnel", parents=[verbose], help="hold a tunnel until SIGINT or SIGTERM",
                                 description="Start a tunnel, print its details and hold it until SIGINT "
                                             "(Ctrl-C) or SIGTERM, or until it ends on its own (exit "
                                             "status 1).")
    tunnel.add_argument("udid", nargs="?", help="the device (default: the one device attached)")
    tunnel.add_argument("--mode", choices=["userspace", "kernel"], default="userspace",
                        help="userspace (default, no root) or kernel (a TUN interface, needs root)")
    tunnel.add_argument("--json", action="store_true",
                        help="one line: connect_info() with \"udid\" and \"mode\"")
    tunnel.set_defaults(run=run_tunnel)

    serve.add_parser(commands, [verbose])
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    configure_logging(args.verbose)
    # Until the tunnel is held, SIGTERM interrupts like Ctrl-C, so a tunnel being started is closed.
    # SIGINT too when started in the background, where it arrives ignored.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.default_int_handler)
    try:
        return args.run(args)
    except (RuntimeError, ValueError, CommandError) as e:
        print(e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
