#pragma once
// Received bytes of one stream. Large payloads are kept as the buffers they arrived in; small
// ones are gathered into one growing tail, so that a peer sending tiny DATA frames cannot make
// the bookkeeping cost many times the bytes it is charged for.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "xpc/shared_bytes.h"

namespace quorvex::xpc {

class H2StreamBuffer {
public:
    // Payloads this large are kept as they arrived: the bookkeeping per chunk is small beside them.
    static constexpr std::size_t kKeepPayloadFrom = 1024;
    // The tail is sealed into a chunk at this size, so that taking from the front copies little.
    static constexpr std::size_t kTailCapacity = 65536;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void append(SharedBytes bytes);
    // Removes `count` bytes (at most size()) from the front: a slice of the first buffer when
    // it holds them all, one joined buffer otherwise.
    SharedBytes take(std::size_t count);
    void clear();

private:
    void seal_tail();

    std::deque<SharedBytes> chunks_;
    std::vector<std::uint8_t> tail_;  // follows chunks_
    std::size_t size_ = 0;
};

}  // namespace quorvex::xpc
