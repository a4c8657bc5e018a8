// Fuzz target: bytes from a hostile lockdown service. Frames are read one after another through
// the buffered reader, each decoded as the response the first byte picks in turn (the same
// records arrive in plaintext and after TLS). The second byte sets how the rest is split.
#include "fuzz_support.h"
#include "lockdown/protocol.h"

using namespace quorvex;
using namespace quorvex::lockdown;

namespace {

// More responses than one lockdown conversation reads.
constexpr int kMaxResponses = 16;

asio::awaitable<void> read_responses(std::shared_ptr<test_support::ScriptedStream> stream, std::size_t size,
                                     std::uint8_t kinds) {
    BufferedReader reader(*stream);
    // Refused records do not end the loop: the next frame is read as if the caller went on.
    for (int i = 0; i < kMaxResponses; ++i) {
        switch ((kinds >> (2 * (i % 4))) & 3) {
            case 0: (void)co_await recv_lockdown<QueryTypeResponse>(reader); break;
            case 1: (void)co_await recv_lockdown<StartSessionResponse>(reader); break;
            default: (void)co_await recv_lockdown<StartServiceResponse>(reader); break;
        }
        if (reader.buffered() == 0 && stream->bytes_read() == size) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t kinds = data[0];
    const std::size_t chunk = 1 + data[1] * 64;
    fuzz::run([&](asio::any_io_executor ex) {
        return read_responses(fuzz::stream_of(ex, data + 2, size - 2, chunk), size - 2, kinds);
    });
    return 0;
}
