// XPC message codec: exact wire bytes, round trips, limits and every decode error.
#include <gtest/gtest.h>

#include <cstring>

#include "support/xpc_bytes.h"
#include "xpc/message.h"

using namespace quorvex;
using namespace quorvex::xpc;
using test_support::ByteVec;
using test_support::hex;
using test_support::put_le32;
using test_support::put_le64;

namespace {

// Encodes one value on its own, with no wrapper or body header. An encode failure fails the test
// but still returns whatever was written.
ByteVec encode_value_bytes(const XpcValue& v) {
    ByteVec out;
    auto r = encode_value(v, out);
    EXPECT_TRUE(r.has_value());
    return out;
}

// A complete message around an encoded root value.
ByteVec message_with_root(const ByteVec& root, std::uint32_t flags = 1) {
    // The body starts with the object magic and version 5 as little-endian words, both of which
    // ErrorTexts shows the decoder checks. The root value follows.
    ByteVec body = hex("42 37 13 42 05 00 00 00");
    body.insert(body.end(), root.begin(), root.end());
    // The wrapper's body length equals the body's size, so the message is complete unless a test
    // appends more bytes.
    ByteVec out = test_support::xpc_wrapper(flags, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string decode_error(ByteVec bytes) {
    auto r = decode_message(std::move(bytes));
    // Returns a fixed marker on success, so a case that expected an error fails with a readable
    // value.
    return r ? std::string("<ok>") : r.error().to_string();
}

// Type tags are 32-bit little-endian words: 0xE000 is written as 00 E0 00 00.
ByteVec tag(std::uint32_t t) {
    ByteVec out;
    put_le32(out, t);
    return out;
}

// `depth` arrays nested inside each other around a null.
ByteVec nested_arrays(int depth) {
    // 0x1000 is the null tag, as in the null case of ValueBytesAndPadding.
    ByteVec inner = tag(0x1000);
    for (int i = 0; i < depth; ++i) {
        ByteVec outer = tag(0xE000);
        // Each array's byte length covers its count word plus the inner value. For depth 1 around
        // a 4-byte null, that is 4 + 4 = 8.
        put_le32(outer, static_cast<std::uint32_t>(4 + inner.size()));
        put_le32(outer, 1);
        outer.insert(outer.end(), inner.begin(), inner.end());
        inner = std::move(outer);
    }
    return inner;
}

}  // namespace

TEST(XpcEncode, MessageWrapperBytes) {
    // A message with no body encodes to the 24-byte wrapper alone: magic, flags, a zero 64-bit
    // body length and the 64-bit message id, all little-endian.
    auto bare = encode_message(XpcMessage{0x00400001, 0x1122334455667788, std::nullopt});
    ASSERT_TRUE(bare);
    EXPECT_EQ(*bare, hex("92 0B B0 29 01 00 40 00 00 00 00 00 00 00 00 00 88 77 66 55 44 33 22 11"));

    auto empty_dict = encode_message(XpcMessage{1, 0, XpcValue(XpcDictionary())});
    ASSERT_TRUE(empty_dict);
    // The body is 0x14 = 20 bytes: the 8-byte body header, then the dictionary tag, a byte length
    // of 4 that covers only the entry count, and a count of zero.
    EXPECT_EQ(*empty_dict, hex("92 0B B0 29 01 00 00 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                               "42 37 13 42 05 00 00 00 00 F0 00 00 04 00 00 00 00 00 00 00"));
}

TEST(XpcEncode, ValueBytesAndPadding) {
    XpcDictionary keys;
    // Keys of two, three and four letters show the padding. Each key plus its NUL is padded to a
    // multiple of four, so "ab" and "abc" take four bytes and "abcd" takes eight.
    keys.insert("ab", XpcValue());
    keys.insert("abc", XpcValue());
    keys.insert("abcd", XpcValue());
    std::uint8_t raw[5] = {1, 2, 3, 4, 5};
    XpcUuid uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<std::uint8_t>(i);
    // The expected bytes show the rules. Data and strings are padded to four bytes, and a string's
    // length counts its NUL, so "abcd" gives 5 and takes 8 bytes. Empty data has no payload. The
    // file transfer tag 0x1A000 carries a 64-bit value before the value it wraps.
    struct Case {
        const char* name;
        XpcValue value;
        ByteVec expected;
    } cases[] = {
        {"null", XpcValue(), hex("00 10 00 00")},
        {"true", XpcValue(true), hex("00 20 00 00 01 00 00 00")},
        {"false", XpcValue(false), hex("00 20 00 00 00 00 00 00")},
        {"int64", XpcValue(std::int64_t{-2}), hex("00 30 00 00 FE FF FF FF FF FF FF FF")},
        {"uint64", XpcValue(std::uint64_t{0x0102}), hex("00 40 00 00 02 01 00 00 00 00 00 00")},
        {"double", XpcValue(1.0), hex("00 50 00 00 00 00 00 00 00 00 F0 3F")},
        {"date", XpcValue(XpcDate{7}), hex("00 70 00 00 07 00 00 00 00 00 00 00")},
        {"data", XpcValue(SharedBytes::copy_of(raw)), hex("00 80 00 00 05 00 00 00 01 02 03 04 05 00 00 00")},
        {"empty data", XpcValue(SharedBytes()), hex("00 80 00 00 00 00 00 00")},
        {"empty string", XpcValue(""), hex("00 90 00 00 01 00 00 00 00 00 00 00")},
        {"abc", XpcValue("abc"), hex("00 90 00 00 04 00 00 00 61 62 63 00")},
        {"abcd", XpcValue("abcd"), hex("00 90 00 00 05 00 00 00 61 62 63 64 00 00 00 00")},
        {"uuid", XpcValue(uuid), hex("00 A0 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")},
        {"array", XpcValue(XpcArray{XpcValue(true), XpcValue()}),
         hex("00 E0 00 00 10 00 00 00 02 00 00 00 00 20 00 00 01 00 00 00 00 10 00 00")},
        {"dict keys", XpcValue(keys),
         hex("00 F0 00 00 20 00 00 00 03 00 00 00"
             "61 62 00 00 00 10 00 00"
             "61 62 63 00 00 10 00 00"
             "61 62 63 64 00 00 00 00 00 10 00 00")},
        {"file transfer", XpcValue(XpcFileTransfer(5, XpcValue(true))),
         hex("00 A0 01 00 05 00 00 00 00 00 00 00 00 20 00 00 01 00 00 00")},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_value_bytes(c.value), c.expected) << c.name;
}

TEST(XpcCodec, RoundTripKeepsTreeAndOrder) {
    XpcDictionary inner;
    inner.insert("zeta", XpcValue(std::uint64_t{1}));
    // Keys are inserted out of alphabetical order, so the round trip can show that insertion order
    // is kept.
    inner.insert("alpha", XpcValue(XpcArray{XpcValue("x"), XpcValue(std::int64_t{-5}), XpcValue(2.5)}));
    XpcDictionary root;
    root.insert("MessageType", XpcValue("Handshake"));
    root.insert("nested", XpcValue(inner));
    root.insert("ft", XpcValue(XpcFileTransfer(-9, XpcValue(XpcDate{-1}))));
    std::uint8_t raw[3] = {9, 8, 7};
    root.insert("blob", XpcValue(SharedBytes::copy_of(raw)));
    // A two-byte UTF-8 character passes through the decoder's UTF-8 check.
    root.insert("unicode", XpcValue("h\xC3\xA9llo"));
    XpcMessage message{0x00100001, 42, XpcValue(root)};

    auto bytes = encode_message(message);
    ASSERT_TRUE(bytes);
    auto decoded = decode_message(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->flags, 0x00100001u);
    EXPECT_EQ(decoded->message_id, 42u);
    ASSERT_TRUE(decoded->body);
    // Equality of the whole tree, together with the first and last keys, shows that both the
    // values and their order survived.
    EXPECT_EQ(*decoded->body, XpcValue(root));
    const auto& entries = decoded->body->as_dict()->entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].key, "MessageType");
    EXPECT_EQ(entries[4].key, "unicode");
}

TEST(XpcDecode, LenientReadsTheWireAllows) {
    // Bool: any non-zero first byte is true; the rest is not checked.
    auto b = decode_message(message_with_root(hex("00 20 00 00 02 FF FF FF")));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b->body, XpcValue(true));
    // A string ends at its first NUL even when the count covers more.
    auto s = decode_message(message_with_root(hex("00 90 00 00 06 00 00 00 61 62 00 63 64 00 00 00")));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->body, XpcValue("ab"));
    // A string without a NUL keeps all its bytes.
    auto no_nul = decode_message(message_with_root(hex("00 90 00 00 02 00 00 00 68 69 00 00")));
    ASSERT_TRUE(no_nul);
    EXPECT_EQ(*no_nul->body, XpcValue("hi"));
    // Bytes after the root value and after the declared body are ignored.
    ByteVec trailing = message_with_root(hex("00 10 00 00 DE AD BE EF"));
    trailing.push_back(0x55);
    ASSERT_TRUE(decode_message(trailing));
    // A body length of zero means no body, whatever follows.
    auto empty = decode_message(test_support::cat_bytes({test_support::xpc_wrapper(1, 0), hex("FF FF")}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->body);
}

TEST(XpcDecode, RepeatedKeyReplacesValueInFirstPosition) {
    for (int extra : {0, 40}) {  // small dictionaries search linearly, large ones through an index
        ByteVec root = tag(0xF000);
        put_le32(root, 0);
        // The count includes the repeated key, 3 + extra, yet the decoded dictionary holds one
        // entry fewer.
        put_le32(root, static_cast<std::uint32_t>(3 + extra));
        auto entry = [&](std::string_view key, std::uint64_t value) {
            root.insert(root.end(), key.begin(), key.end());
            // Pads key plus NUL to a multiple of four. A one-letter key gets 4 - 1 = 3 zero bytes,
            // and "k10" gets 1. No key here has a length divisible by four, so the first zero is
            // always the NUL.
            root.insert(root.end(), 4 - key.size() % 4, 0);
            // Each value is a uint64: tag 0x4000 followed by eight bytes.
            put_le32(root, 0x4000);
            put_le64(root, value);
        };
        entry("a", 1);
        entry("b", 2);
        for (int i = 0; i < extra; ++i) entry("k" + std::to_string(i), 0);
        entry("a", 3);
        auto decoded = decode_message(message_with_root(root));
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        const auto& entries = decoded->body->as_dict()->entries();
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(2 + extra));
        EXPECT_EQ(entries[0].key, "a");
        EXPECT_EQ(entries[0].value, XpcValue(std::uint64_t{3}));
        EXPECT_EQ(entries[1].key, "b");
    }
}

