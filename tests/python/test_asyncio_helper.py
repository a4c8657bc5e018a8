"""The embedded asyncio redirection helper, exercised on its own against a local TCP server that
stands in for the tunnel's proxy port (the extension compiles the very same source)."""

from __future__ import annotations

import asyncio
import importlib.util
import pathlib
import types

import pytest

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
    assert calls[0][0][:2] == ("127.0.0.1", calls[0][0][1]) and calls[1][1] == {"ssl": None}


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
