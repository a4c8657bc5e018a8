#pragma once
// How the RSD endpoint is reached once a tunnel runs. Nothing here fails activation: every
// failure is logged and leaves the RSD data absent.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "xpc/h2/framer.h"
#include "xpc/rsd.h"

namespace quorvex::device {

inline constexpr std::chrono::seconds kProxyFramerBudget{15};
inline constexpr std::chrono::seconds kQueuedBootstrapSend{3};
inline constexpr std::chrono::seconds kQueuedBootstrapRead{4};
inline constexpr std::chrono::seconds kLegacyBootstrapInit{3};
inline constexpr std::chrono::seconds kLegacyBootstrapRead{3};
inline constexpr std::chrono::seconds kPassiveFallbackRead{2};

// Opens one HTTP/2 connection to the RSD port, or logs why not and gives nothing.
using RsdFramerOpener = std::function<asio::awaitable<std::optional<xpc::H2Framer>>()>;

// The ways of starting the RemoteXPC conversation, in order, each under its own limit: the
// queued bootstrap on a first connection, then the legacy bootstrap on a second one, then the
// passive fallback on that second one. Every connection comes from `open_framer`.
asio::awaitable<std::optional<xpc::RsdHandshake>> run_rsd_ladder(const RsdFramerOpener& open_framer);

// Kernel mode: the same ladder over direct connections through the TUN interface.
asio::awaitable<std::optional<xpc::RsdHandshake>> attempt_rsd(std::string_view server_address,
                                                              std::uint16_t rsd_port);
// Userspace mode: the queued bootstrap, then the legacy bootstrap, then the passive fallback.
asio::awaitable<std::optional<xpc::RsdHandshake>> attempt_rsd_via_proxy(std::uint16_t proxy_port,
                                                                        std::string_view server_address,
                                                                        std::uint16_t rsd_port);

asio::awaitable<std::optional<xpc::H2Framer>> open_rsd_proxy_framer(std::string_view server_address,
                                                                    std::uint16_t proxy_port, std::uint16_t rsd_port);
asio::awaitable<std::optional<xpc::H2Framer>> open_rsd_proxy_framer_with_budget(
    std::string_view server_address, std::uint16_t proxy_port, std::uint16_t rsd_port,
    std::chrono::steady_clock::duration budget);

}  // namespace quorvex::device
