#pragma once
// One TCP connection of the in-process stack, as the stack loop sees it: a socket with a state,
// a send buffer it copies bytes into and a receive buffer it copies bytes out of. Made and used
// on `lwip_strand()` only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.h"
#include "rt/stream.h"
#include "tunnel/tun/userspace/types.h"

struct tcp_pcb;
struct pbuf;

namespace quorvex::tunnel::userspace {

class ChannelDevice;

// RFC 793 connection states, named as the logs print them.
enum class TcpState {
    Closed,
    Listen,
    SynSent,
    SynReceived,
    Established,
    FinWait1,
    FinWait2,
    CloseWait,
    Closing,
    LastAck,
    TimeWait,
};
std::string_view to_string(TcpState state);

// The stack's send buffer is raised to this after connecting, to match the 1 MiB receive
// window (TCP_WND, with window scaling) the device's side of the connection advertises too.
inline constexpr std::size_t kSocketSendBuffer = 1048576;
// A connection whose device has not answered (or acknowledged anything while closing) for
// this long is given up; long enough for a busy device, short enough that a dead one is seen.
inline constexpr std::chrono::seconds kSocketTimeout{30};
// Idle time before, and interval between, keep-alive probes: the device must answer something
// within kSocketTimeout, so an idle connection is probed well within it.
inline constexpr std::chrono::seconds kSocketKeepAlive{1};

struct ConnectError {
    enum class Kind {
        Unaddressable,  // port 0 or the unspecified address
        // The stack already holds a connection with this local port to the same destination
        // (another tunnel with the same addresses): another local port may work.
        PortInUse,
        Refused,  // any other refusal of the stack
    };
    Kind kind;
    std::string reason;
};

class TcpSocket {
public:
    // A fresh, closed socket on `device`'s interface; nothing when the stack is out of memory.
    static std::unique_ptr<TcpSocket> create(ChannelDevice& device);
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    // Releases the connection at once (reset if it is still open).
    ~TcpSocket();

    // Starts the connection from `local_port` on the device's address. Only a closed socket
    // connects, and only once.
    Result<void, ConnectError> connect(const Ipv6Bytes& remote, std::uint16_t port, std::uint16_t local_port);

    TcpState state() const;
    std::uint16_t local_port() const { return local_port_; }
    // Established or CloseWait, and room in the send buffer.
    bool can_send() const;
    // Received bytes are waiting.
    bool can_recv() const { return rx_bytes_ > 0; }
    // How many received bytes are waiting.
    std::size_t recv_queue() const { return rx_bytes_; }
    // Neither Closed nor TimeWait.
    bool is_open() const;
    // lwIP frees a connection in TimeWait on its own timer, without a callback, so the socket
    // ends it itself as soon as it gets there (what it received is already the socket's). Called
    // after every poll of the stack, the only place a connection can reach TimeWait.
    void end_time_wait();
    // The device has closed its sending side (FIN); bytes before it may still wait here.
    bool fin_received() const { return fin_received_; }
    // The connection ended abnormally: reset by the device, or aborted here.
    bool was_reset() const { return reset_; }

    // Copies as much of `data` as fits into the send buffer; nothing when the stack refuses.
    std::optional<std::size_t> send_slice(Bytes data);
    // Pushes what the send buffer holds towards the device.
    void output();
    // Sends the acknowledgement the stack is holding back for a second segment, if any; true
    // when one went out. The stack would otherwise hold it until its next fast timer (250 ms),
    // which stalls a device whose sender waits for it (Nagle, or a full congestion window).
    bool send_delayed_ack();
    // Appends at most `max` received bytes to `out` (without zero-filling it first) and opens
    // the receive window by as much; returns how many.
    std::size_t recv_append(Chunk& out, std::size_t max);
    // Sends FIN after what the send buffer holds; receiving goes on.
    void close();
    // Ends the connection with a reset; bytes already received stay readable.
    void abort();
    // Aborts the connection when the device has not answered for the socket time-out; until
    // then an unanswered SYN keeps being resent, and in the closing states (where the stack
    // sends no keep-alives of its own) a quiet device is probed like an idle one, so that only
    // a device that stopped answering is given up.
    bool abort_if_silent();
    // Once the local side has finished sending (`local_finished`), aborts the connection when
    // bytes or the FIN still wait to be acknowledged, here or before the socket took them
    // (`bytes_waiting`), and none has been for the socket time-out: a device that stops reading
    // keeps answering zero-window probes, so nothing else ends it.
    bool abort_if_stuck_closing(bool local_finished, bool bytes_waiting);

private:
    explicit TcpSocket(ChannelDevice& device);
    // Detaches from the lwIP connection and ends it: reset when `reset`, silently otherwise.
    void release_pcb(bool reset);
    // Sends a keep-alive probe in a closing state once the device has been quiet for the
    // keep-alive interval, and again each interval after.
    void probe_if_quiet(TcpState state, std::uint32_t silent_ms);

    ChannelDevice& device_;
    struct tcp_pcb* pcb_ = nullptr;  // null once the connection is freed
    bool time_wait_ = false;         // it was freed on reaching TimeWait
    std::uint16_t local_port_ = 0;
    // When (in stack ticks) this socket last probed a quiet device in a closing state.
    std::optional<std::uint32_t> probed_at_;
    bool fin_queued_ = false;
    bool fin_received_ = false;
    bool reset_ = false;
    // Since when (in stack ticks) no byte or FIN has been acknowledged while some waited, and
    // the acknowledged position then.
    std::optional<std::uint32_t> stuck_since_;
    std::uint32_t stuck_acked_ = 0;
    // Segments the stack delivered, oldest first; the first one is consumed from `rx_offset_`.
    std::deque<struct pbuf*> rx_segments_;
    std::size_t rx_offset_ = 0;
    std::size_t rx_bytes_ = 0;

    friend struct TcpSocketCallbacks;
};

}  // namespace quorvex::tunnel::userspace
