#pragma once
// Who is on the other end of a local proxy connection. The proxy reaches every port of the
// device, so it serves only the user running this process (and root) unless opened up.
#include <asio/ip/tcp.hpp>

#include <sys/types.h>

#include <optional>
#include <string>

#include "rt/io_error.h"
#include "rt/result.h"

namespace quorvex::tunnel::userspace {

// Set to "1" to let every local user connect to the proxy.
inline constexpr const char* kProxyAllowAllUsersEnv = "QUORVEX_PROXY_ALLOW_ALL_USERS";

// The uid owning the socket at `peer` that is connected to our socket at `local`, as the
// kernel's socket diagnostics report it.
Result<uid_t, IoError> tcp_peer_owner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);

// Nothing when the connected peer may use the proxy; otherwise the reason to refuse it.
std::optional<std::string> refuse_proxy_peer(const asio::ip::tcp::socket& socket);

}  // namespace quorvex::tunnel::userspace
