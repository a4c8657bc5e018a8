#pragma once
// Who is on the other end of a local proxy connection. The proxy reaches every port of the
// device, so it serves only the user running this process (and root) unless opened up.
#include <asio/ip/tcp.hpp>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rt/io_error.h"
#include "rt/result.h"

namespace quorvex::tunnel::userspace {

// Set to "1" to let every local user connect to the proxy. Read once per process, when first
// asked for (the Python module asks at import, before any thread of ours runs).
inline constexpr const char* kProxyAllowAllUsersEnv = "QUORVEX_PROXY_ALLOW_ALL_USERS";

enum class ProxyUsers { OwnerAndRoot, Everyone };
ProxyUsers proxy_users_from_environment();

// The connecting socket as the kernel's socket diagnostics report it.
struct PeerSocket {
    uid_t uid = 0;
    std::uint64_t inode = 0;  // 0 once no process holds the socket any more
    std::uint8_t state = 0;   // the kernel's TCP state number
    // Closed by its program (an orphan the kernel finishes on its own) or in TimeWait: it has
    // no owner any more, and the uid reported for it (0) says nothing.
    bool orphaned() const;
};

// The socket at `peer` that is connected to our socket at `local`.
Result<PeerSocket, IoError> tcp_peer_socket(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer);

// Nothing when the connected peer may use the proxy; otherwise the reason to refuse it. A peer
// whose owner cannot be established is refused like another user's.
std::optional<std::string> refuse_proxy_peer(const asio::ip::tcp::socket& socket, ProxyUsers users);

// True when the program at the other end of `socket` has closed its socket: whatever it had
// not sent yet still comes, but it will never read again. False when that cannot be told.
bool peer_orphaned(const asio::ip::tcp::socket& socket);

}  // namespace quorvex::tunnel::userspace
