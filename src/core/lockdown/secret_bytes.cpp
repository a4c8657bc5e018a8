/*
 * Holds key material in a heap buffer that is cleansed with OPENSSL_cleanse before release. A move
 * hands the buffer over and sets the source's size to 0, so only the new owner cleanses it.
 */
#include "lockdown/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace quorvex::lockdown {

void wipe_memory(void* data, std::size_t size) noexcept {
    // A null pointer or zero size, as in an empty or moved-from object, skips the call.
    if (data && size) OPENSSL_cleanse(data, size);
}

SecretBytes::SecretBytes(std::size_t size) : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) : SecretBytes(size) {
    if (size) std::memcpy(data_.get(), data, size);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The buffer held before the move is cleansed first; resetting data_ alone would free it
        // uncleansed.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

void SecretBytes::wipe() noexcept {
    wipe_memory(data_.get(), size_);
    data_.reset();
    size_ = 0;
}

}  // namespace quorvex::lockdown
