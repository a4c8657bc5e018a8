#pragma once
// H2FrameReader: turns the bytes of a connection into frames without doing any I/O. The owner
// reads into space() and reports the count to commit(); space() never reaches past the frame
// being assembled, so nothing is read ahead of it. What has arrived stays here, so a read that
// is abandoned half way resumes where it stopped.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/result.h"
#include "xpc/h2/frame.h"
#include "xpc/h2/frame_decode.h"

namespace quorvex::xpc {

class H2FrameReader {
public:
    // Where the next bytes of the current frame go; never empty while no error was returned.
    std::span<std::uint8_t> space();
    // Takes the first n bytes of space(); the frame, once it is complete.
    Result<std::optional<RawFrame>, std::string> commit(std::size_t n);
    // Copies `bytes` in and returns every frame they complete, for callers holding bytes already.
    Result<std::vector<RawFrame>, std::string> feed(std::span<const std::uint8_t> bytes);

    std::size_t header_filled() const { return header_filled_; }
    std::size_t payload_filled() const { return payload_filled_; }

private:
    RawFrame finish();

    std::array<std::uint8_t, kFrameHeaderLen> header_bytes_{};
    std::size_t header_filled_ = 0;
    std::optional<FrameHeaderFields> header_;
    std::vector<std::uint8_t> payload_;
    std::size_t payload_filled_ = 0;
};

}  // namespace quorvex::xpc
