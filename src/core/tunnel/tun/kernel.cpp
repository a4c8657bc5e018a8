#include "tunnel/tun/kernel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include "rt/asio_compat.h"
#include "rt/text.h"

namespace quorvex::tunnel::tun {

namespace {

constexpr const char* kTunControlPath = "/dev/net/tun";

// The kernel's in6_ifreq (linux/ipv6.h clashes with netinet/in.h).
struct In6IfReq {
    in6_addr addr;
    std::uint32_t prefix_length;
    int ifindex;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

TunnelError os_error(std::string_view step) {
    IoError e = IoError::from_errno(errno);
    e.message = cat(step, ": ", e.message);
    return TunnelError::from_io(std::move(e));
}

Result<void, TunnelError> configure(int control, const std::string& name, const in6_addr& address,
                                    ValidatedMtu mtu, int& index) {
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(control, SIOCGIFINDEX, &req) != 0) return fail(os_error("TUN interface index"));
    index = req.ifr_ifindex;

    req.ifr_mtu = mtu.get();
    if (::ioctl(control, SIOCSIFMTU, &req) != 0) return fail(os_error("TUN MTU"));

    if (::ioctl(control, SIOCGIFFLAGS, &req) != 0) return fail(os_error("TUN flags"));
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(control, SIOCSIFFLAGS, &req) != 0) return fail(os_error("TUN up"));

    In6IfReq addr_req{address, kTunPrefixLength, index};
    if (::ioctl(control, SIOCSIFADDR, &addr_req) != 0) return fail(os_error("TUN IPv6 address"));
    return {};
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

    FileDescriptor tun(::open(kTunControlPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (tun.get() < 0) return fail(os_error(cat("open ", kTunControlPath)));
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;  // empty name: the kernel picks the next free tunN
    if (::ioctl(tun.get(), TUNSETIFF, &req) != 0) return fail(os_error("create TUN interface"));
    std::string name(req.ifr_name);

    FileDescriptor control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (control.get() < 0) return fail(os_error("TUN control socket"));
    int index = 0;
    if (auto done = configure(control.get(), name, parsed, mtu, index); !done) return fail(std::move(done.error()));

    auto device = std::make_unique<Descriptor>(Descriptor{asio::posix::stream_descriptor(ex, tun.release())});
    return std::unique_ptr<KernelTunDevice>(
        new KernelTunDevice(std::move(device), std::move(name), static_cast<unsigned>(index), mtu));
}

KernelTunDevice::KernelTunDevice(std::unique_ptr<Descriptor> device, std::string name, unsigned index,
                                 ValidatedMtu mtu)
    : device_(std::move(device)), name_(std::move(name)), index_(index), read_buf_(mtu.get() + kTunReadSlack) {}

KernelTunDevice::~KernelTunDevice() = default;

asio::awaitable<Result<Packet, TunnelError>> KernelTunDevice::read_packet() {
    auto [ec, n] = co_await device_->fd.async_read_some(asio::buffer(read_buf_), rt::use_tuple);
    if (ec) co_return fail(TunnelError::from_io(IoError::from(ec)));
    co_return Packet(read_buf_.begin(), read_buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<Result<void, TunnelError>> KernelTunDevice::write_packet(Bytes packet) {
    auto [ec, n] = co_await device_->fd.async_write_some(asio::buffer(packet.data(), packet.size()), rt::use_tuple);
    if (ec) co_return fail(TunnelError::from_io(IoError::from(ec)));
    if (n != packet.size()) co_return fail(TunnelError::from_io(IoError::write_zero()));
    co_return Result<void, TunnelError>{};
}

}  // namespace quorvex::tunnel::tun
