#pragma once
// The in-process TCP/IP stack (lwIP) and the packet device that joins it to a tunnel.
// lwIP keeps its state in globals: there is one stack per process, with one network interface
// per userspace tunnel, and every lwIP call of every tunnel runs on `lwip_strand()`. Nothing
// here may be used from another strand.
#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "rt/queue.h"
#include "rt/result.h"
#include "tunnel/tun/userspace/types.h"

struct netif;

namespace quorvex::tunnel::userspace {

// Interfaces the stack holds at once, across all tunnels: lwIP numbers them 0 to 254, and with
// every number taken it would search for a free one forever.
inline constexpr std::size_t kMaxStackInterfaces = 255;

// The one strand for every lwIP call in the process.
const asio::strand<asio::any_io_executor>& lwip_strand();

// What the stack holds across all tunnels, for diagnostics; call on `lwip_strand()`.
struct LwipCensus {
    std::size_t interfaces = 0;
    std::size_t tcp_connections = 0;  // in any state, TimeWait included
};
LwipCensus lwip_census();

// The stack's packet device for one tunnel: an lwIP interface carrying bare IPv6 packets
// (no link layer) with the tunnel's MTU and one address with prefix length 64.
class ChannelDevice {
public:
    // Initialises lwIP on first use in the process, then adds the interface (refused when the
    // stack already holds `kMaxStackInterfaces`). Each packet the
    // stack produces for it pokes `output_waker` (the stack's timers may run from another
    // tunnel's loop).
    static Result<std::unique_ptr<ChannelDevice>, std::string> create(const Ipv6Bytes& address, std::uint16_t mtu,
                                                                      std::shared_ptr<rt::Waker> output_waker);
    ChannelDevice(const ChannelDevice&) = delete;
    ChannelDevice& operator=(const ChannelDevice&) = delete;
    // Removes the interface. Sockets bound to it must be gone first.
    ~ChannelDevice();

    // Packets from iOS waiting to enter the stack.
    std::deque<Packet> rx_queue;
    // Packets the stack produced, waiting to go to iOS; `push_output` adds one.
    std::deque<Packet> tx_queue;
    Packet& push_output() {
        output_waker_->poke();
        return tx_queue.emplace_back();
    }

    // Hands every packet of `rx_queue` to the stack, then runs the stack's due timers.
    void poll();
    // How long until the stack needs the next poll; nothing when it has no timer pending.
    std::optional<std::chrono::microseconds> poll_delay() const;

    const Ipv6Bytes& address() const { return address_; }
    std::uint16_t mtu() const { return mtu_; }
    struct netif* netif() { return netif_.get(); }

private:
    ChannelDevice(const Ipv6Bytes& address, std::uint16_t mtu, std::shared_ptr<rt::Waker> output_waker);
    Ipv6Bytes address_;
    std::uint16_t mtu_;
    std::shared_ptr<rt::Waker> output_waker_;
    std::unique_ptr<struct netif> netif_;
};

}  // namespace quorvex::tunnel::userspace
