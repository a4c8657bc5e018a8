#include "tunnel/tun/userspace/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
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
constexpr int kDiagReplyTimeoutMs = 1000;

IoError os_error(std::string_view what) {
    IoError e = IoError::from_errno(errno);
    return IoError::with(e.kind, cat("socket owner lookup: ", what, ": ", e.message));
}

void put_address(__be32* out, const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

}  // namespace

Result<uid_t, IoError> tcp_peer_owner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer) {
    rt::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return fail(os_error("netlink socket"));
    timeval timeout{0, kDiagReplyTimeoutMs * 1000};
    ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // The peer's socket: its source is our remote end, its destination our local end.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<std::uint8_t>(peer.address().is_v4() ? AF_INET : AF_INET6);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(peer.port());
    request.body.id.idiag_dport = htons(local.port());
    put_address(request.body.id.idiag_src, peer.address());
    put_address(request.body.id.idiag_dst, local.address());
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return fail(os_error("request"));
    }
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(nl.get(), reply, sizeof reply, 0);
    if (n < 0) return fail(os_error("reply"));
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (NLMSG_OK(h, static_cast<unsigned>(n))) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            errno = err->error < 0 ? -err->error : ENOENT;
            return fail(os_error("kernel reply"));
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        }
    }
    return fail(IoError::with(IoKind::NotFound, "socket owner lookup: no such socket"));
}

std::optional<std::string> refuse_proxy_peer(const asio::ip::tcp::socket& socket) {
    const char* open_to_all = std::getenv(kProxyAllowAllUsersEnv);
    if (open_to_all != nullptr && std::string_view(open_to_all) == "1") return std::nullopt;
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto peer = ec ? asio::ip::tcp::endpoint() : socket.remote_endpoint(ec);
    if (ec) return cat("cannot read its address: ", ec.message());
    auto owner = tcp_peer_owner(local, peer);
    if (!owner) return owner.error().message;
    if (*owner == 0 || *owner == ::geteuid()) return std::nullopt;
    return cat("connecting socket belongs to uid ", *owner);
}

}  // namespace quorvex::tunnel::userspace
