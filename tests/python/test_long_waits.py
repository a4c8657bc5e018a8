"""Connections that wait minutes, as a user's would: a connection the in-process stack keeps in
TimeWait past its lifetime while the client reads slowly, and a half-closed client reading a long
answer slowly while the device's probes of our closed window back off past the silence limit.
Each takes two minutes or more: run with QUORVEX_LONG_TESTS=1 (the test command runs faster
variants of both)."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import textwrap

import pytest

from conftest import SIM_PATH, needs_net_admin

pytestmark = [needs_net_admin,
              pytest.mark.skipif(os.environ.get("QUORVEX_LONG_TESTS") != "1", reason="set QUORVEX_LONG_TESTS=1")]

# One connection to the source service through the proxy, from a client with a small receive
# window that finishes sending at once and then pauses before it reads the whole answer; then a
# few echoes. Runs in its own process, so that a crash shows as its exit status.
SCENARIO = textwrap.dedent("""
    import os, socket, sys, time
    import quorvex
    from quorvex_sim import tunnel_client
    from quorvex_sim.services import source_stream

    count, pause = int(sys.argv[1]), float(sys.argv[2])
    tunnel = quorvex.start_tunnel(os.environ["UDID"])
    services = {"source": int(os.environ["SOURCE"]), "echo": int(os.environ["ECHO"])}
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", tunnel.userspace_port))
    s.sendall(tunnel_client.proxy_preamble(tunnel.server_address, services["source"]) + f"{count} 7\\n".encode())
    s.shutdown(socket.SHUT_WR)
    time.sleep(pause)
    s.settimeout(30)
    got = bytearray()
    while chunk := s.recv(1 << 20):
        got += chunk
    assert got == b"".join(source_stream(7, count)), f"{len(got)} of {count} bytes, or not the same"
    for i in range(3):
        e = tunnel_client.connect(tunnel.server_address, services["echo"], tunnel.userspace_port, timeout=10)
        e.sendall(b"again")
        assert e.recv(5) == b"again"
        e.close()
    tunnel.close()
    print("OK")
""")


@pytest.mark.parametrize("count, pause", [
    # The answer and the device's FIN all arrive while the client sleeps: TimeWait is reached at
    # once and outlasts its two minutes before the client reads.
    (5_000_000, 125.0),
    # Too long an answer to arrive while the client sleeps: the device probes our closed window,
    # ever less often, and nothing but our own probes shows that it is still there.
    (12_000_000, 100.0),
], ids=["time-wait-outlived", "closed-window-after-half-close"])
def test_slow_reader_after_half_close(start_sim, count, pause):
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"rsd": {"behaviour": "queued"}}}]})
    device = sim.device()
    env = dict(os.environ, PYTHONPATH=SIM_PATH, UDID=device["udid"],
               SOURCE=str(device["cdtunnel"]["services"]["source"]), ECHO=str(device["cdtunnel"]["services"]["echo"]))
    done = subprocess.run([sys.executable, "-c", SCENARIO, str(count), str(pause)], env=env, capture_output=True,
                          text=True, timeout=pause + 120)
    assert done.returncode == 0 and done.stdout.strip() == "OK", done.stderr[-3000:]
