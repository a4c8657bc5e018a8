"""The installed type stub as a type checker sees it: found without configuration, with the
mode as a Literal, TypedDict results, final classes, the context-manager and connection methods,
the async calls, `async for` over a watcher, the service's tunnels and the error classes. (The test command also checks the stub against the built module with mypy.stubtest.)"""

from __future__ import annotations

import re
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

USER_CODE = textwrap.dedent("""\
    import asyncio
    import quorvex

    for d in quorvex.list_devices():
        reveal_type(d["device_id"])
    quorvex.start_tunnel("x", "Kernel")
    with quorvex.start_tunnel("x", mode="kernel") as tunnel:
        reveal_type(tunnel)
        info = tunnel.connect_info()
        reveal_type(info["rsd_port"])
        info["services"]

    class Mine(quorvex.Tunnel):
        pass

    async def talk(tunnel: quorvex.Tunnel) -> None:
        reader, writer = await tunnel.open_connection(62078, ssl=True, limit=1 << 20)
        reveal_type(reader)
        with tunnel.asyncio_proxy() as patch:
            reveal_type(patch)

    async def start(udid: str) -> None:
        try:
            async with await quorvex.start_tunnel_async(udid, "kernel") as tunnel:
                reveal_type(tunnel)
            await tunnel.aclose()
            reveal_type(await quorvex.list_devices_async())
        except quorvex.TunnelTimeoutError as e:
            reveal_type(e)
        quorvex.start_tunnel_async(udid, "Kernel")
    with quorvex.watch_devices() as watcher:
        for event in watcher:
            reveal_type(event["event"])

    async def watch_and_reach(udid: str) -> None:
        async for event in quorvex.watch_devices():
            reveal_type(event["device_id"])
        remote = quorvex.service_tunnel(udid, wait=2.0)
        reader, writer = await remote.open_connection(62078)
        reveal_type(writer)
        with remote.asyncio_proxy():
            remote.rsd_port = 1
        try:
            remote.is_alive()
        except quorvex.ServiceError as e:
            reveal_type(e)
""")

# (line, pattern) of what mypy must say; older versions print "builtins.int" for "int".
EXPECTED = [
    (5, r'Revealed type is "(builtins\.)?int"'),
    (6, r'Argument 2 to "start_tunnel" has incompatible type "Literal\[\'Kernel\'\]"'),
    (8, r'Revealed type is "quorvex\.Tunnel"'),
    (10, r'Revealed type is "(builtins\.)?int"'),
    (11, r'"ConnectInfo" has no key "services"'),
    (13, r'Cannot inherit from final class "Tunnel"'),
    (18, r'Revealed type is "asyncio\.streams\.StreamReader"'),
    (20, r'Revealed type is "quorvex\.AsyncioProxyPatch"'),
    (25, r'Revealed type is "quorvex\.Tunnel"'),
    (27, r'Revealed type is "(builtins\.)?list\[TypedDict\(\'?quorvex\.DeviceInfo'),
    (29, r'Revealed type is "quorvex\.TunnelTimeoutError"'),
    (30, r'Argument 2 to "start_tunnel_async" has incompatible type "Literal\[\'Kernel\'\]"'),
    (33, r'Revealed type is ".*Literal\[\'attached\'\].*Literal\[\'detached\'\]'),
    (37, r'Revealed type is "(builtins\.)?int"'),
    (40, r'Revealed type is "asyncio\.streams\.StreamWriter"'),
    (42, r'Property "rsd_port" defined in "ServiceTunnel" is read-only'),
    (46, r'Revealed type is "quorvex\.ServiceError"'),
]


def test_type_checkers_find_a_precise_stub(tmp_path):
    (tmp_path / "user.py").write_text(USER_CODE)
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                           "--python-executable", sys.executable, "user.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    said = [(int(m.group(1)), m.group(2), m.group(3))
            for m in re.finditer(r"^user\.py:(\d+): (\w+): (.*)$", done.stdout, re.M)]
    for line, pattern in EXPECTED:
        assert any(l == line and re.search(pattern, text) for l, _, text in said), (line, pattern, done.stdout)
    # Nothing else is an error: the stub is found (no "missing library stubs") and fits correct code.
    errors = {l for l, kind, _ in said if kind == "error"}
    assert errors == {6, 11, 13, 30, 42}, done.stdout
