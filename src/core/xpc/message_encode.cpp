// Encoding: one pass over the tree; container lengths are back-patched in place.
#include <bit>
#include <limits>

#include "rt/text.h"
#include "proto/byte_order.h"
#include "xpc/message.h"

namespace quorvex::xpc {

namespace {

// Every length and count inside an encoded value is a 32-bit field, so each size is checked
// against this before it is narrowed.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

XpcError too_long(std::string_view what, std::uint64_t n) {
    return XpcError::protocol(cat("XPC ", what, " length exceeds u32::MAX: ", n));
}

// n rounded up to a multiple of four.
Result<std::size_t, XpcError> padded(std::size_t n, std::string_view what) {
    // Sizes within three of the maximum are rejected because adding 3 would wrap to a small value.
    if (n > std::numeric_limits<std::size_t>::max() - 3) {
        return fail(XpcError::protocol(cat("XPC ", what, " padded length overflow: ", n)));
    }
    // Adding 3 and then clearing the low two bits rounds up: 5 gives 8, 8 stays 8, and 0 stays 0.
    return (n + 3) & ~std::size_t{3};
}

void append_zeros(std::vector<std::uint8_t>& out, std::size_t n) { out.insert(out.end(), n, 0); }

void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

// Writes the header of a collection; returns where its byte length goes.
Result<std::size_t, XpcError> begin_collection(std::vector<std::uint8_t>& out, std::size_t count,
                                               std::string_view count_name) {
    // A rejected count makes this helper return before it writes anything.
    if (count > kU32Max) return fail(too_long(count_name, count));
    // `at` is the offset of the zero placeholder that end_collection later overwrites. An offset,
    // unlike a pointer, stays valid when appending elements reallocates the vector.
    std::size_t at = out.size();
    append_le<std::uint32_t>(out, 0);
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(count));
    return at;
}

Result<void, XpcError> end_collection(std::vector<std::uint8_t>& out, std::size_t at, std::string_view name) {
    // The stored length counts every byte after the length field, including the count. An empty
    // array gives 4, and an array holding one null gives 8.
    std::size_t size = out.size() - at - 4;
    if (size > kU32Max) return fail(XpcError::protocol(cat("XPC ", name, " encoded size exceeds u32::MAX: ", size)));
    store_le<std::uint32_t>(out.data() + at, static_cast<std::uint32_t>(size));
    return {};
}

// Visitor over XpcValue's storage: each arm writes a 32-bit tag and then its payload. Containers
// recurse through encode_value and encode_dict_key, so one call writes a whole subtree in order.
struct Encoder {
    std::vector<std::uint8_t>& out;

    Result<void, XpcError> operator()(std::monostate) { return put_tag(kTagNull); }
    // The bool payload is one byte padded to four, which keeps the next tag four-byte aligned.
    Result<void, XpcError> operator()(bool b) {
        put_tag(kTagBool);
        out.push_back(b ? 1 : 0);
        append_zeros(out, 3);
        return {};
    }
    // Signed integers, doubles and dates all go out as raw 64-bit patterns: -1 becomes all ones,
    // and a double keeps its exact bits through bit_cast.
    Result<void, XpcError> operator()(std::int64_t v) { return put_u64(kTagInt64, static_cast<std::uint64_t>(v)); }
    Result<void, XpcError> operator()(std::uint64_t v) { return put_u64(kTagUint64, v); }
    Result<void, XpcError> operator()(double v) { return put_u64(kTagDouble, std::bit_cast<std::uint64_t>(v)); }
    Result<void, XpcError> operator()(const XpcDate& d) { return put_u64(kTagDate, static_cast<std::uint64_t>(d.value)); }
    // Padding is computed first, so an overflowing size fails before the tag is written. The
    // length field holds the unpadded size: 5 bytes are written as length 5, then the 5 bytes,
    // then 3 zeros.
    Result<void, XpcError> operator()(const SharedBytes& data) {
        auto total = padded(data.size(), "data");
        if (!total) return fail(std::move(total.error()));
        if (data.size() > kU32Max) return fail(too_long("data", data.size()));
        put_tag(kTagData);
        append_le<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
        append_bytes(out, data.data(), data.size());
        append_zeros(out, *total - data.size());
        return {};
    }
    Result<void, XpcError> operator()(const std::string& text) {
        // The length field counts a terminating NUL, so a size at size_t's maximum could not have
        // one added.
        if (text.size() == std::numeric_limits<std::size_t>::max()) {
            return fail(XpcError::protocol("XPC string length overflow"));
        }
        std::size_t count = text.size() + 1;
        if (count > kU32Max) return fail(too_long("string", count));
        put_tag(kTagString);
        append_le<std::uint32_t>(out, static_cast<std::uint32_t>(count));
        append_bytes(out, text.data(), text.size());
        // This writes the NUL and the padding in one step, always at least one zero. Three
        // characters get 1 zero (4 bytes), four characters get 4 zeros (8 bytes), and an empty
        // string gets 4.
        append_zeros(out, 4 - text.size() % 4);
        return {};
    }
    // Sixteen raw bytes, already a multiple of four, so no padding follows.
    Result<void, XpcError> operator()(const XpcUuid& uuid) {
        put_tag(kTagUuid);
        append_bytes(out, uuid.data(), uuid.size());
        return {};
    }
    Result<void, XpcError> operator()(const XpcArray& array) {
        put_tag(kTagArray);
        auto at = begin_collection(out, array.size(), "array count");
        if (!at) return fail(std::move(at.error()));
        // Encoding stops at the first failing element and returns its error; the bytes written so
        // far stay in `out`.
        for (const auto& element : array) {
            if (auto r = encode_value(element, out); !r) return r;
        }
        return end_collection(out, *at, "array");
    }
    Result<void, XpcError> operator()(const XpcDictionary& dict) {
        put_tag(kTagDictionary);
        auto at = begin_collection(out, dict.size(), "dict count");
        if (!at) return fail(std::move(at.error()));
        // Each entry is a bare NUL-terminated key with no tag or length, followed by a tagged
        // value, in the order entries() gives.
        for (const auto& entry : dict.entries()) {
            if (auto r = encode_dict_key(entry.key, out); !r) return r;
            if (auto r = encode_value(entry.value, out); !r) return r;
        }
        return end_collection(out, *at, "dict");
    }
    Result<void, XpcError> operator()(const XpcFileTransfer& transfer) {
        // The transfer id uses the 64-bit form, and the wrapped value follows directly with no
        // length of its own.
        put_u64(kTagFileTransfer, static_cast<std::uint64_t>(transfer.id));
        return encode_value(*transfer.inner, out);
    }

