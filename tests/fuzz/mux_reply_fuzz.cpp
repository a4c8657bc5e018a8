// Fuzz target: bytes from a hostile usbmuxd. Frames are read one after another; each reply is
// parsed as every record the client expects (device list, connect result). The first byte sets
// how the rest is split into reads.
#include "fuzz_support.h"
#include "mux/device.h"
#include "mux/protocol.h"

using namespace quorvex;

namespace {

// More replies than any client exchange reads on one connection.
constexpr int kMaxReplies = 64;

asio::awaitable<void> read_replies(std::shared_ptr<ServiceStreamTrait> stream) {
    for (int i = 0; i < kMaxReplies; ++i) {
        auto reply = co_await mux::recv_plist(*stream);
        if (!reply) co_return;
        if (auto list = mux::parse_device_list(reply->get())) {
            for (auto& raw : list->device_list) (void)mux::MuxDevice::from_raw(std::move(raw));
        }
        (void)mux::parse_connect_response(reply->get());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] * 64;
    fuzz::run([&](asio::any_io_executor ex) { return read_replies(fuzz::stream_of(ex, data + 1, size - 1, chunk)); });
    return 0;
}
