"""Tunnels from Python against the simulated device: attributes, modes, RSD behaviours, lifetime,
the asyncio patch, and the failures users see."""

from __future__ import annotations

import asyncio
import gc
import os
import socket
import ssl
import subprocess
import sys
import textwrap
import time

import pytest

import quorvex
from conftest import SIM_PATH, census, needs_net_admin, refuses, tun_interfaces, wait_until

pytestmark = needs_net_admin

RSD_SERVICES = {
    "b.svc": {"port": 50001, "features": ["f.two", "f.one"]},
    "a.svc": {"port": 50002, "features": []},
    "B.svc": {"port": 50003, "features": ["x"]},
}


def device(rsd_behaviour="queued", **cdtunnel):
    cfg = {"rsd": {"behaviour": rsd_behaviour, "services": RSD_SERVICES}}
    cfg.update(cdtunnel)
    return {"lockdown": {}, "cdtunnel": cfg}


async def echo(host, port, payload=b"ping", via=None):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
    writer.write(payload)
    await writer.drain()
    got = await asyncio.wait_for(reader.readexactly(len(payload)), 10)
    writer.close()
    return got


def echo_via_patch(tunnel, port, payload=b"ping"):
    async def go():
        with tunnel.asyncio_proxy():
            return await echo(tunnel.server_address, port, payload)
    return asyncio.run(go())


def test_userspace_tunnel_snapshot_and_traffic(start_sim):
    sim = start_sim({"devices": [device()]})
    facts = sim.device()["cdtunnel"]
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    assert tunnel.server_address == facts["server_address"]
    assert tunnel.rsd_port == facts["rsd_port"]
    port = tunnel.userspace_port
    assert isinstance(port, int) and port > 0
    assert tunnel.services == ["B.svc", "a.svc", "b.svc"]
    assert list(tunnel.service_ports.items()) == [("B.svc", 50003), ("a.svc", 50002), ("b.svc", 50001)]
    assert tunnel.service_features == {"B.svc": ["x"], "a.svc": [], "b.svc": ["f.two", "f.one"]}
    # Each read is a fresh copy.
    tunnel.services.append("zzz")
    tunnel.service_ports["zzz"] = 1
    assert "zzz" not in tunnel.services and "zzz" not in tunnel.service_ports
    with pytest.raises(AttributeError):
        tunnel.rsd_port = 1
    assert repr(tunnel) == (f"Tunnel(server='{facts['server_address']}', rsd_port={facts['rsd_port']}, "
                            f"userspace_port=Some({port}), services=3)")
    info = tunnel.connect_info()
    assert list(info) == ["server_address", "rsd_port", "service_ports", "service_features", "userspace_port",
                          "proxy_hint"]
    assert info["proxy_hint"] == f"TCP 127.0.0.1:{port} -> send 16B IPv6 + 4B LE port"
    assert echo_via_patch(tunnel, facts["services"]["echo"], b"x" * 100000) == b"x" * 100000

    tunnel.close()
    tunnel.close()
    assert wait_until(lambda: refuses(port))
    assert tunnel.services == ["B.svc", "a.svc", "b.svc"]  # the snapshot stays readable
    assert repr(tunnel.asyncio_proxy()) == f"AsyncioProxyPatch(remote_host='{facts['server_address']}', proxy_port={port})"


def test_kernel_tunnel_routes_through_the_host_stack_and_close_removes_the_interface(start_sim):
    # The RSD peer waits for the bootstrap, as through the userspace proxy.
    sim = start_sim({"devices": [device("queued")]})
    facts = sim.device()["cdtunnel"]
    before = tun_interfaces()
    started = time.monotonic()
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode="kernel")
    assert time.monotonic() - started < 10  # no time-out was waited for
    created = tun_interfaces() - before
    assert len(created) == 1
    assert tunnel.userspace_port is None
    assert tunnel.services == ["B.svc", "a.svc", "b.svc"]
    assert list(tunnel.connect_info()) == ["server_address", "rsd_port", "service_ports", "service_features"]
    assert repr(tunnel).endswith("userspace_port=None, services=3)")
    with pytest.raises(RuntimeError, match=r"^userspace proxy is unavailable for this tunnel; "
                                           r"start_tunnel\(\.\.\., mode='userspace'\) is required$"):
        tunnel.asyncio_proxy()
    assert asyncio.run(echo(tunnel.server_address, facts["services"]["echo"])) == b"ping"
    tunnel.close()
    assert wait_until(lambda: not (tun_interfaces() & created))


