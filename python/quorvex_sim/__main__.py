"""python -m quorvex_sim [--config FILE | --config-json TEXT | --demo]

Prints ``READY {json}`` once serving; stops on SIGTERM/SIGINT or when standard input closes.
Meanwhile each line on standard input is a command that plugs devices in and out, answered with
one line on standard output (standard input must not be a terminal: pipe into it, for example
``cat | python -m quorvex_sim --demo``).

"""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import sys
import threading

from .simulator import CONTROL_HELP, Simulator, demo_config


async def run(config: dict, watch_stdin: bool) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    sim = Simulator(config)
    try:
        info = await sim.start()
        print("READY " + json.dumps(info), flush=True)
        if watch_stdin:
            def serve_commands() -> None:
                try:
                    for line in sys.stdin.buffer:
                        if not line.strip():
                            continue
                        command = sim.control(line.decode(errors="replace"))
                        print(asyncio.run_coroutine_threadsafe(command, loop).result(), flush=True)
                finally:
                    loop.call_soon_threadsafe(stop.set)
            threading.Thread(target=serve_commands, daemon=True).start()
        await stop.wait()
    finally:
        await sim.close()
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m quorvex_sim", description=__doc__ + CONTROL_HELP,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--config", help="JSON configuration file")
    group.add_argument("--config-json", help="JSON configuration text")
    group.add_argument("--demo", action="store_true", help="one device with lockdown, CoreDeviceProxy and RSD")
    parser.add_argument("--no-stdin", action="store_true", help="do not stop when standard input closes")
    args = parser.parse_args()
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    elif args.config_json:
        config = json.loads(args.config_json)
    else:
        config = demo_config() if args.demo else {}
    watch_stdin = not args.no_stdin and not sys.stdin.isatty()
    return asyncio.run(run(config, watch_stdin))


if __name__ == "__main__":
    sys.exit(main())
