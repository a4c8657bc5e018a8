#include "tunnel/tun/userspace.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <string>

#include "rt/cloexec.h"
#include "rt/log.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "tunnel/tun/userspace/conn_request.h"
#include "tunnel/tun/userspace/end_recording_stream.h"
#include "tunnel/tun/userspace/local_listener.h"
#include "tunnel/tun/userspace/lwip_device.h"
#include "tunnel/tun/userspace/packet_io.h"
#include "tunnel/tun/userspace/peer_owner.h"
#include "tunnel/tun/userspace/stack_loop.h"

namespace quorvex::tunnel {

using namespace userspace;

namespace {

Result<asio::ip::tcp::acceptor, IoError> bind_local_listener() {
    asio::ip::tcp::acceptor acceptor(rt::executor());
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    std::error_code ec = rt::open_cloexec(acceptor, endpoint.protocol());
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(IoError::from(ec));
    return acceptor;
}

// Runs on the lwIP strand. A function rather than a capturing lambda: the coroutine's frame
// owns its copies of the arguments.
asio::awaitable<Result<std::unique_ptr<ChannelDevice>, std::string>> create_device(Ipv6Bytes address, std::uint16_t mtu,
                                                                                   std::shared_ptr<rt::Waker> waker) {
    co_return ChannelDevice::create(address, mtu, std::move(waker));
}

}  // namespace

asio::awaitable<Result<StartedUserspaceTun, TunnelError>> UserspaceTunDevice::start_validated(
    BoxedStream stream, std::string client_address, ValidatedMtu mtu) {
    auto capacity = mtu.ipv6_payload_capacity();
    if (!capacity) co_return fail(std::move(capacity.error()));

    std::error_code ec;
    const asio::ip::address_v6 client = asio::ip::make_address_v6(client_address, ec);
    if (ec) co_return fail(TunnelError::protocol(cat("invalid client IPv6 address: ", client_address)));

    // Bound before any task starts, so that a failure leaves nothing running.
    auto listener = bind_local_listener();
    if (!listener) co_return fail(TunnelError::from_io(std::move(listener.error())));
    const std::uint16_t port = listener->local_endpoint(ec).port();
    if (ec) co_return fail(TunnelError::from_io(IoError::from(ec)));

    // The stack's interface is made last: nothing after it can fail, and it may only be
    // destroyed on the lwIP strand, which the stack loop does.
    // The stack loop sleeps when idle; whatever it waits for wakes it.
    auto waker = std::make_shared<rt::Waker>(rt::executor());
    auto device = co_await asio::co_spawn(lwip_strand(), create_device(client.to_bytes(), mtu.get(), waker),
                                          asio::use_awaitable);
    if (!device) co_return fail(TunnelError::tun(cat("cannot start the in-process stack: ", device.error())));

    auto [from_ios_tx, from_ios_rx] = rt::make_queue<Packet>(packet_queue_capacity(mtu), {.on_send = waker});
    auto [to_ios_tx, to_ios_rx] = rt::make_queue<Packet>(packet_queue_capacity(mtu), {.on_receive = waker});
    auto [requests_tx, requests_rx] = rt::make_queue<ConnRequest>(kConnRequestQueueCapacity, {.on_send = waker});

    // The reader and the writer share the stream, which is not thread-safe: one strand for both.
    // The stream records why it failed, for whoever holds the tunnel.
    auto path_end = std::make_shared<PathEnd>();
    std::shared_ptr<ServiceStreamTrait> shared_stream = std::make_shared<EndRecordingStream>(std::move(stream), path_end);
    auto stream_strand = asio::make_strand(rt::executor());

    auto stack_stop = std::make_shared<StackStop>(waker);
    auto stats = std::make_shared<TunnelStats>();
    Tasks tasks;
    tasks.reader = rt::Task::spawn(stream_strand,
                                   run_ios_packet_reader(shared_stream, *capacity, std::move(from_ios_tx), stats));
    tasks.writer = rt::Task::spawn(stream_strand,
                                   run_ios_packet_writer(std::move(shared_stream), std::move(to_ios_rx), mtu, stats));
    tasks.stack = rt::Task::spawn(lwip_strand(), run_stack(std::move(from_ios_rx), std::move(to_ios_tx), std::move(requests_rx),
                                                           std::move(*device), waker, path_end, stack_stop));
    tasks.listener = rt::Task::spawn(rt::executor(), run_local_listener(std::move(*listener), std::move(requests_tx),
                                                                       proxy_users_from_environment(), stats));

    QLOG_INFO(kLogTarget, cat("userspace TUN started on 127.0.0.1:", port));
    co_return StartedUserspaceTun{
        std::unique_ptr<UserspaceTunDevice>(
            new UserspaceTunDevice(std::move(tasks), std::move(stack_stop), std::move(path_end), std::move(stats))),
        port};
}

namespace {

// The rest of a tunnel's close: the writer gets a bounded time to put what the stack loop
// hands it last (the resets of open connections) on the stream; whatever still runs then goes
// with the frame, the reader last to hold the stream.
asio::awaitable<void> finish_close([[maybe_unused]] rt::Task reader, rt::Task writer, [[maybe_unused]] rt::Task stack) {
    co_await writer.finished_within(kCloseFlushLimit);
}

}  // namespace

UserspaceTunDevice::~UserspaceTunDevice() {
    path_end_->stop();
    tasks_.listener.abort();
    stack_stop_->request();
    rt::Task::spawn(rt::executor(),
                    finish_close(std::move(tasks_.reader), std::move(tasks_.writer), std::move(tasks_.stack)))
        .detach();
}

}  // namespace quorvex::tunnel
