#pragma once
// SharedBytes: an immutable slice of a reference-counted buffer. Decoded XPC data and
// received HTTP/2 payloads are handed around as slices of the buffer they arrived in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorvex::xpc {

class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::vector<std::uint8_t> bytes);
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
        return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view as_chars() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // A view of `size` bytes at `offset` sharing this buffer; the range must lie inside.
    SharedBytes slice(std::size_t offset, std::size_t size) const {
        SharedBytes out;
        out.owner_ = owner_;
        out.data_ = data_ + offset;
        out.size_ = size;
        return out;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
        return std::equal(a.data_, a.data_ + a.size_, b.data_, b.data_ + b.size_);
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorvex::xpc