@pytest.mark.parametrize("behaviour, found", [("queued", 3), ("legacy", 3), ("passive", 3), ("closed", 0)])
@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_rsd_behaviours(start_sim, mode, behaviour, found):
    sim = start_sim({"devices": [device(behaviour)]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode)
    assert len(tunnel.services) == found
    if not found:
        assert tunnel.service_ports == {} and tunnel.service_features == {}
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    if mode == "userspace":
        assert echo_via_patch(tunnel, echo_port) == b"ping"
    else:
        assert asyncio.run(echo(tunnel.server_address, echo_port)) == b"ping"
    tunnel.close()


def test_silent_rsd_gives_a_working_tunnel_without_services(start_sim):
    sim = start_sim({"devices": [device("silent")]})
    started = time.monotonic()
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    assert time.monotonic() - started < 75  # the ladder's worst case, with tolerance
    assert tunnel.services == [] and tunnel.rsd_port == sim.device()["cdtunnel"]["rsd_port"]
    assert echo_via_patch(tunnel, sim.device()["cdtunnel"]["services"]["echo"]) == b"ping"
    tunnel.close()


def test_garbage_collection_stops_the_tunnel(start_sim):
    sim = start_sim({"devices": [device()]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    port = tunnel.userspace_port
    assert not refuses(port)
    del tunnel
    gc.collect()
    assert wait_until(lambda: refuses(port))


def test_close_inside_an_installed_patch_defers_until_restore(start_sim):
    sim = start_sim({"devices": [device()]})
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    port = tunnel.userspace_port

    async def scenario():
        patch = tunnel.asyncio_proxy()
        with patch:
            tunnel.close()
            assert await echo(tunnel.server_address, echo_port) == b"ping"
        return True

    assert asyncio.run(scenario())
    assert wait_until(lambda: refuses(port))


def test_two_tunnels_patched_at_once_route_by_address(start_sim):
    sim = start_sim({"devices": [device(), device()]})
    one = quorvex.start_tunnel(sim.device(0)["udid"])
    two = quorvex.start_tunnel(sim.device(1)["udid"])
    assert one.server_address != two.server_address
    echo_port = sim.device(0)["cdtunnel"]["services"]["echo"]

    async def scenario():
        p1, p2 = one.asyncio_proxy(), two.asyncio_proxy()
        p1.install()
        p2.install()
        assert await echo(one.server_address, echo_port, b"one") == b"one"
        assert await echo(two.server_address, echo_port, b"two") == b"two"
        p1.restore()
        assert asyncio.open_connection.__module__ != "asyncio.streams"
        with pytest.raises(OSError):  # no longer redirected: the address is not routable here
            await asyncio.wait_for(asyncio.open_connection(one.server_address, echo_port), 5)
        assert await echo(two.server_address, echo_port, b"two") == b"two"
        p2.restore()
        assert not hasattr(asyncio, "_quorvex_tunnel_proxy_stack")

    asyncio.run(scenario())
    one.close()
    two.close()


def test_patch_nesting_reentrancy_and_destruction(start_sim):
    sim = start_sim({"devices": [device()]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"])
    original = asyncio.open_connection
    patch = tunnel.asyncio_proxy()
    patch.install()
    patch.install()
    patch.restore()
    assert asyncio.open_connection is not original
    patch.restore()
    assert asyncio.open_connection is original
    assert not hasattr(asyncio, "_quorvex_original_open_connection")
    patch.restore()  # nothing installed: silent

    with tunnel.asyncio_proxy() as entered:
        assert isinstance(entered, quorvex.AsyncioProxyPatch)
        assert asyncio.open_connection is not original
    assert asyncio.open_connection is original

    dropped = tunnel.asyncio_proxy()
    dropped.install()
    del dropped
    gc.collect()
    assert asyncio.open_connection is original
    tunnel.close()


@pytest.mark.parametrize("config, message", [
    ({"devices": []}, "device not found: {udid}"),
    ({"devices": [{"lockdown": {"pair_record": {"write": False}}}]},
     "pair record error: pair record not found for UDID: {udid}"),
    ({"devices": [{"lockdown": {}, "cdtunnel": {"behaviour": "silent"}}]},
     "tunnel error: protocol error: CDTunnel handshake timed out after 5000 ms"),
    ({"devices": [{"lockdown": {}, "cdtunnel": {"mtu": 1000, "network": False}}]},
     "tunnel error: protocol error: invalid clientParameters.mtu: protocol error: invalid tunnel MTU 1000: "
     "IPv6 requires at least 1280 bytes"),
])
def test_start_failures_reach_python_with_their_texts(start_sim, config, message):
    sim = start_sim(config)
    udid = sim.device()["udid"] if config["devices"] else "NO-SUCH-UDID"
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        quorvex.start_tunnel(udid)
    assert str(info.value) == message.format(udid=udid)
    assert time.monotonic() - started < 15


def test_argument_errors():
    with pytest.raises(ValueError) as info:
        quorvex.start_tunnel("x", "Kernel")
    assert str(info.value) == 'invalid tunnel mode "Kernel"; expected "userspace" or "kernel"'
    with pytest.raises(ValueError) as info:
        quorvex.start_tunnel("x", mode='a"b\\c\n')
    assert str(info.value) == 'invalid tunnel mode "a\\"b\\\\c\\n"; expected "userspace" or "kernel"'
    for bad in [(), (None,), ("x", None), ("x", "userspace", 1)]:
        with pytest.raises(TypeError):
            quorvex.start_tunnel(*bad)
    with pytest.raises(TypeError):
        quorvex.start_tunnel(udid="x", other=1)


def run_python(code: str, env_extra: dict, prefix=()):
    env = dict(os.environ, PYTHONPATH=SIM_PATH, **env_extra)
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=env)


def test_a_fresh_import_gets_classes_of_its_own_and_shares_the_log_bridge():
    code = """
        import logging, sys
        import quorvex
        first = quorvex
        del sys.modules["quorvex"]
        import quorvex
        assert quorvex is not first and quorvex.Tunnel is not first.Tunnel
        for module in (first, quorvex):
            try:
                module.Tunnel()
            except TypeError:
                pass
            else:
                raise AssertionError("Tunnel made directly")
            assert module.start_tunnel.__doc__.startswith("Start a CDTunnel")
        print(len(logging.getLogger("quorvex_core").handlers))
    """
    done = run_python(code, {})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1"]


def test_kernel_mode_without_privilege_fails_with_the_io_tunnel_error(start_sim):
    sim = start_sim({"devices": [device()]})
    code = f"""
        import quorvex
        try:
            quorvex.start_tunnel({sim.device()['udid']!r}, "kernel")
        except RuntimeError as e:
            print(e)
    """
    done = run_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint},
                      prefix=("setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin", "--"))
    assert done.stdout.startswith("tunnel error: IO error: "), done.stdout + done.stderr
    assert "ermission" in done.stdout or "not permitted" in done.stdout


def test_interpreter_exit_with_live_tunnel_and_installed_patch(start_sim):
    sim = start_sim({"devices": [device()]})
    code = f"""
        import asyncio, quorvex
        tunnel = quorvex.start_tunnel({sim.device()['udid']!r})
        patch = tunnel.asyncio_proxy()
        patch.install()
        kernel = quorvex.start_tunnel({sim.device()['udid']!r}, "kernel")
        print("up", flush=True)
    """
    started = time.monotonic()
    done = run_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "up\n"
    assert time.monotonic() - started < 60


def test_interpreter_exit_while_a_thread_waits_in_start_tunnel(start_sim):
    # The device never answers the tunnel exchange, so the thread is still inside the blocking
    # call (the GIL released) when the interpreter finalizes.
    sim = start_sim({"devices": [{"lockdown": {}, "cdtunnel": {"behaviour": "silent"}}]})
    code = f"""
        import threading, time, quorvex
        entered = threading.Event()
        def start():
            entered.set()
            quorvex.start_tunnel({sim.device()['udid']!r})
        threading.Thread(target=start, daemon=True).start()
        entered.wait()
        time.sleep(0.5)
        print("leaving", flush=True)
    """
    started = time.monotonic()
    done = run_python(code, {"USBMUXD_SOCKET_ADDRESS": sim.endpoint})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n"
    assert done.stderr == ""
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_no_socket_thread_or_interface_outlives_close(start_sim, mode):
    sim = start_sim({"devices": [device("queued")]})
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    quorvex.list_devices()  # the process-wide workers exist from the first call on
    before = census()
    for _ in range(3):
        tunnel = quorvex.start_tunnel(sim.device()["udid"], mode)
        if mode == "userspace":
            assert echo_via_patch(tunnel, echo_port) == b"ping"
        else:
            assert asyncio.run(echo(tunnel.server_address, echo_port)) == b"ping"
        tunnel.close()
    assert wait_until(lambda: census() == before), (census(), before)


def test_tunnel_as_context_manager_closes_and_never_swallows(start_sim):
    sim = start_sim({"devices": [device()]})
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    with quorvex.start_tunnel(sim.device()["udid"]) as tunnel:
        assert isinstance(tunnel, quorvex.Tunnel)
        port = tunnel.userspace_port
        assert echo_via_patch(tunnel, echo_port) == b"ping"
    assert wait_until(lambda: refuses(port))

    with pytest.raises(KeyError, match="from the block"):
        with quorvex.start_tunnel(sim.device()["udid"]) as tunnel:
            port = tunnel.userspace_port
            raise KeyError("from the block")
    assert wait_until(lambda: refuses(port))


def tls_client(sim):
    return ssl.create_default_context(cadata=sim.device()["cdtunnel"]["services"]["tls_echo_root"])


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_open_connection_reaches_the_device_port_without_a_patch(start_sim, mode):
    sim = start_sim({"devices": [device("queued" if mode == "userspace" else "passive")]})
    services = sim.device()["cdtunnel"]["services"]
    original = asyncio.open_connection

    async def scenario(tunnel):
        reader, writer = await asyncio.wait_for(tunnel.open_connection(services["echo"], limit=10), 10)
        assert asyncio.open_connection is original and not hasattr(asyncio, "_quorvex_tunnel_proxy_stack")
        writer.write(b"0123456789abcdef\n")
        with pytest.raises(ValueError):  # the limit reached the stream reader
            await asyncio.wait_for(reader.readline(), 10)
        writer.close()
        # TLS to a device service: the certificate names the device's address.
        reader, writer = await asyncio.wait_for(tunnel.open_connection(services["tls_echo"], ssl=tls_client(sim)), 10)
        writer.write(b"secret")
        assert await asyncio.wait_for(reader.readexactly(6), 10) == b"secret"
        writer.close()
        with pytest.raises(ssl.SSLCertVerificationError):
            await asyncio.wait_for(tunnel.open_connection(services["tls_echo"], ssl=tls_client(sim),
                                                          server_hostname="not.the.device"), 10)
        with pytest.raises(TypeError):
            await tunnel.open_connection(services["echo"], host="::1")

    with quorvex.start_tunnel(sim.device()["udid"], mode) as tunnel:
        asyncio.run(scenario(tunnel))


def test_tls_through_the_patch_and_a_reference_that_outlives_it(start_sim):
    sim = start_sim({"devices": [device()]})
    services = sim.device()["cdtunnel"]["services"]

    async def local_echo():
        async def handle(reader, writer):
            writer.write(await reader.read(100))
            await writer.drain()
            writer.close()
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        return server, server.sockets[0].getsockname()[1]

    async def scenario(tunnel):
        with tunnel.asyncio_proxy():
            stale = asyncio.open_connection  # what `from asyncio import open_connection` keeps
            # family and local_addr concern the destination: they are not applied to the IPv4 hop.
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                tunnel.server_address, services["tls_echo"], ssl=tls_client(sim), family=socket.AF_INET6,
                local_addr=("::", 0)), 10)
            writer.write(b"through the patch")
            assert await asyncio.wait_for(reader.readexactly(17), 10) == b"through the patch"
            writer.close()
        server, port = await local_echo()
        reader, writer = await stale("127.0.0.1", port)
        writer.write(b"after restore")
        assert await reader.read() == b"after restore"
        writer.close()
        server.close()

    with quorvex.start_tunnel(sim.device()["udid"]) as tunnel:
        asyncio.run(scenario(tunnel))


