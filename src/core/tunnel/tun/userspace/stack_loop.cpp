#include "tunnel/tun/userspace/stack_loop.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "rt/log.h"
#include "rt/text.h"
#include "tunnel/error.h"
#include "tunnel/tun/userspace/lwip_device.h"
#include "tunnel/tun/userspace/lwip_socket.h"

namespace quorvex::tunnel::userspace {

namespace {

constexpr std::size_t kSourceEnd = 24;       // the source address ends here in the fixed IPv6 header
constexpr std::size_t kDestinationEnd = 40;  // and the destination address here

std::string address_field(const Packet& packet, std::size_t end) {
    if (packet.size() < end) return "none";
    Ipv6Bytes a;
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(end - a.size()), a.size(), a.begin());
    return ipv6_text(a);
}

// The proxy may relay once the handshake is done, even if the device already sent its FIN.
bool has_been_established(TcpState s) {
    return s != TcpState::Closed && s != TcpState::Listen && s != TcpState::SynSent && s != TcpState::SynReceived;
}

struct ConnState {
    std::optional<rt::OneshotSender> connected;
    PendingChunks pending_to_device;
    std::deque<Chunk> pending_from_device;
    rt::Receiver<Chunk> to_device_rx;
    rt::Sender<Chunk> from_device_tx;  // let go once the device's end has been handed to the relay
    std::shared_ptr<ConnSignals> signals;
    std::unique_ptr<TcpSocket> socket;
    bool local_eof = false;    // the to-device queue has ended: FIN after the bytes before it
    bool device_done = false;  // the device's end has been handed on (or nobody is left to tell)
};

class StackLoop {
public:
    StackLoop(rt::Receiver<Packet> from_ios, rt::Sender<Packet> to_ios, rt::Receiver<ConnRequest> requests,
              std::unique_ptr<ChannelDevice> device, std::shared_ptr<rt::Waker> waker, std::shared_ptr<PathEnd> path_end,
              std::shared_ptr<StackStop> stop)
        : waker_(std::move(waker)),
          path_end_(std::move(path_end)),
          stop_(std::move(stop)),
          device_(std::move(device)),
          from_ios_(std::move(from_ios)),
          to_ios_(std::move(to_ios)),
          requests_(std::move(requests)) {}

    asio::awaitable<void> run();

private:
    // `reader_gone` is set when the from-iOS queue is found closed.
    bool take_packets_from_ios(bool& reader_gone);
    bool take_connection_requests();
    bool open_connection(ConnRequest request);
    // False when the to-iOS queue is closed; `activity` is set when a packet went out.
    bool drain_tx_queue(bool& activity);
    // Runs the per-connection pump; true when something moved.
    bool pump(ConnState& conn);
    bool pump_from_device(ConnState& conn);
    bool pump_to_device(ConnState& conn);
    // True when at least one connection sent an acknowledgement it was holding back.
    bool send_delayed_acks();
    // Resets every connection and waits until the resets are in the to-iOS queue.
    asio::awaitable<void> reset_connections();
    void shut_down();

