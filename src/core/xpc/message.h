#pragma once
// RemoteXPC messages: the 24-byte wrapper, the versioned body and the value codec.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.h"
#include "xpc/error.h"
#include "xpc/shared_bytes.h"
#include "xpc/value.h"

namespace quorvex::xpc {

inline constexpr std::uint32_t kWrapperMagic = 0x29B00B92;
inline constexpr std::uint32_t kBodyMagic = 0x42133742;
inline constexpr std::uint32_t kBodyVersion = 5;
inline constexpr std::size_t kWrapperHeaderLen = 24;
inline constexpr std::size_t kBodyHeaderLen = 8;

inline constexpr std::uint32_t kFlagAlwaysSet = 0x00000001;
inline constexpr std::uint32_t kFlagFileTransferBits = 0x00300000;
// The body a message may declare before any of it is read: 8 MiB holds every control
// message, so more is a peer fault, not a larger reply.
inline constexpr std::uint64_t kMaxBodyLen = 8388608;  // 8 MiB
// The same for file-transfer messages, whose bodies carry file contents.
inline constexpr std::uint64_t kMaxFileTransferBodyLen = 67108864;  // 64 MiB

// Nesting of arrays and dictionaries: decoding recurses once per level, so this bounds the
// stack; real messages nest a handful of levels.
inline constexpr int kMaxDepth = 64;
// Entries one array or dictionary may declare; each costs at least its tag, so larger counts
// in a body under kMaxBodyLen are lies.
inline constexpr std::uint32_t kMaxCollectionCount = 65536;
// Entries reserved up front for a collection: a declared count is not trusted with memory
// before the entries themselves have been read.
inline constexpr std::size_t kMaxReserve = 256;
// Memory the decoded values of one message may take. A 4-byte Null decodes into a 40-byte
// value, so without it a 64 MiB body could cost ten times its size.
inline constexpr std::size_t kMaxDecodedBytes = 64 * 1024 * 1024;

// Wire tags, in the order of XpcType.
inline constexpr std::uint32_t kTagNull = 0x1000;
inline constexpr std::uint32_t kTagBool = 0x2000;
inline constexpr std::uint32_t kTagInt64 = 0x3000;
inline constexpr std::uint32_t kTagUint64 = 0x4000;
inline constexpr std::uint32_t kTagDouble = 0x5000;
inline constexpr std::uint32_t kTagDate = 0x7000;
inline constexpr std::uint32_t kTagData = 0x8000;
inline constexpr std::uint32_t kTagString = 0x9000;
inline constexpr std::uint32_t kTagUuid = 0xA000;
inline constexpr std::uint32_t kTagArray = 0xE000;
inline constexpr std::uint32_t kTagDictionary = 0xF000;
inline constexpr std::uint32_t kTagFileTransfer = 0x1A000;

struct XpcMessage {
    std::uint32_t flags = 0;
    std::uint64_t message_id = 0;
    std::optional<XpcValue> body;
};

// The largest body a message with these flags may declare: file transfers get more room.
constexpr std::uint64_t body_len_limit(std::uint32_t flags) {
    return (flags & kFlagFileTransferBits) != 0 ? kMaxFileTransferBodyLen : kMaxBodyLen;
}

// The declared length, or "XPC body length {} exceeds limit {}".
Result<std::uint64_t, XpcError> checked_xpc_body_len(std::uint64_t declared, std::uint64_t limit);

Result<std::vector<std::uint8_t>, XpcError> encode_message(const XpcMessage& message);
// Appends one encoded value to `out`.
Result<void, XpcError> encode_value(const XpcValue& value, std::vector<std::uint8_t>& out);
// Appends a dictionary key: its bytes, a NUL, and zeros up to a multiple of four.
Result<void, XpcError> encode_dict_key(std::string_view key, std::vector<std::uint8_t>& out);

// Decodes the message at the start of `buffer`; trailing bytes are ignored. Data values
// share `buffer`.
Result<XpcMessage, XpcError> decode_message(SharedBytes buffer);
inline Result<XpcMessage, XpcError> decode_message(std::vector<std::uint8_t> buffer) {
    return decode_message(SharedBytes(std::move(buffer)));
}

// A read position inside a message body, with what is left of the decoded-size budget.
class XpcCursor {
public:
    explicit XpcCursor(SharedBytes bytes, std::size_t decoded_budget = kMaxDecodedBytes)
        : bytes_(std::move(bytes)), budget_(decoded_budget) {}
    std::size_t remaining() const { return bytes_.size() - pos_; }
    const std::uint8_t* here() const { return bytes_.data() + pos_; }
    SharedBytes take(std::size_t n) {
        auto out = bytes_.slice(pos_, n);
        pos_ += n;
        return out;
    }
    void skip(std::size_t n) { pos_ += n; }
    // Accounts `n` bytes of decoded values; false once the budget is spent.
    bool charge(std::size_t n) {
        if (n > budget_) return false;
        budget_ -= n;
        return true;
    }

private:
    SharedBytes bytes_;
    std::size_t pos_ = 0;
    std::size_t budget_;
};

Result<XpcValue, XpcError> decode_value_at_depth(XpcCursor& cursor, int depth);

}  // namespace quorvex::xpc
