#pragma once
// SecretBytes: a fixed-size buffer for key material, overwritten with zeros when released.
// It never reallocates, so no stale copy of its contents is left behind in freed memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvex::lockdown {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(const std::uint8_t* data, std::size_t size);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::span<std::uint8_t> mutable_bytes() { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void wipe() noexcept;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Overwrites memory with zeros in a way the compiler may not drop.
void wipe_memory(void* data, std::size_t size) noexcept;

}  // namespace quorvex::lockdown
