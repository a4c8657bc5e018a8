// Decoding: every length and count is checked against the bytes present before it is used,
// and no declared count sizes an allocation beyond kMaxReserve.
#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "rt/text.h"
#include "proto/byte_order.h"
#include "xpc/message.h"

namespace quorvex::xpc {

namespace {

XpcError error(std::string text) { return XpcError::protocol(std::move(text)); }

// Always eight uppercase digits, most significant first: 0x1A000 gives "0x0001A000".
std::string hex32(std::uint32_t v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
    return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;
        // C0 and C1 are excluded because they could only encode overlong two-byte forms.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 needs a second byte of at least A0 (no overlong forms). ED allows at most 9F,
            // which excludes surrogates: ED A0 80 fails.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // F0 needs at least 90 (no overlong forms). F4 allows at most 8F, which caps code
            // points at U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails instead of reading past `n`.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

XpcError over_budget() { return error(cat("XPC: decoded size exceeds ", kMaxDecodedBytes, " bytes")); }

// Longer texts leave the string's inline buffer and take heap memory.
constexpr std::size_t kInlineTextLen = 15;
// Texts up to 15 bytes cost nothing. A 16-byte text is charged 17, counting its terminator.
std::size_t text_cost(std::size_t len) { return len > kInlineTextLen ? len + 1 : 0; }

// Charges the slots a vector takes before it grows (doubling, as the standard library does).
template <class Vector>
bool charge_growth(XpcCursor& c, const Vector& v) {
    // Charges only when the next push_back would reallocate. The charge is the doubled capacity
    // minus the current one: a full 256-slot vector is charged 256 more slots, and an empty one 1
    // slot.
    if (v.size() < v.capacity()) return true;
    const std::size_t grown = std::max<std::size_t>(1, v.capacity() * 2);
    return c.charge((grown - v.capacity()) * sizeof(typename Vector::value_type));
}

// Rounds up to a multiple of four in size_t, so a length near 2^32 cannot wrap: 5 gives 8, 8 stays
// 8.
std::size_t round4(std::uint32_t n) { return (std::size_t{n} + 3) & ~std::size_t{3}; }

Result<std::uint64_t, XpcError> read_u64(XpcCursor& c, const char* truncated) {
    if (c.remaining() < 8) return fail(error(truncated));
    auto v = load_le<std::uint64_t>(c.here());
    c.skip(8);
    return v;
}

Result<SharedBytes, XpcError> read_counted(XpcCursor& c, const char* length_truncated, const char* truncated) {
    if (c.remaining() < 4) return fail(error(length_truncated));
    auto n = load_le<std::uint32_t>(c.here());
    c.skip(4);
    // The padded length must be present. With n = 5, 8 bytes are needed, 5 are taken as a slice
    // that shares the message buffer, and 3 are skipped.
    if (c.remaining() < round4(n)) return fail(error(truncated));
    auto bytes = c.take(n);
    c.skip(round4(n) - n);
    return bytes;
}

Result<std::uint32_t, XpcError> read_collection_header(XpcCursor& c, const char* truncated) {
    if (c.remaining() < 8) return fail(error(truncated));
    auto count = load_le<std::uint32_t>(c.here() + 4);  // the byte length before it is not needed
    c.skip(8);
    // The count is capped here; the byte length is never used to bound decoding.
    if (count > kMaxCollectionCount) return fail(error(cat("XPC collection too large: ", count)));
    return count;
}

Result<XpcValue, XpcError> decode_array(XpcCursor& c, int depth) {
    auto count = read_collection_header(c, "XPC: array header truncated");
    if (!count) return fail(std::move(count.error()));
    XpcArray array;
    const std::size_t reserve = std::min<std::size_t>(*count, kMaxReserve);
    // Only the reserved slots are charged up front. With a declared count of 1000, 256 slots are
    // charged now and 256 more at the 257th entry.
    if (!c.charge(reserve * sizeof(XpcValue))) return fail(over_budget());
    array.reserve(reserve);
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (!charge_growth(c, array)) return fail(over_budget());
        // Each element recurses one level deeper, so kMaxDepth bounds the stack.
        auto v = decode_value_at_depth(c, depth + 1);
        if (!v) return fail(std::move(v.error()));
        array.push_back(std::move(*v));
    }
    return XpcValue(std::move(array));
}

// Large dictionaries find repeated keys through an index of views into the message bytes.
constexpr std::size_t kLinearKeySearchMax = 16;
// One index entry: its node (key view, position, hash, link) and a bucket pointer.
constexpr std::size_t kIndexEntryCost = 48;

Result<XpcValue, XpcError> decode_dictionary(XpcCursor& c, int depth) {
    auto count = read_collection_header(c, "XPC: dict header truncated");
    if (!count) return fail(std::move(count.error()));
    XpcDictionary dict;
    auto& entries = dict.mutable_entries();
    const std::size_t reserve = std::min<std::size_t>(*count, kMaxReserve);
    if (!c.charge(reserve * sizeof(XpcDictionary::Entry))) return fail(over_budget());
    entries.reserve(reserve);
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto* start = c.here();
        // The search for the key's NUL stays within the bytes that remain.
        const void* nul = c.remaining() == 0 ? nullptr : std::memchr(start, 0, c.remaining());
        if (nul == nullptr) return fail(error("XPC: unterminated dictionary key"));
        std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
        c.skip(k + 1);
        // The key and its NUL are padded to a multiple of four: k = 5 takes 6 bytes plus 2 of
        // padding, and k = 3 takes 4 with none.
        std::size_t padding = 3 - k % 4;
        if (c.remaining() < padding) return fail(error("XPC: dict key padding truncated"));
        c.skip(padding);
        if (!valid_utf8(start, k)) return fail(error("XPC: invalid UTF-8 in dict key"));
        std::string_view key(reinterpret_cast<const char*>(start), k);
        // Charges the key's heap text, and an index entry when the declared count selects the
        // index, before the value is decoded.
        std::size_t cost = text_cost(k) + (*count > kLinearKeySearchMax ? kIndexEntryCost : 0);
        if (!c.charge(cost) || !charge_growth(c, entries)) return fail(over_budget());
        auto value = decode_value_at_depth(c, depth + 1);
        if (!value) return fail(std::move(value.error()));

        std::size_t existing = entries.size();
        // Above 16 declared entries, repeated keys are found through a hash index of views into
        // the message bytes, which the cursor keeps alive. Smaller dictionaries are scanned
        // linearly. Either way a repeated key replaces the earlier value in its first position.
        if (*count > kLinearKeySearchMax) {
            auto [it, inserted] = index.try_emplace(key, entries.size());
            if (!inserted) existing = it->second;
        } else {
            auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
            existing = static_cast<std::size_t>(it - entries.begin());
        }
        if (existing < entries.size()) {
            entries[existing].value = std::move(*value);
        } else {
            entries.push_back(XpcDictionary::Entry{std::string(key), std::move(*value)});
        }
    }
    return XpcValue(std::move(dict));
}

}  // namespace

