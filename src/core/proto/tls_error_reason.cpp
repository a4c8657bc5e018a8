/*
 * Turns one queued OpenSSL error into text and always empties the thread's error queue.
 */
#include "proto/tls_error_reason.h"

#include <openssl/err.h>

namespace quorvex::tls {

std::string take_error_reason(ErrorEntry entry, std::string_view fallback) {
    const unsigned long code = entry == ErrorEntry::Newest ? ERR_peek_last_error() : ERR_peek_error();
    std::string text;
    if (code != 0) {
        // A code without a registered reason string is formatted whole into buf instead.
        if (const char* reason = ERR_reason_error_string(code)) {
            text = reason;
        } else {
            char buf[256];
            ERR_error_string_n(code, buf, sizeof buf);
            text = buf;
        }
    }
    ERR_clear_error();
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace quorvex::tls
