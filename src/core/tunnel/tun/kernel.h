#pragma once
// KernelTunDevice: a kernel TUN interface (layer 3, no packet-information header) holding the
// host's tunnel address. Closing it removes the interface.
#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/mtu.h"
#include "tunnel/tun/device.h"

namespace quorvex::tunnel::tun {

inline constexpr unsigned kTunPrefixLength = 64;
// Room beyond the MTU in the read buffer, so that an oversized packet shows as one.
inline constexpr std::size_t kTunReadSlack = 64;

class KernelTunDevice final : public TunDevice {
public:
    // Creates an interface with a system-assigned name, `address`/64 and `mtu`, and brings it
    // up. Failures (no privilege, no /dev/net/tun, bad address text) are Io errors.
    static Result<std::unique_ptr<KernelTunDevice>, TunnelError> create(asio::any_io_executor ex,
                                                                        std::string_view address, ValidatedMtu mtu);
    ~KernelTunDevice() override;

    asio::awaitable<Result<Packet, TunnelError>> read_packet() override;
    asio::awaitable<Result<void, TunnelError>> write_packet(Bytes packet) override;

    const std::string& name() const { return name_; }
    unsigned index() const { return index_; }

private:
    struct Descriptor;
    KernelTunDevice(std::unique_ptr<Descriptor> device, std::string name, unsigned index, ValidatedMtu mtu);

    std::unique_ptr<Descriptor> device_;
    std::string name_;
    unsigned index_;
    std::vector<std::uint8_t> read_buf_;
};

}  // namespace quorvex::tunnel::tun