Result<XpcValue, XpcError> decode_value_at_depth(XpcCursor& c, int depth) {
    // The root is decoded at depth 0, so values at depth kMaxDepth decode and one level deeper
    // fails.
    if (depth > kMaxDepth) return fail(error(cat("XPC: nesting exceeds ", kMaxDepth, " levels")));
    if (c.remaining() < 4) return fail(error("XPC: value too short"));
    auto tag = load_le<std::uint32_t>(c.here());
    c.skip(4);
    switch (tag) {
        // Scalars add no charge of their own; their slot was charged by the enclosing array or
        // dictionary.
        case kTagNull: return XpcValue();
        case kTagBool: {
            if (c.remaining() < 4) return fail(error("XPC: bool truncated"));
            // The bool occupies four bytes, but only the first is tested.
            bool b = *c.here() != 0;
            c.skip(4);
            return XpcValue(b);
        }
        case kTagInt64: {
            auto v = read_u64(c, "XPC: i64 truncated");
            if (!v) return fail(std::move(v.error()));
            return XpcValue(static_cast<std::int64_t>(*v));
        }
        case kTagUint64: {
            auto v = read_u64(c, "XPC: u64 truncated");
            if (!v) return fail(std::move(v.error()));
            return XpcValue(*v);
        }
        case kTagDouble: {
            auto v = read_u64(c, "XPC: f64 truncated");
            if (!v) return fail(std::move(v.error()));
            return XpcValue(std::bit_cast<double>(*v));
        }
        case kTagDate: {
            auto v = read_u64(c, "XPC: date truncated");
            if (!v) return fail(std::move(v.error()));
            return XpcValue(XpcDate{static_cast<std::int64_t>(*v)});
        }
        case kTagData: {
            auto bytes = read_counted(c, "XPC: data length truncated", "XPC: data truncated");
            if (!bytes) return fail(std::move(bytes.error()));
            // Data values are slices of the message buffer and cost nothing against the budget.
            return XpcValue(std::move(*bytes));
        }
        case kTagString: {
            auto bytes = read_counted(c, "XPC: string length truncated", "XPC: string truncated");
            if (!bytes) return fail(std::move(bytes.error()));
            const void* nul = bytes->empty() ? nullptr : std::memchr(bytes->data(), 0, bytes->size());
            // The text stops at the first NUL within the counted bytes: a counted length of 6
            // holding "hello" and a NUL yields "hello". With no NUL, all counted bytes are used.
            std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes->data())
                                  : bytes->size();
            if (!valid_utf8(bytes->data(), len)) return fail(error("XPC: invalid UTF-8 in string"));
            if (!c.charge(text_cost(len))) return fail(over_budget());
            return XpcValue(std::string(bytes->as_chars().substr(0, len)));
        }
        case kTagUuid: {
            if (c.remaining() < 16) return fail(error("XPC: uuid truncated"));
            XpcUuid uuid;
            std::memcpy(uuid.data(), c.here(), uuid.size());
            c.skip(16);
            return XpcValue(uuid);
        }
        case kTagArray: return decode_array(c, depth);
        case kTagDictionary: return decode_dictionary(c, depth);
        case kTagFileTransfer: {
            auto id = read_u64(c, "XPC: file transfer truncated");
            if (!id) return fail(std::move(id.error()));
            // Charges the inner value's own storage, which no enclosing collection slot covers.
            if (!c.charge(sizeof(XpcValue))) return fail(over_budget());
            auto inner = decode_value_at_depth(c, depth + 1);
            if (!inner) return fail(std::move(inner.error()));
            return XpcValue(XpcFileTransfer(static_cast<std::int64_t>(*id), std::move(*inner)));
        }
        default: return fail(error(cat("XPC: unknown type ", hex32(tag))));
    }
}

