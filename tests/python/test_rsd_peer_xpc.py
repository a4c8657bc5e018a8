"""The simulator's own XPC codec: known wire bytes and round trips."""

import uuid

import pytest

from quorvex_sim import xpc


@pytest.mark.parametrize(
    "value, wire",
    [
        (None, "00100000"),
        (True, "0020000001000000"),
        (xpc.Int64(-2), "00300000feffffffffffffff"),
        (258, "004000000201000000000000"),
        (1.0, "00500000000000000000f03f"),
        (xpc.Date(7), "007000000700000000000000"),
        (b"\x01\x02\x03\x04\x05", "00800000050000000102030405000000"),
        ("", "009000000100000000000000"),
        ("abc", "0090000004000000616263" "00"),
        ("abcd", "00900000050000006162636400000000"),
        (uuid.UUID(bytes=bytes(range(16))), "00a00000000102030405060708090a0b0c0d0e0f"),
        ([True, None], "00e000001000000002000000002000000100000000100000"),
        ({"ab": None, "abc": None, "abcd": None},
         "00f000002000000003000000" "6162000000100000" "6162630000100000" "616263640000000000100000"),
        (xpc.FileTransfer(5, True), "00a0010005000000000000000020000001000000"),
    ],
)
def test_value_wire_bytes(value, wire):
    assert xpc.encode_value(value).hex() == wire


def test_messages_with_and_without_body():
    assert xpc.encode_message(1, {}).hex() == (
        "920bb029" "01000000" "1400000000000000" "0000000000000000"
        "42371342" "05000000" "00f00000" "04000000" "00000000")
    assert xpc.encode_message(0x00400001).hex() == "920bb029" "01004000" + "00" * 16


def test_round_trip_keeps_types_and_order():
    body = {"z": 1, "a": [xpc.Int64(-1), "t", b"\x00", 2.5, {"k": None}], "ft": xpc.FileTransfer(-3, xpc.Date(9))}
    message = xpc.decode_message(xpc.encode_message(0x00100001, body, message_id=11))
    assert (message.flags, message.message_id, message.has_body) == (0x00100001, 11, True)
    assert message.body == body
    assert list(message.body) == ["z", "a", "ft"]
    assert isinstance(message.body["a"][0], xpc.Int64)
