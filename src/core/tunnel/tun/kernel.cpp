/*
 * Creates and drives a Linux TUN interface for the tunnel. create() parses the address and opens
 * /dev/net/tun for a new interface. Through a separate socket it then reads the interface's index,
 * sets MTU, queue length and up flags, and adds the address over rtnetlink; only after that does
 * asio take the descriptor. Each read copies one packet out of a buffer MTU plus slack long, and
 * writes pass only packets whose destination is the tunnel's own address.
 */
#include "tunnel/tun/kernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "rt/asio_compat.h"
#include "rt/log.h"
#include "rt/text.h"
#include "rt/unique_fd.h"

namespace quorvex::tunnel::tun {

namespace {

constexpr const char* kTunControlPath = "/dev/net/tun";
constexpr std::string_view kLogTarget = "quorvex_core::tunnel::tun::kernel";
constexpr std::size_t kDestinationOffset = 24;  // destination address in the fixed IPv6 header

// Reads errno as it is at the call, so it must run right after the failing system call, before
// anything else can change errno.
TunnelError os_error(std::string_view step) {
    IoError e = IoError::from_errno(errno);
    e.message = cat(step, ": ", e.message);
    return TunnelError::from_io(std::move(e));
}

// Adds the address with rtnetlink rather than ioctl, so that it can carry "no duplicate address
// detection": otherwise it stays tentative for a moment, and a connection opened at once would
// pick another source address that the device cannot answer.
Result<void, TunnelError> add_address(int index, const in6_addr& address) {
    rt::UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (nl.get() < 0) return fail(os_error("TUN IPv6 address (netlink socket)"));

    struct Request {
        nlmsghdr header;
        ifaddrmsg message;
        rtattr local_attr;
        in6_addr local;
        rtattr address_attr;
        in6_addr address;
    } request{};
    // The attributes follow with no padding: each rtattr is 4 bytes and each address 16, so
    // RTA_LENGTH(16) = 20 is already aligned, and 24 + 2 × 20 = 64 bytes is the struct the kernel
    // parses.
    static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(ifaddrmsg)) + 2 * RTA_LENGTH(sizeof(in6_addr)));
    request.header.nlmsg_len = sizeof(Request);
    request.header.nlmsg_type = RTM_NEWADDR;
    // NLM_F_EXCL makes an address already present a failure, and NLM_F_ACK makes the kernel answer
    // with NLMSG_ERROR even on success, which the recv below waits for.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    request.header.nlmsg_seq = 1;
    request.message.ifa_family = AF_INET6;
    request.message.ifa_prefixlen = kTunPrefixLength;
    request.message.ifa_flags = IFA_F_NODAD;
    request.message.ifa_scope = RT_SCOPE_UNIVERSE;
    request.message.ifa_index = static_cast<unsigned>(index);
    request.local_attr = rtattr{static_cast<unsigned short>(RTA_LENGTH(sizeof(in6_addr))), IFA_LOCAL};
    request.local = address;
    request.address_attr = rtattr{static_cast<unsigned short>(RTA_LENGTH(sizeof(in6_addr))), IFA_ADDRESS};
    request.address = address;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return fail(os_error("TUN IPv6 address"));
    }
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } answer{};
    // The acknowledgement is a header followed by nlmsgerr; error 0 means success, and a negative
    // value carries the failed request's errno.
    ssize_t n = ::recv(nl.get(), &answer, sizeof answer, 0);
    if (n < 0) return fail(os_error("TUN IPv6 address"));
    if (static_cast<std::size_t>(n) < sizeof answer || answer.header.nlmsg_type != NLMSG_ERROR) {
        return fail(TunnelError::from_io(IoError::with(IoKind::InvalidData, "TUN IPv6 address: unexpected netlink answer")));
    }
    if (answer.error.error != 0) {
        // The kernel reports errors negated, for example -17 for EEXIST; negating restores the
        // errno that os_error renders.
        errno = -answer.error.error;
        return fail(os_error("TUN IPv6 address"));
    }
    return {};
}

Result<void, TunnelError> configure(int control, const std::string& name, const in6_addr& address,
                                    ValidatedMtu mtu, int& index) {
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFINDEX, &req) != 0) return fail(os_error("TUN interface index"));
    index = req.ifr_ifindex;

    // The same ifreq is reused: each ioctl uses ifr_name plus the one union member it sets, so
    // ifr_ifindex may be overwritten, having been saved already.
    req.ifr_mtu = mtu.get();
    if (::ioctl(control, SIOCSIFMTU, &req) != 0) return fail(os_error("TUN MTU"));

    // With MTU 1280 this is 33554432 / 1280 = 26214 packets; with 65535 it is 512.
    req.ifr_qlen = static_cast<int>(tun_queue_length(mtu));
    if (::ioctl(control, SIOCSIFTXQLEN, &req) != 0) return fail(os_error("TUN queue length"));

    // Flags are read and ORed so that flags already on the interface survive.
    if (::ioctl(control, SIOCGIFFLAGS, &req) != 0) return fail(os_error("TUN flags"));
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &req) != 0) return fail(os_error("TUN up"));

    return add_address(index, address);
}

}  // namespace