Result<XpcMessage, XpcError> decode_message(SharedBytes buffer) {
    if (buffer.size() < 4) return fail(error("XPC: buffer too short for magic"));
    auto magic = load_le<std::uint32_t>(buffer.data());
    // The magic is checked before the header length, so a short buffer with the wrong magic
    // reports bad magic.
    if (magic != kWrapperMagic) return fail(error(cat("XPC: bad magic ", hex32(magic))));
    if (buffer.size() < kWrapperHeaderLen) return fail(error("XPC: buffer too short for header"));
    XpcMessage message;
    // Wrapper layout: magic at 0, flags at 4, declared body length at 8 and message id at 16, all
    // little-endian.
    message.flags = load_le<std::uint32_t>(buffer.data() + 4);
    auto declared = load_le<std::uint64_t>(buffer.data() + 8);
    message.message_id = load_le<std::uint64_t>(buffer.data() + 16);
    // The limit depends on the flags, so file transfers may declare larger bodies. A zero length
    // yields a message with no body.
    auto body_len = checked_xpc_body_len(declared, body_len_limit(message.flags));
    if (!body_len) return fail(std::move(body_len.error()));
    if (*body_len == 0) return message;
    // This cannot underflow, because the buffer already holds the full header.
    std::size_t available = buffer.size() - kWrapperHeaderLen;
    if (available < *body_len) {
        return fail(error(cat("XPC: body truncated: header declares ", *body_len, " bytes, ", available, " available")));
    }
    auto body = buffer.slice(kWrapperHeaderLen, static_cast<std::size_t>(*body_len));
    if (body.size() < kBodyHeaderLen) {
        return fail(error(cat("XPC: body header truncated: ", body.size(), " bytes, need at least 8")));
    }
    auto body_magic = load_le<std::uint32_t>(body.data());
    if (body_magic != kBodyMagic) return fail(error(cat("XPC: bad object magic ", hex32(body_magic))));
    auto version = load_le<std::uint32_t>(body.data() + 4);
    if (version != kBodyVersion) return fail(error(cat("XPC: bad body version ", hex32(version))));
    // The root value is decoded from the bytes after the 8-byte body header, with a fresh
    // decoded-size budget for this message.
    XpcCursor cursor(body.slice(kBodyHeaderLen, body.size() - kBodyHeaderLen));
    auto root = decode_value_at_depth(cursor, 0);
    if (!root) return fail(std::move(root.error()));
    message.body = std::move(*root);
    return message;
}

}  // namespace quorvex::xpc