TEST(XpcDecode, DataSharesTheReceivedBuffer) {
    SharedBytes buffer(message_with_root(hex("00 80 00 00 03 00 00 00 61 62 63 00")));
    auto decoded = decode_message(buffer);
    ASSERT_TRUE(decoded);
    const auto* data = decoded->body->get_if<SharedBytes>();
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->size(), 3u);
    // The payload pointer falls inside the buffer passed to decode_message.
    EXPECT_GE(data->data(), buffer.data());
    EXPECT_LT(data->data(), buffer.data() + buffer.size());
}

TEST(XpcDecode, NestingLimitIs64Levels) {
    // 64 nested arrays decode and 65 fail, so the limit counts container levels.
    EXPECT_TRUE(decode_message(message_with_root(nested_arrays(64))));
    EXPECT_EQ(decode_error(message_with_root(nested_arrays(65))), "TLS / protocol error: XPC: nesting exceeds 64 levels");
    ByteVec deep_transfer = tag(0x1000);
    for (int i = 0; i < 65; ++i) {
        // File transfers nest too: each 0x1A000 tag with its 8-byte field wraps the next level,
        // and 65 of them hit the same limit.
        ByteVec outer = tag(0x1A000);
        put_le64(outer, 0);
        outer.insert(outer.end(), deep_transfer.begin(), deep_transfer.end());
        deep_transfer = std::move(outer);
    }
    EXPECT_EQ(decode_error(message_with_root(deep_transfer)), "TLS / protocol error: XPC: nesting exceeds 64 levels");
}

