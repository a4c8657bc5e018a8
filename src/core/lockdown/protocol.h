#pragma once
// Lockdown framing: a 4-byte big-endian length, then an XML property list of that many bytes.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lockdown/error.h"
#include "lockdown/messages.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::lockdown {

// The largest body accepted on receive (exactly this many bytes is still accepted).
inline constexpr std::size_t kMaxFrameLength = 4 * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderLength = 4;

std::vector<std::uint8_t> encode_frame(Bytes body);

// A read buffer in front of a stream. What it holds beyond the last message is visible, so
// that plaintext the peer sent too early is never silently dropped.
class BufferedReader {
public:
    static constexpr std::size_t kCapacity = 8 * 1024;

    explicit BufferedReader(ServiceStreamTrait& stream);

    // Fills `out` completely; an early end of stream fails as unexpected-eof.
    asio::awaitable<Result<void, IoError>> read_exact(MutableBytes out);
    std::size_t buffered() const { return end_ - pos_; }

private:
    ServiceStreamTrait* stream_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// One frame's body; the length is checked against kMaxFrameLength before anything is allocated.
asio::awaitable<Result<std::vector<std::uint8_t>, LockdownError>> recv_frame(BufferedReader& reader);

// Serialises, frames, writes the whole frame and flushes.
template <class Request>
asio::awaitable<Result<void, LockdownError>> send_lockdown(ServiceStreamTrait& writer, const Request& request);

template <class Response>
asio::awaitable<Result<Response, LockdownError>> recv_lockdown(BufferedReader& reader);

}  // namespace quorvex::lockdown
