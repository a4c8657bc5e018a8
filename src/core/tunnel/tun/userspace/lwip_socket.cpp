#include "tunnel/tun/userspace/lwip_socket.h"

#include <algorithm>
#include <cstring>

#include "tunnel/tun/userspace/lwip_device.h"

// <netinet/tcp.h> (through Asio) names a socket option TCP_MSS; lwIP uses the name for its segment size.
#undef TCP_MSS
extern "C" {
#include <lwip/ip_addr.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
}

namespace quorvex::tunnel::userspace {

namespace {

// lwIP gives up on unanswered keep-alives only after this many probes, later than our own
// time-out, so that the socket time-out alone decides.
constexpr u8_t kKeepAliveProbes = 30;
constexpr std::size_t kMaxLwipLength = 0xFFFF;  // tcp_write and tcp_recved take 16-bit lengths

ip_addr_t to_lwip(const Ipv6Bytes& bytes, const struct netif* nif) {
    ip_addr_t a{};
    std::memcpy(ip_2_ip6(&a)->addr, bytes.data(), bytes.size());
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    ip6_addr_clear_zone(ip_2_ip6(&a));
    ip6_addr_assign_zone(ip_2_ip6(&a), IP6_UNICAST, nif);
    return a;
}

std::string stack_error_text(err_t err) { return std::strerror(err_to_errno(err)); }

u32_t ms_to_u32(std::chrono::milliseconds d) { return static_cast<u32_t>(d.count()); }

}  // namespace

struct TcpSocketCallbacks {
    static err_t on_recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
        auto* socket = static_cast<TcpSocket*>(arg);
        // A null buffer is the device's FIN.
        if (p == nullptr) {
            socket->fin_received_ = true;
        } else {
            socket->rx_bytes_ += p->tot_len;
            socket->rx_segments_.push_back(p);
        }
        return ERR_OK;
    }
    // lwIP has freed the connection: the end of a close (ERR_CLSD), a reset or an abort.
    static void on_err(void* arg, err_t err) {
        auto* socket = static_cast<TcpSocket*>(arg);
        socket->pcb_ = nullptr;
        if (err != ERR_CLSD) socket->reset_ = true;
    }
};

std::string_view to_string(TcpState state) {
    switch (state) {
        case TcpState::Closed: return "Closed";
        case TcpState::Listen: return "Listen";
        case TcpState::SynSent: return "SynSent";
        case TcpState::SynReceived: return "SynReceived";
        case TcpState::Established: return "Established";
        case TcpState::FinWait1: return "FinWait1";
        case TcpState::FinWait2: return "FinWait2";
        case TcpState::CloseWait: return "CloseWait";
        case TcpState::Closing: return "Closing";
        case TcpState::LastAck: return "LastAck";
        case TcpState::TimeWait: return "TimeWait";
    }
    return "Closed";
}

TcpSocket::TcpSocket(ChannelDevice& device) : device_(device) {}

std::unique_ptr<TcpSocket> TcpSocket::create(ChannelDevice& device) {
    std::unique_ptr<TcpSocket> socket(new TcpSocket(device));
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
    if (pcb == nullptr) return nullptr;
    socket->pcb_ = pcb;
    tcp_arg(pcb, socket.get());
    tcp_recv(pcb, TcpSocketCallbacks::on_recv);
    tcp_err(pcb, TcpSocketCallbacks::on_err);
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = ms_to_u32(kSocketKeepAlive);
    pcb->keep_intvl = ms_to_u32(kSocketKeepAlive);
    pcb->keep_cnt = kKeepAliveProbes;
    // Local ports are chosen per tunnel; lwIP's table is shared by all tunnels and still
    // refuses a duplicate connection at connect time.
    ip_set_option(pcb, SOF_REUSEADDR);
    tcp_bind_netif(pcb, device.netif());
    return socket;
}

TcpSocket::~TcpSocket() {
    for (struct pbuf* p : rx_segments_) pbuf_free(p);
    release_pcb(true);
}

void TcpSocket::release_pcb(bool reset) {
    if (pcb_ == nullptr) return;
    struct tcp_pcb* pcb = pcb_;
    pcb_ = nullptr;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
    // A connection in TimeWait or one never opened goes without a reset either way.
    tcp_abandon(pcb, reset ? 1 : 0);
}