TEST(XpcDecode, CollectionCountLimit) {
    ByteVec full = tag(0xE000);
    put_le32(full, 0);
    put_le32(full, 65536);
    // 65536 null elements, the largest count allowed, decode.
    for (int i = 0; i < 65536; ++i) put_le32(full, 0x1000);
    auto decoded = decode_message(message_with_root(full));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->body->as_array()->size(), 65536u);

    // Refused before any element is looked at: none follow.
    for (std::uint32_t t : {0xE000u, 0xF000u}) {
        ByteVec over = tag(t);
        put_le32(over, 0);
        put_le32(over, 65537);
        EXPECT_EQ(decode_error(message_with_root(over)), "TLS / protocol error: XPC collection too large: 65537");
    }
    ByteVec huge = tag(0xE000);
    put_le32(huge, 0);
    // The full 32-bit count appears in the error as an unsigned number.
    put_le32(huge, 0xFFFFFFFF);
    EXPECT_EQ(decode_error(message_with_root(huge)), "TLS / protocol error: XPC collection too large: 4294967295");
}

TEST(XpcDecode, BodyLengthLimitDependsOnFlags) {
    // Flags 0x00100000 and 0x00200001 raise the limit from 8388608 (8 MiB) to 67108864 (64 MiB).
    // Flag 0x00000001 alone keeps the lower limit.
    EXPECT_EQ(body_len_limit(0x00000001), 8388608u);
    EXPECT_EQ(body_len_limit(0x00100000), 67108864u);
    EXPECT_EQ(body_len_limit(0x00200001), 67108864u);
    // Past the limit check, the missing bytes are the next complaint.
    EXPECT_EQ(decode_error(test_support::xpc_wrapper(0x00100000, 9000000)),
              "TLS / protocol error: XPC: body truncated: header declares 9000000 bytes, 0 available");
    // The same 9000000-byte length under flags 1 exceeds 8388608 and is refused before any byte
    // count is compared.
    EXPECT_EQ(decode_error(test_support::xpc_wrapper(0x00000001, 9000000)),
              "TLS / protocol error: XPC body length 9000000 exceeds limit 8388608");
    // 67108865 is one over 64 MiB, with both raising bits set.
    EXPECT_EQ(decode_error(test_support::xpc_wrapper(0x00300000, 67108865)),
              "TLS / protocol error: XPC body length 67108865 exceeds limit 67108864");
    // A length equal to the limit passes, so the check is inclusive.
    EXPECT_TRUE(checked_xpc_body_len(8388608, 8388608));
}