struct KernelTunDevice::Descriptor {
    asio::posix::stream_descriptor fd;
};

Result<std::unique_ptr<KernelTunDevice>, TunnelError> KernelTunDevice::create(asio::any_io_executor ex,
                                                                              std::string_view address,
                                                                              ValidatedMtu mtu) {
    in6_addr parsed{};
    const std::string address_text(address);
    if (::inet_pton(AF_INET6, address_text.c_str(), &parsed) != 1) {
        return fail(TunnelError::from_io(IoError::with(IoKind::InvalidInput, cat("invalid IPv6 address: ", address))));
    }

    rt::UniqueFd tun(::open(kTunControlPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (tun.get() < 0) return fail(os_error(cat("open ", kTunControlPath)));
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;  // empty name: the kernel picks the next free tunN
    if (::ioctl(tun.get(), TUNSETIFF, &req) != 0) return fail(os_error("create TUN interface"));
    std::string name(req.ifr_name);

    // Interface ioctls go through an ordinary socket, not the TUN descriptor; this one closes when
    // create returns.
    rt::UniqueFd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (control.get() < 0) return fail(os_error("TUN control socket"));
    int index = 0;
    if (auto done = configure(control.get(), name, parsed, mtu, index); !done) return fail(std::move(done.error()));

    asio::posix::stream_descriptor fd(ex);
    std::error_code ec;
    fd.assign(tun.get(), ec);
    if (ec) return fail(TunnelError::from_io(IoError::from(ec)));
    // Released only after assign succeeds: until then `tun` owns the descriptor and closes it on
    // each early return, which also removes the interface.
    tun.release();
    auto device = std::make_unique<Descriptor>(Descriptor{std::move(fd)});
    std::array<std::uint8_t, 16> address_bytes;
    // in6_addr holds the 16 address bytes in network order, as the destination field of a packet
    // does.
    std::memcpy(address_bytes.data(), &parsed, address_bytes.size());
    return std::unique_ptr<KernelTunDevice>(
        new KernelTunDevice(std::move(device), std::move(name), static_cast<unsigned>(index), mtu, address_bytes));
}

KernelTunDevice::KernelTunDevice(std::unique_ptr<Descriptor> device, std::string name, unsigned index,
                                 ValidatedMtu mtu, const std::array<std::uint8_t, 16>& address)
    : device_(std::move(device)),
      name_(std::move(name)),
      index_(index),
      read_buf_(mtu.get() + kTunReadSlack),
      address_(address) {}

KernelTunDevice::~KernelTunDevice() = default;

asio::awaitable<Result<Packet, TunnelError>> KernelTunDevice::read_packet() {
    auto [ec, n] = co_await device_->fd.async_read_some(asio::buffer(read_buf_), rt::use_tuple);
    if (ec) co_return fail(TunnelError::from_io(IoError::from(ec)));
    co_return Packet(read_buf_.begin(), read_buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

Result<std::size_t, TunnelError> KernelTunDevice::try_read_packet(MutableBytes out) {
    // Reads the descriptor directly, outside asio; since it was opened non-blocking, with no
    // packet ready this fails with EAGAIN instead of waiting.
    ssize_t n = ::read(device_->fd.native_handle(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::size_t{0};
    return fail(os_error("TUN read"));
}

asio::awaitable<Result<void, TunnelError>> KernelTunDevice::write_packet(Bytes packet) {
    // The length check comes first so that comparing bytes 24..39 never reads past a short packet.
    // A dropped packet still returns success, so the packet path keeps running.
    if (packet.size() < kIpv6HeaderSize ||
        !std::equal(address_.begin(), address_.end(), packet.begin() + kDestinationOffset)) {
        ++foreign_dropped_;
        QLOG_DEBUG(kLogTarget, cat("kernel: dropped a packet from the device not addressed to the tunnel (",
                                   foreign_dropped_, " so far)"));
        co_return Result<void, TunnelError>{};
    }
    auto [ec, n] = co_await device_->fd.async_write_some(asio::buffer(packet.data(), packet.size()), rt::use_tuple);
    if (ec) co_return fail(TunnelError::from_io(IoError::from(ec)));
    // A short count is not retried: the remaining bytes written alone would not form a packet, so
    // it is treated as a failed write.
    if (n != packet.size()) co_return fail(TunnelError::from_io(IoError::write_zero()));
    co_return Result<void, TunnelError>{};
}

}  // namespace quorvex::tunnel::tun