    std::shared_ptr<rt::Waker> waker_;
    std::shared_ptr<PathEnd> path_end_;
    std::shared_ptr<StackStop> stop_;
    // Declared before the sockets so that it goes after them: they must leave the stack before
    // its interface.
    std::unique_ptr<ChannelDevice> device_;
    rt::Receiver<Packet> from_ios_;
    rt::Sender<Packet> to_ios_;
    rt::Receiver<ConnRequest> requests_;
    std::deque<Packet> pending_to_ios_;
    std::map<std::uint64_t, ConnState> conns_;
    std::unordered_set<std::uint16_t> ports_in_use_;
    std::uint64_t next_conn_id_ = 0;
    std::uint16_t next_port_ = random_local_port();
};

bool StackLoop::take_packets_from_ios(bool& reader_gone) {
    bool activity = false;
    Packet packet;
    for (;;) {
        rt::ReceiveStatus got = from_ios_.try_receive(packet);
        if (got == rt::ReceiveStatus::Empty) break;
        if (got == rt::ReceiveStatus::Closed) {
            reader_gone = true;
            break;
        }
        QLOG_TRACE(kLogTarget, cat("userspace: rx packet ", packet.size(), " bytes from iOS"));
        device_->rx_queue.push_back(std::move(packet));
        activity = true;
    }
    return activity;
}

bool StackLoop::take_connection_requests() {
    bool activity = false;
    ConnRequest request;
    while (requests_.try_receive(request) == rt::ReceiveStatus::Received) {
        if (open_connection(std::move(request))) activity = true;
        request = ConnRequest();
    }
    return activity;
}

bool StackLoop::open_connection(ConnRequest request) {
    const std::string destination = cat("[", ipv6_text(request.remote_addr), "]:", request.remote_port);
    QLOG_INFO(kLogTarget, cat("userspace: new conn request to ", destination));
    // Ports lwIP refused for this request: another tunnel with the same addresses holds them.
    std::unordered_set<std::uint16_t> refused;
    std::unique_ptr<TcpSocket> socket;
    for (;;) {
        auto port = choose_local_port(next_port_, [&](std::uint16_t p) {
            return ports_in_use_.contains(p) || refused.contains(p);
        });
        if (!port) {
            QLOG_ERROR(kLogTarget, cat("userspace: no free ephemeral port for ", destination));
            return false;
        }
        socket = TcpSocket::create(*device_);
        if (!socket) {
            QLOG_ERROR(kLogTarget, cat("userspace: stack connect to ", destination, " failed: out of memory"));
            return false;
        }
        auto connected = socket->connect(request.remote_addr, request.remote_port, *port);
        if (connected) break;
        if (connected.error().kind != ConnectError::Kind::PortInUse) {
            QLOG_ERROR(kLogTarget, cat("userspace: stack connect to ", destination, " failed: ", connected.error().reason));
            return false;
        }
        refused.insert(*port);
    }
    QLOG_DEBUG(kLogTarget, cat("userspace: socket connected state=", to_string(socket->state())));
    ports_in_use_.insert(socket->local_port());
    ConnState conn;
    conn.connected = std::move(request.connected);
    conn.to_device_rx = std::move(request.to_device_rx);
    conn.from_device_tx = std::move(request.from_device_tx);
    conn.signals = request.signals ? std::move(request.signals) : std::make_shared<ConnSignals>();
    conn.socket = std::move(socket);
    conns_.emplace(next_conn_id_++, std::move(conn));
    return true;
}

bool StackLoop::drain_tx_queue(bool& activity) {
    auto& tx_queue = device_->tx_queue;
    // Packets that found the queue full go first, so that nothing overtakes them.
    if (!pending_to_ios_.empty()) return true;
    while (!tx_queue.empty()) {
        Packet& packet = tx_queue.front();
        QLOG_TRACE(kLogTarget, cat("userspace: tx packet ", packet.size(), " bytes to iOS, src=",
                                   address_field(packet, kSourceEnd), " dst=", address_field(packet, kDestinationEnd)));
        switch (to_ios_.try_send(packet)) {
            case rt::SendStatus::Sent:
                tx_queue.pop_front();
                activity = true;
                break;
            case rt::SendStatus::Full:
                pending_to_ios_.push_back(std::move(packet));
                tx_queue.pop_front();
                return true;
            case rt::SendStatus::Closed:
                QLOG_DEBUG(kLogTarget, "userspace: iOS packet writer closed");
                return false;
        }
    }
    return true;
}

bool StackLoop::pump(ConnState& conn) {
    TcpSocket& socket = *conn.socket;
    bool activity = false;
    QLOG_TRACE(kLogTarget, cat("userspace: socket state=", to_string(socket.state()), " can_send=", socket.can_send(),
                               " can_recv=", socket.can_recv(), " is_open=", socket.is_open()));

    if (conn.connected && has_been_established(socket.state())) {
        conn.connected->fire();
        conn.connected.reset();
        activity = true;
    }
    // The local client reset or went away: the device sees a reset too.
    if (conn.signals->local_reset.load() && socket.is_open()) {
        QLOG_DEBUG(kLogTarget, "userspace: local client reset; resetting its device connection");
        socket.abort();
    }
    if (!conn.device_done && pump_from_device(conn)) activity = true;
    if (!conn.local_eof && pump_to_device(conn)) activity = true;
    if (conn.local_eof) socket.close();  // again if the FIN found no room before

    if (socket.abort_if_silent()) {
        QLOG_DEBUG(kLogTarget, cat("userspace: socket aborted after ", std::chrono::milliseconds(kSocketTimeout).count(),
                                   " ms without an answer from the device"));
    }
    const bool bytes_waiting = !conn.local_eof || !conn.pending_to_device.empty();
    if (socket.abort_if_stuck_closing(conn.local_eof || conn.signals->local_finished.load(), bytes_waiting)) {
        QLOG_DEBUG(kLogTarget, cat("userspace: socket aborted after ", std::chrono::milliseconds(kSocketTimeout).count(),
                                   " ms closing without progress"));
    }
    return activity;
}

bool StackLoop::pump_from_device(ConnState& conn) {
    TcpSocket& socket = *conn.socket;
    bool activity = flush_channel_queue(conn.from_device_tx, conn.pending_from_device);
    if (conn.pending_from_device.empty()) {
        while (socket.can_recv()) {
            Chunk chunk;
            std::size_t n = socket.recv_append(chunk, kMaxFromDeviceChunk);
            if (n == 0) break;
            QLOG_TRACE(kLogTarget, cat("userspace: from_device ", n, " bytes"));
            rt::SendStatus sent = conn.from_device_tx.try_send(chunk);
            if (sent == rt::SendStatus::Sent) {
                activity = true;
                continue;
            }
            if (sent == rt::SendStatus::Full) {
                conn.pending_from_device.push_back(std::move(chunk));
                activity = true;
            }
            break;
        }
    }
    if (conn.from_device_tx.is_closed()) {
        // Nobody is left to deliver to: what the device sends now would be lost, so it is reset.
        QLOG_DEBUG(kLogTarget, "userspace: local client receive channel closed");
        conn.pending_from_device.clear();
        socket.abort();
        conn.device_done = true;
        return true;
    }
    // The device's end goes to the relay behind every byte that came before it.
    if (conn.pending_from_device.empty() && !socket.can_recv() && (socket.fin_received() || !socket.is_open())) {
        const bool clean = socket.fin_received() && !socket.was_reset();
        conn.signals->device_end.store(clean ? DeviceEnd::Fin : DeviceEnd::Abnormal);
        conn.from_device_tx = rt::Sender<Chunk>();
        conn.device_done = true;
        activity = true;
    }
    return activity;
}

bool StackLoop::pump_to_device(ConnState& conn) {
    TcpSocket& socket = *conn.socket;
    bool activity = flush_socket_send(socket, conn.pending_to_device);
    if (!conn.pending_to_device.empty()) return activity;
    while (socket.can_send()) {
        Chunk chunk;
        rt::ReceiveStatus got = conn.to_device_rx.try_receive(chunk);
        if (got == rt::ReceiveStatus::Empty) break;
        if (got == rt::ReceiveStatus::Closed) {
            // The local client has finished: FIN after every byte it sent. A relay that let the
            // queue go without the client's end of stream, or whose client failed since, was
            // reset or stopped: an aborted transfer must not end like a complete one.
            if (!conn.signals->local_finished.load() || conn.signals->local_reset.load()) socket.abort();
            conn.local_eof = true;
            activity = true;
            break;
        }
        QLOG_TRACE(kLogTarget, cat("userspace: to_device ", chunk.size(), " bytes via socket"));
        conn.pending_to_device.chunks.push_back(std::move(chunk));
        if (flush_socket_send(socket, conn.pending_to_device)) activity = true;
        if (!conn.pending_to_device.empty()) break;
    }
    return activity;
}

bool StackLoop::send_delayed_acks() {
    bool sent = false;
    for (auto& [id, conn] : conns_) {
        if (conn.socket->send_delayed_ack()) sent = true;
    }
    return sent;
}

asio::awaitable<void> StackLoop::reset_connections() {
    for (auto& [id, conn] : conns_) conn.socket->abort();
    for (;;) {
        waker_->reset();
        bool moved = false;
        flush_channel_queue(to_ios_, pending_to_ios_);
        if (!drain_tx_queue(moved)) co_return;
        if (pending_to_ios_.empty() || to_ios_.is_closed()) co_return;
        // The writer taking packets pokes the waker.
        co_await waker_->sleep(kIdleSleepLimit);
    }
}

void StackLoop::shut_down() {
    conns_.clear();
    ports_in_use_.clear();
    device_.reset();
    requests_.close();
    from_ios_.close();
    to_ios_ = rt::Sender<Packet>();
}

asio::awaitable<void> StackLoop::run() {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::uint64_t> finished;
    for (;;) {
        waker_->reset();
        if (stop_->requested()) {
            co_await reset_connections();
            shut_down();
            QLOG_DEBUG(kLogTarget, "userspace: stack loop stopped");
            co_return;
        }
        bool reader_gone = false;
        bool activity = take_packets_from_ios(reader_gone);
        if (reader_gone) {
            QLOG_DEBUG(kLogTarget, "userspace: iOS packet reader gone");
            break;
        }
        if (take_connection_requests()) activity = true;
        device_->poll();
        for (auto& [id, conn] : conns_) conn.socket->end_time_wait();
        if (!drain_tx_queue(activity)) break;
        if (flush_channel_queue(to_ios_, pending_to_ios_)) activity = true;

        for (auto& [id, conn] : conns_) {
            if (pump(conn)) activity = true;
            if (!conn.socket->is_open() && conn.device_done) {
                QLOG_DEBUG(kLogTarget, cat("userspace: socket closed state=", to_string(conn.socket->state())));
                finished.push_back(id);
            }
        }
        for (std::uint64_t id : finished) {
            auto it = conns_.find(id);
            ports_in_use_.erase(it->second.socket->local_port());
            conns_.erase(it);
        }
        finished.clear();

        // Packets the pumps produced (acknowledgements, window updates, resets) go out first,
        // unless they wait for room in the to-iOS queue (the writer's taking pokes the waker).
        if (activity || (!device_->tx_queue.empty() && pending_to_ios_.empty())) {
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        // Nothing more has come in: the acknowledgements still held back go out now rather
        // than at the stack's next timer. While packets keep coming, every second one is
        // acknowledged as usual.
        if (send_delayed_acks()) continue;
        co_await waker_->sleep(stack_poll_sleep_duration(device_->poll_delay(), !conns_.empty()));
    }
    // The path ended on its own (a tunnel being closed leaves through its stop above): every
    // connection goes with an abnormal end, and the program is told why.
    path_end_->record(TunnelError::from_io(IoError::unexpected_eof()).to_string());
    if (auto reason = path_end_->reason()) QLOG_ERROR(kLogTarget, cat("userspace: packet path ended: ", *reason));
    shut_down();
    QLOG_DEBUG(kLogTarget, "userspace: stack loop exited");
}

}  // namespace

bool flush_socket_send(TcpSocket& socket, PendingChunks& fifo) {
    if (!socket.can_send()) return false;
    bool moved = false;
    while (!fifo.empty() && socket.can_send()) {
        const Chunk& head = fifo.chunks.front();
        Bytes rest(head.data() + fifo.head_offset, head.size() - fifo.head_offset);
        auto n = socket.send_slice(rest);
        if (!n) break;  // refused: the chunk stays at the head
        if (*n > 0) moved = true;
        if (*n < rest.size()) {
            fifo.head_offset += *n;
            break;
        }
        fifo.chunks.pop_front();
        fifo.head_offset = 0;
    }
    if (moved) socket.output();
    return moved;
}

std::uint16_t random_local_port() {
    std::uniform_int_distribution<std::uint16_t> pick(kFirstLocalPort, kLastLocalPort);
    std::random_device source;
    return pick(source);
}

std::chrono::microseconds stack_poll_sleep_duration(std::optional<std::chrono::microseconds> delay,
                                                    bool has_connections) {
    if (!has_connections || !delay) return kIdleSleepLimit;
    return std::min<std::chrono::microseconds>(*delay, kIdleSleepLimit);
}

asio::awaitable<void> run_stack(rt::Receiver<Packet> from_ios, rt::Sender<Packet> to_ios, rt::Receiver<ConnRequest> requests,
                                std::unique_ptr<ChannelDevice> device, std::shared_ptr<rt::Waker> waker,
                                std::shared_ptr<PathEnd> path_end, std::shared_ptr<StackStop> stop) {
    StackLoop loop(std::move(from_ios), std::move(to_ios), std::move(requests), std::move(device), std::move(waker),
                   std::move(path_end), std::move(stop));
    co_await loop.run();
}

}  // namespace quorvex::tunnel::userspace
