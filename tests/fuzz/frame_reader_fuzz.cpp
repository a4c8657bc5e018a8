// Fuzz target: the HTTP/2 framer fed by a hostile server. The first input byte picks what the
// client does (dispatch every frame, read the RSD handshake, write while waiting for window,
// or run the legacy bootstrap); the second how the bytes are split into reads.
#include "fuzz_support.h"
#include "xpc/h2/framer.h"
#include "xpc/message.h"
#include "xpc/rsd.h"

using namespace quorvex;
using namespace quorvex::xpc;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int mode = data[0] & 3;
    const std::size_t chunk = 1 + data[1];
    fuzz::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        H2Framer framer(fuzz::stream_of(ex, data + 2, size - 2, chunk));
        co_await exercise(framer, mode);
    });
    return 0;
}
