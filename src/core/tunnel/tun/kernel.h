#pragma once
// KernelTunDevice: a kernel TUN interface (layer 3, no packet-information header) holding the
// host's tunnel address. Closing it removes the interface.
#include <asio/any_io_executor.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/mtu.h"
#include "tunnel/tun/device.h"

namespace quorvex::tunnel::tun {

// Prefix of the host's tunnel address: /64, the usual IPv6 subnet, which the device's address shares.
inline constexpr unsigned kTunPrefixLength = 64;
// Read-buffer room past the MTU: an overlong packet then reads longer than the MTU and is caught.
inline constexpr std::size_t kTunReadSlack = 64;
// Bytes of packets the interface holds for us before the host kernel drops them. The kernel's
// default of 500 packets overflows when many connections send at once (the interface does not
// slow them down, it drops), and each drop can cost a connection a retransmission time-out.
inline constexpr std::size_t kTunQueueBytes = 32 * 1024 * 1024;
// The interface's queue length in packets: kTunQueueBytes at the MTU, never below the default.
inline unsigned tun_queue_length(ValidatedMtu mtu) {
    return static_cast<unsigned>(std::max<std::size_t>(500, kTunQueueBytes / mtu.get()));
}

class KernelTunDevice final : public TunDevice {
public:
    // Creates an interface with a system-assigned name, `address`/64 and `mtu`, and brings it
    // up. Failures (no privilege, no /dev/net/tun, bad address text) are Io errors.
    static Result<std::unique_ptr<KernelTunDevice>, TunnelError> create(asio::any_io_executor ex,
                                                                        std::string_view address, ValidatedMtu mtu);
    ~KernelTunDevice() override;

    asio::awaitable<Result<Packet, TunnelError>> read_packet() override;
    // Packets for any destination but the tunnel's address are dropped: the device must not
    // reach past the tunnel into the host's other networks.
    asio::awaitable<Result<void, TunnelError>> write_packet(Bytes packet) override;
    Result<std::size_t, TunnelError> try_read_packet(MutableBytes out) override;

    const std::string& name() const { return name_; }
    unsigned index() const { return index_; }

private:
    struct Descriptor;
    KernelTunDevice(std::unique_ptr<Descriptor> device, std::string name, unsigned index, ValidatedMtu mtu,
                    const std::array<std::uint8_t, 16>& address);

    std::unique_ptr<Descriptor> device_;
    std::string name_;
    unsigned index_;
    std::vector<std::uint8_t> read_buf_;
    std::array<std::uint8_t, 16> address_;
    std::uint64_t foreign_dropped_ = 0;
};

}  // namespace quorvex::tunnel::tun
