/*
 * Moves the vector into a shared, immutable owner and points data_ and size_ at its storage.
 */
#include "xpc/shared_bytes.h"

namespace quorvex::xpc {

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
}

}  // namespace quorvex::xpc
