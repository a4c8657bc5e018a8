// Fuzz target: the IPv6 packets of a CoreDeviceProxy stream, as both tunnel paths read them —
// the userspace reader (skips what it cannot use and reads on) and the kernel path's strict
// reader (the first bad packet ends reading). The first byte picks the path and the payload
// capacity; the second sets how the rest is split into reads.
#include "fuzz_support.h"
#include "tunnel/packet_reader.h"
#include "tunnel/tun/userspace/packet_io.h"

using namespace quorvex;
using namespace quorvex::tunnel;

namespace {

// Payload capacities of the smallest and a common MTU, and of a jumbo one.
constexpr std::size_t kCapacities[] = {1240, 1460, 16344, 0};
// Packets one input may carry; more only repeats the same paths.
constexpr int kMaxPackets = 512;
// Room for every packet of one input, which is read to its end before the queue is drained.
constexpr std::size_t kQueueCapacity = 8192;

asio::awaitable<void> userspace_reader(std::shared_ptr<ServiceStreamTrait> stream, std::size_t capacity) {
    auto [tx, rx] = rt::make_queue<Packet>(kQueueCapacity);
    co_await userspace::run_ios_packet_reader(std::move(stream), capacity, std::move(tx),
                                              std::make_shared<TunnelStats>());
    Packet packet;
    while (rx.try_receive(packet) == rt::ReceiveStatus::Received) {
        // Only whole IPv6 packets within the capacity are passed on.
        if (packet.size() < kIpv6HeaderSize || packet.size() > kIpv6HeaderSize + capacity || (packet[0] >> 4) != 6) {
            __builtin_trap();
        }
    }
}

asio::awaitable<void> kernel_reader(std::shared_ptr<ServiceStreamTrait> stream, std::size_t capacity) {
    StreamPacketReader reader(capacity);
    for (int i = 0; i < kMaxPackets; ++i) {
        auto packet = co_await reader.next(*stream);
        if (!packet) co_return;
        if (packet->size() > kIpv6HeaderSize + capacity) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool userspace = (data[0] & 1) != 0;
    const std::size_t capacity = kCapacities[(data[0] >> 1) & 3];
    const std::size_t chunk = 1 + data[1] * 16;
    fuzz::run([&](asio::any_io_executor ex) {
        std::shared_ptr<ServiceStreamTrait> stream = fuzz::stream_of(ex, data + 2, size - 2, chunk);
        return userspace ? userspace_reader(stream, capacity) : kernel_reader(stream, capacity);
    });
    return 0;
}
