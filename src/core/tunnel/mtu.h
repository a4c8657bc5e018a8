#pragma once
#include <cstddef>
#include <cstdint>

#include "rt/result.h"
#include "rt/text.h"
#include "tunnel/error.h"

namespace quorvex::tunnel {

// Smallest tunnel MTU accepted: 1280, the least every IPv6 link must carry.
inline constexpr std::uint32_t kMinTunnelMtu = 1280;
// Largest tunnel MTU accepted: 65535, the most a 16-bit length holds; more would need IPv6 jumbograms.
inline constexpr std::uint32_t kMaxTunnelMtu = 65535;
// The fixed IPv6 header, which every packet carries before its payload.
inline constexpr std::size_t kIpv6HeaderSize = 40;

// A tunnel MTU known to lie in 1280..65535; made only by `create`.
class ValidatedMtu {
public:
    static Result<ValidatedMtu, TunnelError> create(std::uint32_t mtu) {
        if (mtu < kMinTunnelMtu) {
            return fail(TunnelError::protocol(
                cat("invalid tunnel MTU ", mtu, ": IPv6 requires at least ", kMinTunnelMtu, " bytes")));
        }
        if (mtu > kMaxTunnelMtu) {
            return fail(TunnelError::protocol(
                cat("invalid tunnel MTU ", mtu, ": exceeds the supported maximum ", kMaxTunnelMtu, " bytes")));
        }
        return ValidatedMtu(static_cast<std::uint16_t>(mtu));
    }

    std::uint16_t get() const { return mtu_; }

    Result<std::size_t, TunnelError> ipv6_payload_capacity() const {
        if (mtu_ < kIpv6HeaderSize) {
            return fail(TunnelError::protocol(cat("invalid tunnel MTU ", mtu_, ": smaller than the IPv6 header")));
        }
        return static_cast<std::size_t>(mtu_) - kIpv6HeaderSize;
    }

private:
    explicit ValidatedMtu(std::uint16_t mtu) : mtu_(mtu) {}
    std::uint16_t mtu_;
};

}  // namespace quorvex::tunnel
