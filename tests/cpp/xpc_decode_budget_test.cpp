// The decoded form of one XPC message is bounded: shapes that cost many times their wire size
// fail with the budget error, and the peak resident memory of decoding stays far below 256 MiB.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "xpc/message.h"

using namespace quorvex;
using namespace quorvex::xpc;

namespace {

constexpr std::uint32_t kFileTransferFlags = 0x00100001;
constexpr std::size_t kMiB = 1024 * 1024;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A message whose body is an array of `outer` collections written by `inner`.
template <class Inner>
std::vector<std::uint8_t> message_of(std::uint32_t outer, Inner inner) {
    std::vector<std::uint8_t> body;
    body.reserve(kMaxFileTransferBodyLen);
    put32(body, kBodyMagic);
    put32(body, kBodyVersion);
    put32(body, kTagArray);
    put32(body, 0);  // byte length: not read by the decoder
    put32(body, outer);
    for (std::uint32_t i = 0; i < outer; ++i) inner(body);
    std::vector<std::uint8_t> out;
    out.reserve(kWrapperHeaderLen + body.size());
    put32(out, kWrapperMagic);
    put32(out, kFileTransferFlags);
    const std::uint64_t len = body.size();
    put32(out, static_cast<std::uint32_t>(len));
    put32(out, static_cast<std::uint32_t>(len >> 32));
    put32(out, 0);
    put32(out, 0);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void nulls(std::vector<std::uint8_t>& body) {
    put32(body, kTagArray);
    put32(body, 0);
    put32(body, kMaxCollectionCount);
    for (std::uint32_t i = 0; i < kMaxCollectionCount; ++i) put32(body, kTagNull);
}

// 65536 distinct seven-letter keys, each holding a Null: 12 bytes per entry.
void small_keys(std::vector<std::uint8_t>& body) {
    put32(body, kTagDictionary);
    put32(body, 0);
    put32(body, kMaxCollectionCount);
    for (std::uint32_t i = 0; i < kMaxCollectionCount; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%06u", i);
        body.insert(body.end(), key, key + 8);
        put32(body, kTagNull);
    }
}

void data_blob(std::vector<std::uint8_t>& body) {
    constexpr std::uint32_t kBlob = 4 * 1024 * 1024;
    put32(body, kTagData);
    put32(body, kBlob);
    body.resize(body.size() + kBlob, 0xAB);
}

std::size_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
}

// Peak resident growth of `op`, measured from the current size (the peak mark is reset first).
template <class Op>
std::size_t peak_growth_mib(Op op) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_kib("VmRSS");
    op();
    const std::size_t peak = status_kib("VmHWM");
    // The kernel's resident counts lag a little; a peak below the start means no growth.
    return peak > before ? (peak - before) / 1024 : 0;
}

}  // namespace

TEST(XpcDecodeBudget, ExpensiveShapesFailWithinBoundedMemory) {
    const std::string budget_error = "TLS / protocol error: XPC: decoded size exceeds 67108864 bytes";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        bool decodes;
    } cases[] = {
        {"64 MiB of Nulls in arrays", message_of(255, nulls), false},
        {"64 MiB of dictionaries with small keys", message_of(85, small_keys), false},
        {"60 MiB of data values", message_of(15, data_blob), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.message.size(), 60 * kMiB);
        ASSERT_LE(c.message.size(), kWrapperHeaderLen + kMaxFileTransferBodyLen);
        std::string outcome;
        const std::size_t growth = peak_growth_mib([&] {
            auto decoded = decode_message(SharedBytes(std::move(c.message)));
            outcome = decoded ? "" : decoded.error().to_string();
        });
        EXPECT_EQ(outcome, c.decodes ? "" : budget_error);
        std::printf("[ figures  ] %s: peak resident growth %zu MiB\n", c.name, growth);
        EXPECT_LT(growth, 256u);
    }
}

TEST(XpcDecodeBudget, OrdinaryMessagesStayFarBelowIt) {
    // 65536 Nulls (the largest single collection) decode: the budget leaves room for any
    // collection the count limit admits.
    auto message = message_of(1, nulls);
    auto decoded = decode_message(SharedBytes(std::move(message)));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->body->as_array()->at(0).as_array()->size(), kMaxCollectionCount);
}