Result<void, ConnectError> TcpSocket::connect(const Ipv6Bytes& remote, std::uint16_t port,
                                              std::uint16_t local_port) {
    static constexpr Ipv6Bytes kUnspecified{};
    if (port == 0 || remote == kUnspecified) {
        return fail(ConnectError{ConnectError::Kind::Unaddressable, "destination is unaddressable"});
    }
    if (pcb_ == nullptr || pcb_->state != CLOSED || local_port_ != 0) {
        return fail(ConnectError{ConnectError::Kind::Refused, "socket is not closed"});
    }
    ip_addr_t local = to_lwip(device_.address(), device_.netif());
    ip_addr_t destination = to_lwip(remote, device_.netif());
    err_t err = tcp_bind(pcb_, &local, local_port);
    if (err == ERR_OK) err = tcp_connect(pcb_, &destination, port, nullptr);
    if (err == ERR_USE) return fail(ConnectError{ConnectError::Kind::PortInUse, stack_error_text(err)});
    if (err != ERR_OK) return fail(ConnectError{ConnectError::Kind::Refused, stack_error_text(err)});
    local_port_ = local_port;
    // lwIP starts with TCP_SND_BUF; the send buffer is ours to size (the queue of TCP_SND_QUEUELEN
    // segments bounds what is in flight).
    pcb_->snd_buf = static_cast<tcpwnd_size_t>(pcb_->snd_buf + (kSocketSendBuffer - TCP_SND_BUF));
    tcp_nagle_disable(pcb_);
    return {};
}

TcpState TcpSocket::state() const {
    if (pcb_ == nullptr) return time_wait_ ? TcpState::TimeWait : TcpState::Closed;
    switch (pcb_->state) {
        case CLOSED: return TcpState::Closed;
        case LISTEN: return TcpState::Listen;
        case SYN_SENT: return TcpState::SynSent;
        case SYN_RCVD: return TcpState::SynReceived;
        case ESTABLISHED: return TcpState::Established;
        case FIN_WAIT_1: return TcpState::FinWait1;
        case FIN_WAIT_2: return TcpState::FinWait2;
        case CLOSE_WAIT: return TcpState::CloseWait;
        case CLOSING: return TcpState::Closing;
        case LAST_ACK: return TcpState::LastAck;
        case TIME_WAIT: return TcpState::TimeWait;
    }
    return TcpState::Closed;
}

void TcpSocket::end_time_wait() {
    if (pcb_ == nullptr || pcb_->state != TIME_WAIT) return;
    release_pcb(false);
    time_wait_ = true;
}

bool TcpSocket::is_open() const {
    TcpState s = state();
    return s != TcpState::Closed && s != TcpState::TimeWait;
}

bool TcpSocket::can_send() const {
    TcpState s = state();
    if (s != TcpState::Established && s != TcpState::CloseWait) return false;
    return pcb_->snd_buf > 0 && pcb_->snd_queuelen < TCP_SND_QUEUELEN;
}

