#pragma once
#include <string>
#include <string_view>

namespace quorvex::tls {

// Which queued library error names the failure: the first one queued or the most recent.
enum class ErrorEntry { Oldest, Newest };

// The reason text of that OpenSSL error (or `fallback` when none is queued); the queue is emptied.
std::string take_error_reason(ErrorEntry entry, std::string_view fallback = "unknown error");

}  // namespace quorvex::tls