    // put_tag and put_u64 never fail; returning Result lets visitor arms return them directly.
    Result<void, XpcError> put_tag(std::uint32_t tag) {
        append_le<std::uint32_t>(out, tag);
        return {};
    }
    Result<void, XpcError> put_u64(std::uint32_t tag, std::uint64_t v) {
        put_tag(tag);
        append_le<std::uint64_t>(out, v);
        return {};
    }
};

}  // namespace

// The reader calls this before allocating anything: a declared length above `limit` is rejected,
// and one equal to it is accepted.
Result<std::uint64_t, XpcError> checked_xpc_body_len(std::uint64_t declared, std::uint64_t limit) {
    if (declared > limit) return fail(XpcError::protocol(cat("XPC body length ", declared, " exceeds limit ", limit)));
    return declared;
}

// Keys carry no length field, so the NUL is the only delimiter: "abc" takes 4 bytes, and "abcd"
// takes 8 (four characters plus four zeros).
Result<void, XpcError> encode_dict_key(std::string_view key, std::vector<std::uint8_t>& out) {
    if (key.size() == std::numeric_limits<std::size_t>::max()) {
        return fail(XpcError::protocol("XPC dict key length overflow"));
    }
    auto total = padded(key.size() + 1, "dict key");
    if (!total) return fail(std::move(total.error()));
    append_bytes(out, key.data(), key.size());
    append_zeros(out, *total - key.size());
    return {};
}

// Dispatches on the value's active alternative to the matching Encoder arm; `out` is only appended
// to, never cleared.
Result<void, XpcError> encode_value(const XpcValue& value, std::vector<std::uint8_t>& out) {
    return std::visit(Encoder{out}, value.storage());
}

// The wrapper header is the magic, the flags, a 64-bit body length and the 64-bit message id, 24
// bytes in all.
Result<std::vector<std::uint8_t>, XpcError> encode_message(const XpcMessage& message) {
    std::vector<std::uint8_t> out;
    append_le<std::uint32_t>(out, kWrapperMagic);
    append_le<std::uint32_t>(out, message.flags);
    append_le<std::uint64_t>(out, 0);  // body length, patched below
    append_le<std::uint64_t>(out, message.message_id);
    // Without a body, the length stays 0 and the message is just the header.
    if (message.body) {
        append_le<std::uint32_t>(out, kBodyMagic);
        append_le<std::uint32_t>(out, kBodyVersion);
        if (auto r = encode_value(*message.body, out); !r) return fail(std::move(r.error()));
        // The body length counts everything after the header, including the body magic and
        // version. An empty dictionary body gives 8 + 12 = 20.
        store_le<std::uint64_t>(out.data() + 8, out.size() - kWrapperHeaderLen);
    }
    return out;
}

}  // namespace quorvex::xpc
