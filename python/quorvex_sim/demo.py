"""The main job: list devices, open a userspace tunnel, show its services and talk to a device
service through the asyncio patch. Uses the phone that usbmuxd reports, or the simulated device
when there is none.

    python -m quorvex_sim.demo [--udid UDID] [--mode userspace|kernel] [--simulated]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
from typing import Optional

import quorvex


class SimulatedDevice:
    """The simulator as a child process; it tears itself down when its stdin closes."""

    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, "-m", "quorvex_sim", "--demo"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            self.close()
            raise SystemExit("the simulated device did not start (it needs root for its network namespace)")
        self.info = json.loads(line[len("READY "):])

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def real_devices() -> list:
    try:
        return quorvex.list_devices()
    except RuntimeError:
        return []


async def talk(tunnel: "quorvex.Tunnel", port: int, payload: bytes) -> bytes:
    with tunnel.asyncio_proxy():
        reader, writer = await asyncio.wait_for(asyncio.open_connection(tunnel.server_address, port), 10)
        writer.write(payload)
        await writer.drain()
        reply = await asyncio.wait_for(reader.read(len(payload)), 10)
        writer.close()
        return reply


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m quorvex_sim.demo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--udid")
    parser.add_argument("--mode", default="userspace", choices=["userspace", "kernel"])
    parser.add_argument("--simulated", action="store_true", help="use the simulated device even if a phone is attached")
    args = parser.parse_args()

    sim: Optional[SimulatedDevice] = None
    echo_port: Optional[int] = None
    devices = [] if args.simulated else real_devices()
    if not devices:
        print("No phone attached: starting the simulated device.")
        sim = SimulatedDevice()
        os.environ["USBMUXD_SOCKET_ADDRESS"] = sim.info["socket"]
        echo_port = sim.info["devices"][0].get("cdtunnel", {}).get("services", {}).get("echo")
        devices = quorvex.list_devices()
    try:
        print("Devices:")
        for d in devices:
            print(f"  {d['udid']}  device_id={d['device_id']}  {d['connection_type']}")
        udid = args.udid or devices[0]["udid"]
        started = time.monotonic()
        tunnel = quorvex.start_tunnel(udid, args.mode)
        print(f"\n{tunnel!r}  (up in {time.monotonic() - started:.2f} s)")
        for name in tunnel.services:
            features = ", ".join(tunnel.service_features[name]) or "-"
            print(f"  {name:60} port {tunnel.service_ports[name]:5}  features: {features}")
        print("connect_info:", tunnel.connect_info())
        if tunnel.userspace_port is not None:
            if echo_port is not None:
                reply = asyncio.run(talk(tunnel, echo_port, b"hello through the tunnel"))
                print(f"\necho service on port {echo_port} answered: {reply!r}")
            else:
                # A real device: its RSD endpoint speaks HTTP/2 first, so read its opening bytes.
                preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                reply = asyncio.run(talk(tunnel, tunnel.rsd_port, preface))
                print(f"\nRSD port {tunnel.rsd_port} answered {len(reply)} bytes")
        tunnel.close()
        print("tunnel closed")
        return 0
    finally:
        if sim is not None:
            sim.close()


if __name__ == "__main__":
    sys.exit(main())
