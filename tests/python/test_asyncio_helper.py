"""The embedded asyncio redirection helper, exercised on its own against a local TCP server that
stands in for the tunnel's proxy port (the extension compiles the very same source)."""

from __future__ import annotations

import asyncio
import importlib.util
import pathlib
import socket
import ssl
import threading
import types

import pytest

from quorvex_sim import tunnel_client

HELPER = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "quorvex_asyncio_proxy.py"


@pytest.fixture
def helper():
    spec = importlib.util.spec_from_file_location("quorvex_asyncio_proxy_under_test", HELPER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class FakeAsyncio(types.SimpleNamespace):
    """Only what the helper touches: open_connection and attributes."""


async def _proxy_server(received):
    async def handle(reader, writer):
        received.append(await reader.readexactly(20))
        writer.write(b"ok")
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    return server, server.sockets[0].getsockname()[1]


def run(coro):
    return asyncio.new_event_loop().run_until_complete(coro)


def make_fake(calls):
    async def original(*args, **kwargs):
        calls.append((args, kwargs))
        return await asyncio.open_connection(*args, **kwargs)

    return FakeAsyncio(open_connection=original)


def test_redirects_matching_host_and_sends_preamble(helper):
    async def scenario():
        received, calls = [], []
        server, port = await _proxy_server(received)
        fake = make_fake(calls)
        token = helper.install_tunnel_open_connection(fake, "fd00::1", port)
        reader, writer = await fake.open_connection("fd00::1", 1234)
        assert await reader.read() == b"ok"
        writer.close()
        reader, writer = await fake.open_connection(host="fd00::1", port=1234, ssl=None)
        assert await reader.read() == b"ok"
        writer.close()
        helper.restore_tunnel_open_connection(fake, token)
        server.close()
        return received, calls

    received, calls = run(scenario())
    import ipaddress
    assert received == [ipaddress.IPv6Address("fd00::1").packed + bytes([0xD2, 0x04, 0, 0])] * 2
    # ssl=None asks for no TLS: nothing of it reaches the plain hop.
    assert calls[0][0][:2] == ("127.0.0.1", calls[0][0][1]) and calls[1][1] == {}


def test_the_loopback_hop_gets_only_what_fits_a_plain_local_connection(helper):
    async def scenario():
        received, calls = [], []
        server, port = await _proxy_server(received)
        fake = make_fake(calls)
        helper.install_tunnel_open_connection(fake, "fd00::1", port)
        # Applied to the hop, family=AF_INET6 or an IPv6 local_addr would break the IPv4 connection.
        reader, writer = await fake.open_connection("fd00::1", 1234, limit=1000, family=socket.AF_INET6,
                                                    local_addr=("::", 0), proto=0, flags=0,
                                                    happy_eyeballs_delay=0.25, interleave=1)
        assert await reader.read() == b"ok"
        writer.close()
        server.close()
        return calls, port, received

    calls, port, received = run(scenario())
    assert calls == [(("127.0.0.1", port), {"limit": 1000})]
    assert len(received) == 1


@pytest.mark.parametrize("kwargs, error", [
    ({"server_hostname": "device"}, "server_hostname is only meaningful with ssl"),
    ({"ssl": False, "ssl_handshake_timeout": 5}, "ssl_handshake_timeout is only meaningful with ssl"),
])
def test_tls_options_without_tls_fail_before_a_proxy_connection_is_opened(helper, kwargs, error):
    opened = []

    async def original(*a, **k):
        opened.append(a)

    fake = FakeAsyncio(open_connection=original)
    helper.install_tunnel_open_connection(fake, "fd00::1", 1)
    with pytest.raises(ValueError, match=f"^{error}$"):
        run(fake.open_connection("fd00::1", 80, **kwargs))
    assert opened == []


def test_a_reference_taken_while_installed_outlives_the_patch(helper):
    seen = []

    async def original(*args, **kwargs):
        seen.append(args)
        return "saved"

    fake = FakeAsyncio(open_connection=original)
    token = helper.install_tunnel_open_connection(fake, "fd00::1", 9)
    stale = fake.open_connection  # what `from asyncio import open_connection` keeps
    helper.restore_tunnel_open_connection(fake, token)
    assert fake.open_connection is original
    # Every call now goes to the function it replaced, the tunnel's address included.
    assert run(stale("fd00::1", 80)) == "saved" and run(stale("example.org", 80)) == "saved"
    assert seen == [("fd00::1", 80), ("example.org", 80)]


def test_restore_leaves_a_function_installed_after_ours(helper):
    async def original(*a, **k):
        return "saved"

    fake = FakeAsyncio(open_connection=original)
    token = helper.install_tunnel_open_connection(fake, "fd00::1", 9)
    ours = fake.open_connection

    async def theirs(*args, **kwargs):
        return ("theirs", await ours(*args, **kwargs))

    fake.open_connection = theirs
    helper.restore_tunnel_open_connection(fake, token)
    assert fake.open_connection is theirs
    assert not hasattr(fake, "_quorvex_tunnel_proxy_stack") and not hasattr(fake, "_quorvex_original_open_connection")
    assert run(fake.open_connection("fd00::1", 80)) == ("theirs", "saved")
    # A new installation wraps theirs, and its restore puts theirs back.
    token = helper.install_tunnel_open_connection(fake, "fd00::1", 9)
    assert fake.open_connection is not theirs
    helper.restore_tunnel_open_connection(fake, token)
    assert fake.open_connection is theirs


def test_calls_that_do_not_match_go_to_the_saved_function_untouched(helper):
    seen = []

    async def original(*args, **kwargs):
        seen.append((args, kwargs))
        return "saved"

    fake = FakeAsyncio(open_connection=original)
    helper.install_tunnel_open_connection(fake, "fd00::1", 9)

    async def scenario():
        return [await fake.open_connection("fd00::1", 80, sock=object()),
                await fake.open_connection("fd00::2", 80),
                await fake.open_connection("fd00::1"),
                await fake.open_connection("fd00:0::1", 80)]  # other text, same address: no match

    assert run(scenario()) == ["saved"] * 4
    assert seen[1] == (("fd00::2", 80), {}) and seen[2] == (("fd00::1",), {})


def test_the_saved_function_is_looked_up_when_called(helper):
    # Code that replaces the saved function on the asyncio module is obeyed by the next call,
    # redirected or not; once the last patch is gone, a reference kept from while it was
    # installed forwards to the function it replaced.
    async def first(*a, **k):
        return "first"

    async def replacement(*a, **k):
        return "replacement"

    received = []

    async def scenario():
        server, port = await _proxy_server(received)
        fake = FakeAsyncio(open_connection=first)
        token = helper.install_tunnel_open_connection(fake, "fd00::1", port)
        kept = fake.open_connection
        fake._quorvex_original_open_connection = replacement
        untouched = await kept("fd00::2", 80)
        hops = []

        async def loopback_hop(*a, **k):
            hops.append(a[:2])
            return await asyncio.open_connection(*a, **k)

        fake._quorvex_original_open_connection = loopback_hop
        reader, writer = await kept("fd00::1", 80)
        assert await reader.read() == b"ok"
        writer.close()
        helper.restore_tunnel_open_connection(fake, token)
        server.close()
        return untouched, hops, await kept("fd00::2", 80), port

    untouched, hops, after_restore, port = run(scenario())
    assert untouched == "replacement"
    assert hops == [("127.0.0.1", port)] and len(received) == 1
    assert after_restore == "first"


def test_nesting_and_restore_order(helper):
    async def original(*a, **k):
        return "saved"

    fake = FakeAsyncio(open_connection=original)
    first = helper.install_tunnel_open_connection(fake, "fd00::1", 1)
    second = helper.install_tunnel_open_connection(fake, "fd00::2", 2)
    assert fake.open_connection is not original
    assert [entry[1:] for entry in fake._quorvex_tunnel_proxy_stack] == [("fd00::1", 1), ("fd00::2", 2)]
    helper.restore_tunnel_open_connection(fake, first)  # any order
    assert [entry[1:] for entry in fake._quorvex_tunnel_proxy_stack] == [("fd00::2", 2)]
    helper.restore_tunnel_open_connection(fake, second)
    assert fake.open_connection is original
    assert not hasattr(fake, "_quorvex_tunnel_proxy_stack") and not hasattr(fake, "_quorvex_original_open_connection")
    helper.restore_tunnel_open_connection(fake, second)  # nothing installed: no effect


@pytest.mark.parametrize("host, port, error", [("not-an-ip", 80, ValueError), ("fd00::1", 2**32, OverflowError),
                                                ("fd00::1", "x", ValueError)])
def test_bad_target_fails_before_a_proxy_connection_is_opened(helper, host, port, error):
    opened = []

    async def original(*a, **k):
        opened.append(a)
        raise AssertionError("must not be reached")

    fake = FakeAsyncio(open_connection=original)
    helper.install_tunnel_open_connection(fake, host, 1)
    with pytest.raises(error):
        run(fake.open_connection(host, port))
    assert opened == []


@pytest.fixture
def tls_service(tmp_path):
    """A stand-in for the proxy with a TLS echo service behind it: the preamble arrives in the
    clear, then TLS with a certificate for fd00::1. Yields (port, root PEM, preambles seen)."""
    from quorvex_sim import pairing
    root = pairing.make_identity("root", "ec", ca=True)
    leaf = pairing.make_identity("leaf", "ec", issuer=root, addresses=["fd00::1"])
    (tmp_path / "cert.pem").write_bytes(leaf.cert_pem())
    (tmp_path / "key.pem").write_bytes(leaf.key_pem())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "cert.pem", tmp_path / "key.pem")
    listener = socket.create_server(("127.0.0.1", 0))
    preambles = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                preamble = b""
                while len(preamble) < 20 and (chunk := conn.recv(20 - len(preamble))):
                    preamble += chunk
                preambles.append(preamble)
                try:
                    with context.wrap_socket(conn, server_side=True) as tls:
                        while data := tls.recv(4096):
                            tls.sendall(data)
                except (ssl.SSLError, OSError):
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1], root.cert_pem().decode(), preambles
    listener.close()
    thread.join(5)


def test_tls_starts_after_the_preamble_and_checks_the_destination_name(helper, tls_service):
    port, root_pem, preambles = tls_service
    client = ssl.create_default_context(cadata=root_pem)

    async def scenario():
        calls = []
        fake = make_fake(calls)
        helper.install_tunnel_open_connection(fake, "fd00::1", port)
        reader, writer = await fake.open_connection("fd00::1", 443, ssl=client, limit=4096)
        assert writer.get_extra_info("ssl_object").version().startswith("TLS")
        writer.write(b"through TLS")
        await writer.drain()
        assert await reader.readexactly(11) == b"through TLS"
        writer.close()
        with pytest.raises(ssl.SSLCertVerificationError):
            await fake.open_connection(host="fd00::1", port=443, ssl=client, server_hostname="device.example")
        return calls

    calls = run(scenario())
    assert [c[1] for c in calls] == [{"limit": 4096}, {}]  # no TLS option reached the hop
    assert preambles == [tunnel_client.proxy_preamble("fd00::1", 443)] * 2
