#include "tunnel/forward.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <exception>
#include <memory>

#include "rt/asio_compat.h"
#include "rt/queue.h"
#include "rt/text.h"
#include "tunnel/packet_reader.h"
#include "tunnel/tun/kernel.h"

namespace quorvex::tunnel {

namespace {

using PacketItem = Result<Packet, TunnelError>;
// The reader and the loop each hold the stream (its read and write "halves"); the strand keeps
// their operations apart, and the stream closes when both have let go.
using SharedStream = std::shared_ptr<ServiceStreamTrait>;

// Sends every framed packet, then the first error, and ends; also ends when the loop has gone.
// However it ends, its sender goes with it, which the loop sees as the end of the queue.
asio::awaitable<void> read_stream_packets(SharedStream stream, std::size_t payload_capacity,
                                          rt::Sender<PacketItem> packets) {
    StreamPacketReader reader(payload_capacity);
    for (;;) {
        PacketItem item = co_await reader.next(*stream);
        const bool last = !item;
        if (!co_await packets.send(std::move(item)) || last) co_return;
    }
}

// Stream to host: every packet from the queue goes to the TUN device.
asio::awaitable<Result<void, TunnelError>> deliver_stream_packets(rt::Receiver<PacketItem>& packets,
                                                                  tun::TunDevice& device, TunnelStats& stats) {
    for (;;) {
        auto item = co_await packets.receive();
        if (!item) co_return Result<void, TunnelError>{};  // the reader has gone and nothing is left
        if (!*item) co_return fail(std::move(item->error()));
        if (auto written = co_await device.write_packet(**item); !written) co_return written;
        TunnelStats::add(stats.bytes_from_device, (*item)->size());
    }
}

Result<void, TunnelError> check_tun_packet(std::size_t length, ValidatedMtu mtu) {
    if (length > mtu.get()) {
        return fail(TunnelError::protocol(cat("TUN packet length ", length, " exceeds negotiated MTU ", mtu.get())));
    }
    return {};
}

// Host to stream: each packet the TUN device produces goes out at once, together with every
// packet that is already waiting behind it: one stream write and flush (one TLS record where
// they fit) instead of one per packet. Nothing waits for more packets to come.
asio::awaitable<Result<void, TunnelError>> send_host_packets(tun::TunDevice& device, ServiceStreamTrait& stream,
                                                             ValidatedMtu mtu, TunnelStats& stats) {
    // Room for one more packet past the batch limit, and for a too-long one to show as such.
    const std::size_t packet_room = std::size_t{mtu.get()} + tun::kTunReadSlack;
    const std::size_t capacity = kForwardWriteBatch + packet_room;
    auto batch = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    for (;;) {
        auto packet = co_await device.read_packet();
        if (!packet) co_return fail(std::move(packet.error()));
        if (auto ok = check_tun_packet(packet->size(), mtu); !ok) co_return ok;
        std::memcpy(batch.get(), packet->data(), packet->size());
        std::size_t used = packet->size();
        while (used < kForwardWriteBatch) {
            auto more = device.try_read_packet(MutableBytes(batch.get() + used, packet_room));
            if (!more) co_return fail(std::move(more.error()));
            if (*more == 0) break;
            if (auto ok = check_tun_packet(*more, mtu); !ok) co_return ok;
            used += *more;
        }
        if (auto written = co_await write_all(stream, Bytes(batch.get(), used)); !written) {
            co_return fail(TunnelError::from_io(std::move(written.error())));
        }
        TunnelStats::add(stats.bytes_to_device, used);
        if (auto flushed = co_await stream.flush(); !flushed) {
            co_return fail(TunnelError::from_io(std::move(flushed.error())));
        }
    }
}

asio::awaitable<Result<void, TunnelError>> run_forwarding(SharedStream stream, std::unique_ptr<tun::TunDevice> device,
                                                          ShutdownReceiver shutdown, ValidatedMtu mtu,
                                                          std::size_t payload_capacity, std::shared_ptr<TunnelStats> stats) {
    auto ex = co_await asio::this_coro::executor;
    auto [packets_tx, packets] = rt::make_queue<PacketItem>(forward_queue_capacity(mtu));
    // The reader's abort signal lives as long as either side needs it; a finished reader is not
    // signalled, since its slot no longer belongs to it.
    struct Reader {
        asio::cancellation_signal abort;
        bool done = false;
    };
    auto reader = std::make_shared<Reader>();
    asio::co_spawn(ex, read_stream_packets(stream, payload_capacity, std::move(packets_tx)),
                   asio::bind_cancellation_slot(reader->abort.slot(), [reader](std::exception_ptr) { reader->done = true; }));
    // However the loop ends, also when it is cancelled itself: abort the reader, which then
    // unwinds on this strand and lets go of the stream; the queue closes after it. The device
    // goes with this frame.
    struct StopReader {
        std::shared_ptr<Reader> reader;
        ~StopReader() {
            if (!reader->done) reader->abort.emit(asio::cancellation_type::terminal);
        }
    } stop_reader{reader};

    // The two directions run side by side, so neither waits for the other; the first of them
    // to end, or the shutdown signal, ends the whole loop and cancels the rest.
    auto [order, deliver_error, delivered, send_error, sent, shutdown_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, deliver_stream_packets(packets, *device, *stats), rt::deferred),
            asio::co_spawn(ex, send_host_packets(*device, *stream, mtu, *stats), rt::deferred),
            asio::co_spawn(ex, shutdown.wait(), rt::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    switch (order[0]) {
        case 0:
            if (deliver_error) std::rethrow_exception(deliver_error);
            co_return std::move(delivered);
        case 1:
            if (send_error) std::rethrow_exception(send_error);
            co_return std::move(sent);
        default:
            if (shutdown_error) std::rethrow_exception(shutdown_error);
            co_return Result<void, TunnelError>{};
    }
}

}  // namespace

asio::awaitable<Result<void, TunnelError>> forward_packets_inner(BoxedStream stream,
                                                                 std::unique_ptr<tun::TunDevice> device,
                                                                 ShutdownReceiver shutdown, ValidatedMtu mtu,
                                                                 std::shared_ptr<TunnelStats> stats) {
    auto payload_capacity = mtu.ipv6_payload_capacity();
    if (!stats) stats = std::make_shared<TunnelStats>();
    if (!payload_capacity) co_return fail(std::move(payload_capacity.error()));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand,
                                      run_forwarding(SharedStream(std::move(stream)), std::move(device),
                                                     std::move(shutdown), mtu, *payload_capacity, std::move(stats)),
                                      asio::use_awaitable);
}

}  // namespace quorvex::tunnel