TEST(XpcDecode, ErrorTexts) {
    auto body = [](const char* root) { return message_with_root(hex(root)); };
    // Declares an 8-byte body. This one has a wrong magic with the right version, and the next one
    // the right magic with version 4.
    ByteVec bad_body_magic = test_support::xpc_wrapper(1, 8);
    put_le32(bad_body_magic, 0x12345678);
    put_le32(bad_body_magic, 5);
    ByteVec bad_version = test_support::xpc_wrapper(1, 8);
    put_le32(bad_version, 0x42133742);
    put_le32(bad_version, 4);
    // Each case fails at a different check: wrapper magic and header size, body length, body
    // header, then each type's payload size, string and key UTF-8, dictionary key termination and
    // padding. 00 00 00 AB shows the magic is read little-endian. The last case shows an error
    // inside an array element comes through unchanged.
    struct Case {
        ByteVec bytes;
        const char* text;
    } cases[] = {
        {hex("92 0B B0"), "XPC: buffer too short for magic"},
        {hex("00 00 00 AB 00 00"), "XPC: bad magic 0xAB000000"},
        {hex("92 0B B0 29 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         "XPC: buffer too short for header"},
        {test_support::cat_bytes({test_support::xpc_wrapper(1, 10), hex("00 00")}),
         "XPC: body truncated: header declares 10 bytes, 2 available"},
        {test_support::cat_bytes({test_support::xpc_wrapper(1, 4), hex("42 37 13 42")}),
         "XPC: body header truncated: 4 bytes, need at least 8"},
        {bad_body_magic, "XPC: bad object magic 0x12345678"},
        {bad_version, "XPC: bad body version 0x00000004"},
        {message_with_root({}), "XPC: value too short"},
        {body("00 60 00 00"), "XPC: unknown type 0x00006000"},
        {body("00 B0 00 00"), "XPC: unknown type 0x0000B000"},
        {body("00 00 01 00"), "XPC: unknown type 0x00010000"},
        {body("00 20 00 00 01"), "XPC: bool truncated"},
        {body("00 30 00 00 01 02 03 04 05 06 07"), "XPC: i64 truncated"},
        {body("00 40 00 00"), "XPC: u64 truncated"},
        {body("00 50 00 00 00"), "XPC: f64 truncated"},
        {body("00 70 00 00"), "XPC: date truncated"},
        {body("00 A0 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"), "XPC: uuid truncated"},
        {body("00 80 00 00 01 00"), "XPC: data length truncated"},
        {body("00 80 00 00 05 00 00 00 01 02 03 04 05"), "XPC: data truncated"},
        {body("00 90 00 00"), "XPC: string length truncated"},
        {body("00 90 00 00 03 00 00 00 61 62"), "XPC: string truncated"},
        {body("00 90 00 00 02 00 00 00 C3 28 00 00"), "XPC: invalid UTF-8 in string"},
        {body("00 90 00 00 04 00 00 00 ED A0 80 00"), "XPC: invalid UTF-8 in string"},
        {body("00 E0 00 00 00 00 00"), "XPC: array header truncated"},
        {body("00 F0 00 00 00 00 00 00 01 00"), "XPC: dict header truncated"},
        {body("00 F0 00 00 00 00 00 00 01 00 00 00"), "XPC: unterminated dictionary key"},
        {body("00 F0 00 00 00 00 00 00 01 00 00 00 61 62"), "XPC: unterminated dictionary key"},
        {body("00 F0 00 00 00 00 00 00 01 00 00 00 61 00 00"), "XPC: dict key padding truncated"},
        {body("00 F0 00 00 00 00 00 00 01 00 00 00 FF 00 00 00 00 10 00 00"), "XPC: invalid UTF-8 in dict key"},
        {body("00 F0 00 00 00 00 00 00 01 00 00 00 61 00 00 00"), "XPC: value too short"},
        {body("00 A0 01 00 00 00 00 00"), "XPC: file transfer truncated"},
        {body("00 E0 00 00 00 00 00 00 02 00 00 00 00 10 00 00 00 20 00 00"), "XPC: bool truncated"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(decode_error(c.bytes), std::string("TLS / protocol error: ") + c.text) << c.text;
    }
}

TEST(XpcError, DisplayTexts) {
    // Only the message text follows the prefix: the IoKind does not appear in the output.
    EXPECT_EQ(XpcError::io(IoError::with(IoKind::TimedOut, "slow")).to_string(), "IO error: slow");
    EXPECT_EQ(XpcError::not_connected().to_string(), "not connected");
    EXPECT_EQ(XpcError::service_not_found("com.apple.x").to_string(), "service not found: com.apple.x");
    EXPECT_EQ(XpcError::protocol("bad").to_string(), "TLS / protocol error: bad");
}
