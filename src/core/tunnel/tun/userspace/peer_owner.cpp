/*
 * Finds out, through the kernel's netlink socket-diagnostics interface, which user owns the local
 * socket on the other end of a proxy connection, and decides whether to admit it.
 * refuse_proxy_peer and peer_orphaned read the connection's two endpoints. tcp_peer_socket then
 * sends one diagnostics request for that exact address pair, with the roles swapped, and reads one
 * reply. The allow-everyone setting comes from the environment and is read only on the first call.
 */
#include "tunnel/tun/userspace/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rt/text.h"
#include "rt/unique_fd.h"

namespace quorvex::tunnel::userspace {

namespace {

// The kernel answers a lookup of one socket at once; this only guards against the unexpected.
constexpr timeval kDiagReplyTimeout{1, 0};

// Must run right after the failing call, because it reads errno. It keeps the error kind and
// prefixes the message with the step that failed.
IoError os_error(std::string_view what) {
    IoError e = IoError::from_errno(errno);
    return IoError::with(e.kind, cat("socket owner lookup: ", what, ": ", e.message));
}

// Writes 4 bytes for IPv4 or 16 for IPv6 into the address words. The rest stay zero from the
// value-initialised request.
void put_address(__be32* out, const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

// A system call that a signal's arrival interrupted is made again: a signal must not refuse
// a good connection.
template <class Call>
auto retry_interrupted(Call call) {
    // Repeats the call only on EINTR. It returns the first non-negative result, or the first
    // failure with any other errno.
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

ProxyUsers proxy_users_from_environment() {
    // A function-local static is initialised once, so later changes to the environment are
    // ignored. Only the exact text "1" opens access; "true" or "01" keep OwnerAndRoot.
    static const ProxyUsers users = [] {
        const char* open_to_all = std::getenv(kProxyAllowAllUsersEnv);
        return open_to_all != nullptr && std::string_view(open_to_all) == "1" ? ProxyUsers::Everyone
                                                                              : ProxyUsers::OwnerAndRoot;
    }();
    return users;
}

bool PeerSocket::orphaned() const { return inode == 0 || state == TCP_TIME_WAIT; }

Result<PeerSocket, IoError> tcp_peer_socket(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
    // Each lookup opens its own netlink socket, and UniqueFd closes it on every return path.
    rt::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return fail(os_error("netlink socket"));
    // The timeout bounds the recv below. A reply that never comes surfaces as a "reply" error.
    if (::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &kDiagReplyTimeout, sizeof kDiagReplyTimeout) != 0) {
        return fail(os_error("reply time-out"));
    }

    // The peer's socket: its source is our remote end, its destination our local end.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    // Without a dump flag, the kernel looks up the single socket matching the id.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(peer.address().is_v4() ? AF_INET : AF_INET6);
    request.body.sdiag_protocol = IPPROTO_TCP;
    // Every state bit is set so that closing or TIME_WAIT sockets still match; orphaned() judges
    // them afterwards.
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(peer.port());
    request.body.id.idiag_dport = htons(local.port());
    put_address(request.body.id.idiag_src, peer.address());
    put_address(request.body.id.idiag_dst, local.address());
    // Setting both cookie words to NOCOOKIE makes the kernel match by addresses and ports alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (retry_interrupted([&] {
            return ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        }) < 0) {
        return fail(os_error("request"));
    }
    // The buffer is aligned for the header cast. Only the first message in it is examined.
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = retry_interrupted([&] { return ::recv(nl.get(), reply, sizeof reply, 0); });
    if (n < 0) return fail(os_error("reply"));
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    // Checks that the received length covers the header and the length it declares before any
    // field is trusted.
    if (NLMSG_OK(h, static_cast<unsigned>(n))) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // The kernel reports a negative errno. A zero there is mapped to ENOENT so the result
            // is still a failure.
            errno = err->error < 0 ? -err->error : ENOENT;
            return fail(os_error("kernel reply"));
        }
        // The length check ensures a full inet_diag_msg is present before uid, inode and state are
        // read.
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            return PeerSocket{msg->idiag_uid, msg->idiag_inode, msg->idiag_state};
        }
    }
    // Also reached for a truncated or unrecognised reply.
    return fail(IoError::with(IoKind::NotFound, "socket owner lookup: no such socket"));
}

namespace {

Result<PeerSocket, IoError> peer_of(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    // The remote endpoint is read only if the local one succeeded, so ec carries whichever read
    // failed.
    const auto peer = ec ? asio::ip::tcp::endpoint() : socket.remote_endpoint(ec);
    if (ec) return fail(IoError::with(IoError::from(ec).kind, cat("cannot read its address: ", ec.message())));
    return tcp_peer_socket(local, peer);
}

}  // namespace

std::optional<std::string> refuse_proxy_peer(const asio::ip::tcp::socket& socket, ProxyUsers users) {
    // With Everyone, no lookup is made at all.
    if (users == ProxyUsers::Everyone) return std::nullopt;
    auto peer = peer_of(socket);
    // A lookup failure refuses the peer, with the lookup's message as the reason.
    if (!peer) return peer.error().message;
    // Checked before the uid because an orphan reports uid 0, which would otherwise pass as root.
    if (peer->orphaned()) return std::string("connecting socket has no owner any more (closed or in TimeWait)");
    // Root, or the same effective uid as this process, is admitted.
    if (peer->uid == 0 || peer->uid == ::geteuid()) return std::nullopt;
    return cat("connecting socket belongs to uid ", peer->uid);
}

// Any lookup error yields false.
bool peer_orphaned(const asio::ip::tcp::socket& socket) {
    auto peer = peer_of(socket);
    return peer && peer->orphaned();
}

}  // namespace quorvex::tunnel::userspace
