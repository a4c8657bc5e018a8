/*
 * Keeps one stream's received bytes in arrival order as a deque of shared chunks followed by a
 * copied tail, with size_ counting both. append keeps payloads of at least kKeepPayloadFrom bytes
 * as their own chunk and seals the tail first so order holds; it copies smaller payloads into the
 * tail. take seals the tail so that every byte sits in chunks_, then slices or joins from the
 * front.
 */
#include "xpc/h2/stream_buffer.h"

#include <algorithm>

namespace quorvex::xpc {

void H2StreamBuffer::append(SharedBytes bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    if (bytes.size() >= kKeepPayloadFrom) {
        seal_tail();
        chunks_.push_back(std::move(bytes));
        return;
    }
    if (tail_.size() + bytes.size() > kTailCapacity) seal_tail();
    tail_.insert(tail_.end(), bytes.data(), bytes.data() + bytes.size());
}

void H2StreamBuffer::seal_tail() {
    if (tail_.empty()) return;
    // Spare capacity is dropped only when over half is unused, so a sealed tail costs at most
    // about twice its bytes.
    if (tail_.capacity() > 2 * tail_.size()) tail_.shrink_to_fit();
    chunks_.push_back(SharedBytes(std::move(tail_)));
    // Puts the moved-from vector back into a known empty state.
    tail_ = {};
}

SharedBytes H2StreamBuffer::take(std::size_t count) {
    if (count == 0) return {};
    seal_tail();
    size_ -= count;
    auto& front = chunks_.front();
    if (front.size() >= count) {
        auto out = front.slice(0, count);
        if (front.size() == count) {
            chunks_.pop_front();
        } else {
            front = front.slice(count, front.size() - count);
        }
        return out;
    }
    // Example: with chunks of 10 and 20 bytes, take(15) copies and pops all 10, then copies 5
    // more, leaving a 15-byte slice at the front.
    std::vector<std::uint8_t> joined;
    joined.reserve(count);
    while (joined.size() < count) {
        auto& chunk = chunks_.front();
        std::size_t n = std::min(chunk.size(), count - joined.size());
        joined.insert(joined.end(), chunk.data(), chunk.data() + n);
        if (n == chunk.size()) {
            chunks_.pop_front();
        } else {
            chunk = chunk.slice(n, chunk.size() - n);
        }
    }
    return SharedBytes(std::move(joined));
}

void H2StreamBuffer::clear() {
    chunks_.clear();
    tail_ = {};
    size_ = 0;
}

}  // namespace quorvex::xpc
