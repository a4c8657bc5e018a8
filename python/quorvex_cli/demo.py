"""The main job: the `quorvex` command lists the devices and holds a tunnel while this program
talks to a device service through it; then the same from Python in-process, with `with` and
`Tunnel.open_connection`. Uses the phone that usbmuxd reports, or the simulated device when
there is none.

    python -m quorvex_cli.demo [--udid UDID] [--mode userspace|kernel] [--simulated]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import sysconfig
import time
from typing import Any, Dict, List, Literal, Optional

import quorvex
from quorvex_sim import tunnel_client
from quorvex_sim.launcher import SimulatorNotReady, SimulatorProcess
from quorvex_sim.simulator import demo_config

# Bounds every wait for a reply from the device, and for the command to end after SIGINT.
IO_TIMEOUT = 20.0
# A real device's RSD port speaks HTTP/2 first: its answer to this preface shows the path works.
HTTP2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def start_simulated_device() -> SimulatorProcess:
    try:
        return SimulatorProcess(demo_config())
    except SimulatorNotReady:
        raise SystemExit("the simulated device did not start (it needs root for its network namespace)") from None


def real_devices() -> list:
    try:
        return quorvex.list_devices()
    except RuntimeError:
        return []


def quorvex_command() -> List[str]:
    """The installed console script, or the same command through this interpreter."""
    path = os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")])
    found = shutil.which("quorvex", path=path)
    return [found] if found else [sys.executable, "-m", "quorvex_cli"]


def exchange(sock: socket.socket, payload: bytes) -> bytes:
    """Sends `payload` and reads up to as many bytes back (less if the peer stops or goes quiet)."""
    reply = b""
    with sock:
        sock.sendall(payload)
        try:
            while len(reply) < len(payload):
                chunk = sock.recv(len(payload) - len(reply))
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            pass
    return reply


def with_the_command(udid: str, mode: str, port: Optional[int], payload: bytes) -> int:
    """`port` None: the device's RSD port."""
    command = quorvex_command()
    print("$ quorvex list", flush=True)
    listing = subprocess.run([*command, "list"])
    if listing.returncode != 0:
        return listing.returncode
    print(f"\n$ quorvex tunnel {udid} --mode {mode} --json   (held in the background)", flush=True)
    holder = subprocess.Popen([*command, "tunnel", udid, "--mode", mode, "--json"], stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline()
        if not line:
            return holder.wait()
        info = json.loads(line)
        print(line.strip())
        port = info["rsd_port"] if port is None else port
        # What `quorvex tunnel --json` printed is all another program needs to reach the device.
        sock = tunnel_client.connect(info["server_address"], port, info.get("userspace_port"), timeout=IO_TIMEOUT)
        reply = exchange(sock, payload)
        print(f"another program, through the held tunnel, port {port} answered: {reply!r}")
        holder.send_signal(signal.SIGINT)
        status = holder.wait(timeout=IO_TIMEOUT)
        print(f"quorvex tunnel ended on SIGINT with status {status}")
        return status
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


async def talk(tunnel: quorvex.Tunnel, port: int, payload: bytes, **kwargs: Any) -> bytes:
    reader, writer = await asyncio.wait_for(tunnel.open_connection(port, **kwargs), IO_TIMEOUT)
    writer.write(payload)
    await writer.drain()
    reply = await asyncio.wait_for(reader.read(len(payload)), IO_TIMEOUT)
    writer.close()
    return reply


def in_process(udid: str, mode: Literal["userspace", "kernel"], port: Optional[int], payload: bytes, tls: Optional[Dict[str, Any]]) -> None:
    print("\nIn-process:")
    started = time.monotonic()
    with quorvex.start_tunnel(udid, mode) as tunnel:
        print(f"{tunnel!r}  (up in {time.monotonic() - started:.2f} s)")
        for name in tunnel.services:
            features = ", ".join(tunnel.service_features[name]) or "-"
            print(f"  {name:60} port {tunnel.service_ports[name]:5}  features: {features}")
        port = tunnel.rsd_port if port is None else port
        reply = asyncio.run(talk(tunnel, port, payload))
        print(f"await tunnel.open_connection({port}): answered {reply!r}")
        if tls is not None:
            context = ssl.create_default_context(cadata=tls["tls_echo_root"])
            reply = asyncio.run(talk(tunnel, tls["tls_echo"], payload, ssl=context))
            print(f"await tunnel.open_connection({tls['tls_echo']}, ssl=context): answered {reply!r}")
    print("tunnel closed")


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m quorvex_cli.demo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--udid")
    parser.add_argument("--mode", default="userspace", choices=["userspace", "kernel"])
    parser.add_argument("--simulated", action="store_true", help="use the simulated device even if a phone is attached")
    args = parser.parse_args()

    devices = [] if args.simulated else real_devices()
    with contextlib.ExitStack() as cleanup:
        services: Dict[str, Any] = {}
        if not devices:
            print("No phone attached: starting the simulated device.", flush=True)
            sim = cleanup.enter_context(start_simulated_device())
            os.environ["USBMUXD_SOCKET_ADDRESS"] = sim.endpoint
            devices = quorvex.list_devices()
            services = sim.device().get("cdtunnel", {}).get("services", {})
        udid = args.udid or devices[0]["udid"]
        # The simulated device's echo service, or a real device's RSD port (None until known).
        port: Optional[int] = services.get("echo")
        payload = b"hello through the tunnel" if port is not None else HTTP2_PREFACE
        status = with_the_command(udid, args.mode, port, payload)
        if status != 0:
            return status
        in_process(udid, args.mode, port, payload, services if "tls_echo" in services else None)
        return 0


if __name__ == "__main__":
    sys.exit(main())
