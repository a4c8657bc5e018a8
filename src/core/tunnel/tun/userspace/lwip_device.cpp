#include "tunnel/tun/userspace/lwip_device.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "rt/runtime.h"

// <netinet/tcp.h> (through Asio) names a socket option TCP_MSS; lwIP uses the name for its segment size.
#undef TCP_MSS
extern "C" {
#include <lwip/init.h>
#include <lwip/ip6.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/timeouts.h>
}

namespace quorvex::tunnel::userspace {

namespace {

constexpr std::size_t kDestinationOffset = 24;  // destination address in the fixed IPv6 header
constexpr std::size_t kFixedHeaderSize = 40;

void initialize_lwip_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // LWIP_RAND() is rand(): initial sequence numbers and ports come from it.
        std::srand(std::random_device{}());
        lwip_init();
    });
}

err_t output_ip6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
    auto* device = static_cast<ChannelDevice*>(nif->state);
    // One copy of the stack's buffers, without zero-filling the packet first; segments are
    // single buffers (LWIP_NETIF_TX_SINGLE_PBUF), so this is normally one piece.
    Packet& packet = device->push_output();
    packet.reserve(p->tot_len);
    for (const struct pbuf* q = p; q != nullptr; q = q->next) {
        const auto* piece = static_cast<const std::uint8_t*>(q->payload);
        packet.insert(packet.end(), piece, piece + q->len);
    }
    return ERR_OK;
}

err_t init_netif(struct netif* nif) {
    auto* device = static_cast<ChannelDevice*>(nif->state);
    nif->name[0] = 'q';
    nif->name[1] = 'v';
    nif->output_ip6 = output_ip6;
    nif->mtu = device->mtu();
    nif->mtu6 = device->mtu();
    // Point to point, bare IPv6: no link layer, no neighbour discovery, no multicast listener reports.
    nif->flags = 0;
    return ERR_OK;
}

ip6_addr_t to_lwip(const Ipv6Bytes& bytes, struct netif* nif) {
    ip6_addr_t a{};
    std::memcpy(a.addr, bytes.data(), bytes.size());
    ip6_addr_clear_zone(&a);
    ip6_addr_assign_zone(&a, IP6_UNICAST, nif);
    return a;
}

}  // namespace

const asio::strand<asio::any_io_executor>& lwip_strand() {
    // Leaked like the runtime itself: tunnels may be torn down during process exit.
    static const auto* strand = new asio::strand<asio::any_io_executor>(asio::make_strand(rt::executor()));
    return *strand;
}

LwipCensus lwip_census() {
    LwipCensus census;
    struct netif* nif = nullptr;
    NETIF_FOREACH(nif) ++census.interfaces;
    for (struct tcp_pcb* list : {tcp_bound_pcbs, tcp_active_pcbs, tcp_tw_pcbs}) {
        for (struct tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) ++census.tcp_connections;
    }
    return census;
}

ChannelDevice::ChannelDevice(const Ipv6Bytes& address, std::uint16_t mtu, std::shared_ptr<rt::Waker> output_waker)
    : address_(address), mtu_(mtu), output_waker_(std::move(output_waker)), netif_(std::make_unique<struct netif>()) {}

Result<std::unique_ptr<ChannelDevice>, std::string> ChannelDevice::create(const Ipv6Bytes& address, std::uint16_t mtu,
                                                                          std::shared_ptr<rt::Waker> output_waker) {
    initialize_lwip_once();
    if (lwip_census().interfaces >= kMaxStackInterfaces) {
        return fail(std::string("the stack already holds as many interfaces as it can number"));
    }
    std::unique_ptr<ChannelDevice> device(new ChannelDevice(address, mtu, std::move(output_waker)));
    struct netif* nif = device->netif();
    if (netif_add_noaddr(nif, device.get(), init_netif, ip6_input) == nullptr) {
        device->netif_.reset();
        return fail(std::string("cannot add a network interface to the stack"));
    }
    ip6_addr_t a = to_lwip(address, nif);
    s8_t index = -1;
    if (netif_add_ip6_address(nif, &a, &index) != ERR_OK || index < 0) {
        return fail(std::string("cannot add the tunnel address to the stack's interface"));
    }
    // Usable at once: no duplicate address detection on a point-to-point tunnel.
    netif_ip6_addr_set_state(nif, index, IP6_ADDR_PREFERRED);
    netif_set_up(nif);
    netif_set_link_up(nif);
    return device;
}

ChannelDevice::~ChannelDevice() {
    if (!netif_) return;
    // Forget the address first: removing a valid address aborts every lwIP socket bound to it,
    // and another tunnel may use the same address on its own interface.
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) netif_->ip6_addr_state[i] = IP6_ADDR_INVALID;
    netif_remove(netif_.get());
}

void ChannelDevice::poll() {
    while (!rx_queue.empty()) {
        Packet packet = std::move(rx_queue.front());
        rx_queue.pop_front();
        // Only packets for this tunnel's address enter: lwIP would otherwise forward them to
        // another tunnel's interface.
        if (packet.size() < kFixedHeaderSize ||
            !std::equal(address_.begin(), address_.end(), packet.begin() + kDestinationOffset)) {
            continue;
        }
        struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
        if (p == nullptr) continue;
        pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
        netif_->input(p, netif_.get());
    }
    sys_check_timeouts();
}

std::optional<std::chrono::microseconds> ChannelDevice::poll_delay() const {
    u32_t ms = sys_timeouts_sleeptime();
    if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace quorvex::tunnel::userspace

// The stack's clock: milliseconds since its first reading in the process.
extern "C" u32_t sys_now(void) {
    static const auto start = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