@pytest.mark.parametrize("mode", ["userspace", "kernel"])
def test_stats_count_what_the_tunnel_carried(start_sim, mode):
    sim = start_sim({"devices": [device()]})
    tunnel = quorvex.start_tunnel(sim.device()["udid"], mode)
    echo_port = sim.device()["cdtunnel"]["services"]["echo"]
    payload = os.urandom(300_000)
    before = tunnel.stats()

    async def echo_through_the_tunnel():
        reader, writer = await tunnel.open_connection(echo_port)
        writer.write(payload)
        await writer.drain()
        assert await asyncio.wait_for(reader.readexactly(len(payload)), 10) == payload
        during = tunnel.stats()
        writer.close()
        await writer.wait_closed()
        return during

    during = asyncio.run(echo_through_the_tunnel())
    proxied = 1 if mode == "userspace" else 0
    assert during["connections_open"] == proxied
    assert wait_until(lambda: tunnel.stats()["connections_open"] == 0)
    after = tunnel.stats()
    for key in ("bytes_to_device", "bytes_from_device"):
        moved = after[key] - before[key]
        # The payload each way, plus IPv6 and TCP headers and acknowledgements.
        assert len(payload) <= moved <= len(payload) * 1.2 + 20_000, (key, moved)
    assert after["connections_total"] - before["connections_total"] == proxied
    assert after["connections_refused"] == before["connections_refused"] == 0
    tunnel.close()
    assert set(tunnel.stats()) == set(after)  # still readable after close()