std::optional<std::size_t> TcpSocket::send_slice(Bytes data) {
    if (!can_send()) return std::nullopt;
    // tcp_write refuses the whole write when it would need more than the free queue slots;
    // each slot carries at most one segment of this size.
    u16_t segment = std::min<u16_t>(pcb_->mss, TCPWND_MIN16(pcb_->snd_wnd_max / 2));
    if (segment == 0) segment = pcb_->mss;
    std::size_t free_slots = TCP_SND_QUEUELEN - pcb_->snd_queuelen;
    std::size_t n = std::min({data.size(), static_cast<std::size_t>(pcb_->snd_buf), kMaxLwipLength,
                              free_slots * segment});
    while (n > 0) {
        err_t err = tcp_write(pcb_, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
        if (err == ERR_OK) return n;
        if (err != ERR_MEM || n <= segment) break;
        n = segment;
    }
    return std::nullopt;
}

void TcpSocket::output() {
    if (pcb_ != nullptr) tcp_output(pcb_);
}

bool TcpSocket::send_delayed_ack() {
    if (pcb_ == nullptr || (pcb_->flags & TF_ACK_DELAY) == 0) return false;
    tcp_ack_now(pcb_);
    tcp_output(pcb_);
    tcp_clear_flags(pcb_, TF_ACK_DELAY | TF_ACK_NOW);
    return true;
}

std::size_t TcpSocket::recv_append(Chunk& out, std::size_t max) {
    std::size_t copied = 0;
    out.reserve(out.size() + std::min(max, rx_bytes_));
    while (copied < max && !rx_segments_.empty()) {
        struct pbuf* head = rx_segments_.front();
        // Walk the segment's buffers from the consumed offset on.
        std::size_t skip = rx_offset_;
        for (const struct pbuf* q = head; q != nullptr && copied < max; q = q->next) {
            if (skip >= q->len) {
                skip -= q->len;
                continue;
            }
            const auto* piece = static_cast<const std::uint8_t*>(q->payload) + skip;
            const std::size_t n = std::min<std::size_t>(q->len - skip, max - copied);
            out.insert(out.end(), piece, piece + n);
            copied += n;
            rx_offset_ += n;
            skip = 0;
        }
        if (rx_offset_ == head->tot_len) {
            pbuf_free(head);
            rx_segments_.pop_front();
            rx_offset_ = 0;
        }
    }
    rx_bytes_ -= copied;
    TcpState s = state();
    if (s != TcpState::Closed && s != TcpState::TimeWait) {
        for (std::size_t left = copied; left > 0;) {
            auto piece = static_cast<u16_t>(std::min(left, kMaxLwipLength));
            tcp_recved(pcb_, piece);
            left -= piece;
        }
    }
    return copied;
}

void TcpSocket::close() {
    if (fin_queued_ || pcb_ == nullptr) return;
    switch (state()) {
        case TcpState::SynReceived:
        case TcpState::Established:
        case TcpState::CloseWait:
            // Shut down sending only: lwIP then keeps the connection ours until it ends and
            // reports that end through the error callback.
            if (tcp_shutdown(pcb_, 0, 1) == ERR_OK) fin_queued_ = true;
            break;
        case TcpState::SynSent:
        case TcpState::Listen:
        case TcpState::Closed:
            release_pcb(false);
            break;
        default:
            break;  // already closing
    }
}

void TcpSocket::abort() {
    if (pcb_ == nullptr) return;
    if (is_open()) reset_ = true;
    release_pcb(true);
}

bool TcpSocket::abort_if_stuck_closing(bool local_finished, bool bytes_waiting) {
    TcpState s = state();
    const bool fin_unacked = s == TcpState::FinWait1 || s == TcpState::Closing || s == TcpState::LastAck;
    if (!local_finished || pcb_ == nullptr || !(bytes_waiting || pcb_->unsent || pcb_->unacked || fin_unacked)) {
        stuck_since_.reset();
        return false;
    }
    if (!stuck_since_ || pcb_->lastack != stuck_acked_) {
        stuck_since_ = tcp_ticks;
        stuck_acked_ = pcb_->lastack;
        return false;
    }
    if ((tcp_ticks - *stuck_since_) * TCP_SLOW_INTERVAL < ms_to_u32(kSocketTimeout)) return false;
    abort();
    return true;
}

void TcpSocket::probe_if_quiet(TcpState state, std::uint32_t silent_ms) {
    // The stack probes only in Established and CloseWait. After our FIN a device may owe us
    // nothing, or wait for our receive window to open: its silence then says nothing about it.
    const bool closing = state == TcpState::FinWait1 || state == TcpState::FinWait2 || state == TcpState::Closing ||
                         state == TcpState::LastAck;
    const u32_t interval_ms = ms_to_u32(kSocketKeepAlive);
    if (!closing || silent_ms < interval_ms) return;
    if (probed_at_ && (tcp_ticks - *probed_at_) * TCP_SLOW_INTERVAL < interval_ms) return;
    if (tcp_keepalive(pcb_) == ERR_OK) probed_at_ = tcp_ticks;
}

bool TcpSocket::abort_if_silent() {
    TcpState s = state();
    if (s == TcpState::Closed || s == TcpState::TimeWait) return false;
    u32_t silent_ms = (tcp_ticks - pcb_->tmr) * TCP_SLOW_INTERVAL;
    if (silent_ms < ms_to_u32(kSocketTimeout)) {
        probe_if_quiet(s, silent_ms);
        // lwIP stops retrying a SYN after TCP_SYNMAXRTX resends (about 18 s); keep it short of
        // that count so that our time-out alone decides, as with keep-alives. SYN resends are
        // not backed off, so the count changes nothing else.
        if (s == TcpState::SynSent && pcb_->nrtx + 3 > TCP_SYNMAXRTX) pcb_->nrtx = TCP_SYNMAXRTX - 3;
        return false;
    }
    abort();
    return true;
}

}  // namespace quorvex::tunnel::userspace
