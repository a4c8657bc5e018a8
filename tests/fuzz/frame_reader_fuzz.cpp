// Fuzz target: the HTTP/2 framer fed by a hostile server. The first input byte picks what the
// client does (dispatch every frame, read the RSD handshake, write while waiting for window,
// or run the legacy bootstrap); the second how the bytes are split into reads.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>

#include "fuzz_target.h"
#include "xpc/h2/framer.h"
#include "xpc/message.h"
#include "xpc/rsd.h"

using namespace quorvex;
using namespace quorvex::xpc;

namespace {

class FuzzStream final : public ServiceStreamTrait {
public:
    FuzzStream(asio::any_io_executor ex, const std::uint8_t* data, std::size_t size, std::size_t chunk)
        : ex_(std::move(ex)), data_(data), size_(size), chunk_(chunk) {}

    asio::awaitable<Result<std::size_t, IoError>> read(MutableBytes buf) override {
        std::size_t n = std::min({buf.size(), size_ - at_, chunk_});
        std::copy_n(data_ + at_, n, buf.data());
        at_ += n;
        co_return n;
    }
    asio::awaitable<Result<std::size_t, IoError>> write(Bytes data) override { co_return data.size(); }
    asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>{}; }
    asio::awaitable<Result<void, IoError>> shutdown() override { co_return Result<void, IoError>{}; }
    asio::any_io_executor get_executor() override { return ex_; }

private:
    asio::any_io_executor ex_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

constexpr int kMaxFrames = 100000;

asio::awaitable<void> exercise(H2Framer& framer, int mode) {
    switch (mode) {
        case 0:
            for (int i = 0; i < kMaxFrames; ++i) {
                auto frame = co_await framer.read_raw_frame();
                if (!frame) co_return;
                (void)co_await framer.dispatch_frame(std::move(*frame));
                if (framer.state().connection_error) co_return;
            }
            co_return;
        case 1:
            (void)co_await read_rsd_handshake(framer);
            co_return;
        case 2: {
            std::vector<std::uint8_t> payload(100000, 0x5A);
            (void)co_await framer.write_stream(1, payload);
            (void)co_await framer.read_stream(1, 30);
            (void)co_await framer.read_stream(2, 30);
            co_return;
        }
        default:
            if (co_await framer.read_until_settings_ack_needed()) {
                (void)co_await initialize_xpc_connection_on_framer(framer);
                (void)co_await handshake_on_framer(framer);
            }
            co_return;
    }
}

std::vector<std::uint8_t> frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(payload.size() >> 16),
                                     static_cast<std::uint8_t>(payload.size() >> 8),
                                     static_cast<std::uint8_t>(payload.size()), type, flags,
                                     static_cast<std::uint8_t>(stream >> 24), static_cast<std::uint8_t>(stream >> 16),
                                     static_cast<std::uint8_t>(stream >> 8), static_cast<std::uint8_t>(stream)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    asio::io_context io;
    const int mode = data[0] & 3;
    const std::size_t chunk = 1 + data[1];
    H2Framer framer(std::make_unique<FuzzStream>(io.get_executor(), data + 2, size - 2, chunk));
    asio::co_spawn(io, exercise(framer, mode), asio::detached);
    io.run();
    return 0;
}

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
    XpcDictionary props;
    props.insert("UniqueDeviceID", XpcValue("UDID"));
    XpcDictionary svc;
    svc.insert("Port", XpcValue(std::uint64_t{1234}));
    XpcDictionary services;
    services.insert("s", XpcValue(svc));
    XpcDictionary root;
    root.insert("MessageType", XpcValue("Handshake"));
    root.insert("Properties", XpcValue(props));
    root.insert("Services", XpcValue(services));
    auto handshake = *encode_message(XpcMessage{1, 0, XpcValue(root)});
    auto empty = *encode_message(XpcMessage{1, 0, XpcValue(XpcDictionary())});
    auto preamble = *encode_message(XpcMessage{0x00100001, 5, std::nullopt});
    auto reply3 = *encode_message(XpcMessage{0x00400001, 0, std::nullopt});
    const std::vector<std::uint8_t> settings = {0, 4, 0, 1, 0, 0, 0, 5, 0, 0, 0x40, 0};
    const std::vector<std::uint8_t> wu = {0, 1, 0, 0};

    std::vector<std::vector<std::uint8_t>> seeds;
    for (std::uint8_t mode = 0; mode < 4; ++mode) {
        for (std::uint8_t split : {0, 6, 255}) {
            std::vector<std::uint8_t> s = {mode, split};
            auto add = [&](const std::vector<std::uint8_t>& f) { s.insert(s.end(), f.begin(), f.end()); };
            add(frame(4, 0, 0, settings));
            add(frame(4, 1, 0, {}));
            add(frame(8, 0, 0, wu));
            add(frame(6, 0, 0, std::vector<std::uint8_t>(8, 1)));
            add(frame(1, 4, 2, {}));
            add(frame(0, 0, 2, preamble));
            add(frame(0, 1, 4, preamble));
            add(frame(1, 4, 1, {}));
            add(frame(0, 0, 1, empty));
            add(frame(0, 0, 1, std::vector<std::uint8_t>(handshake.begin(), handshake.begin() + 30)));
            add(frame(0, 0, 1, std::vector<std::uint8_t>(handshake.begin() + 30, handshake.end())));
            add(frame(8, 0, 1, wu));
            add(frame(0, 0, 3, reply3));
            add(frame(0, 0, 1, handshake));
            add(frame(3, 0, 5, {0, 0, 0, 8}));
            add(frame(7, 0, 0, {0, 0, 0, 3, 0, 0, 0, 0}));
            seeds.push_back(std::move(s));
        }
    }
    return seeds;
}
