// Flow control: the peer's windows bound what we send; received bytes are credited back in
// batches once more than kWindowUpdateThreshold has arrived.
#include <limits>

#include "rt/text.h"
#include "xpc/byte_order.h"
#include "xpc/h2_framer.h"

namespace quorvex::xpc {

// Raises the peer-granted send window of the connection (stream 0) or of one stream, with the
// increment's top bit masked off.
Result<void, H2Error> H2Framer::process_window_update(std::uint32_t s, const SharedBytes& payload) {
    if (payload.size() != 4) {
        return fail(connection_protocol_error(cat("WINDOW_UPDATE payload must be 4 bytes, got ", payload.size())));
    }
    const std::uint32_t increment = load_be32(payload.data()) & kStreamIdMask;
    // A zero increment is a connection error on stream 0 or on a stream no record knows, and a
    // stream error otherwise.
    if (increment == 0) {
        std::string text = cat("WINDOW_UPDATE for stream ", s, " has a zero increment");
        bool seen = is_known_stream(s) || st_.unknown_peer_streams.contains(s) || st_.peer_ended_streams.contains(s) ||
                    st_.reset_streams.contains(s) || st_.send_windows.contains(s);
        if (s == 0 || !seen) return fail(connection_protocol_error(std::move(text)));
        return fail(H2Error::protocol(std::move(text)));
    }
    if (s == 0) {
        std::int64_t next = 0;
        // Overflow is checked before the kMaxWindow bound, so the sum itself cannot wrap.
        if (__builtin_add_overflow(st_.conn_send_window, std::int64_t{increment}, &next)) {
            return fail(connection_protocol_error(cat("connection outbound window overflow adding ", increment)));
        }
        if (next > kMaxWindow) {
            return fail(connection_protocol_error(cat("connection outbound window ", next, " exceeds ", kMaxWindow)));
        }
        st_.conn_send_window = next;
        return {};
    }
    if (auto it = st_.send_windows.find(s); it != st_.send_windows.end()) {
        std::int64_t next = 0;
        if (__builtin_add_overflow(it->second, std::int64_t{increment}, &next)) {
            return fail(connection_protocol_error(cat("stream ", s, " outbound window overflow adding ", increment)));
        }
        if (next > kMaxWindow) {
            return fail(connection_protocol_error(cat("stream ", s, " outbound window ", next, " exceeds ", kMaxWindow)));
        }
        it->second = next;
        return {};
    }
    // Closed streams without a send window get a stream error.
    if (st_.peer_ended_streams.contains(s) || st_.reset_streams.contains(s)) {
        return fail(H2Error::protocol(cat("WINDOW_UPDATE received for closed stream ", s)));
    }
    // Peer and file streams we never sent on have no send window, so their updates are accepted
    // and ignored.
    if (st_.unknown_peer_streams.contains(s) || st_.file_streams.contains(s) || st_.pending_file_streams.contains(s)) {
        return {};
    }
    // Any other stream was never opened, which is a connection error.
    return fail(connection_protocol_error(cat("WINDOW_UPDATE received for unopened stream ", s)));
}

// Returns credit for n received bytes. Credit piles up in pending_credits, under key 0 for the
// connection and key s for the stream. A WINDOW_UPDATE goes out for either pile once it exceeds
// kWindowUpdateThreshold, and that pile is then reset to 0. Both overflow checks run before any
// counter is written, so a failure leaves both piles unchanged.
auto H2Framer::replenish_receive_window(std::uint32_t s, std::uint64_t n) -> Op<void> {
    if (auto r = ensure_connection_open(); !r) co_return r;
    if (n == 0) co_return Result<void, H2Error>{};
    // A WINDOW_UPDATE increment is 32 bits wide, so a larger count cannot be returned in one
    // frame.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        co_return fail(connection_protocol_error(cat("received DATA length ", n, " does not fit in a WINDOW_UPDATE")));
    }
    const auto credit = static_cast<std::uint32_t>(n);
    const std::uint32_t conn_before = st_.pending_credits.contains(0) ? st_.pending_credits[0] : 0;
    std::uint32_t conn_credit = 0;
    if (__builtin_add_overflow(conn_before, credit, &conn_credit)) {
        co_return fail(connection_protocol_error(
            cat("connection WINDOW_UPDATE pending count overflow: ", conn_before, " + ", credit)));
    }
    std::uint32_t stream_credit = 0;
    if (s != 0) {
        const std::uint32_t before = st_.pending_credits.contains(s) ? st_.pending_credits[s] : 0;
        if (__builtin_add_overflow(before, credit, &stream_credit)) {
            co_return fail(connection_protocol_error(
                cat("stream ", s, " WINDOW_UPDATE pending count overflow: ", before, " + ", credit)));
        }
    }
    // Example with threshold T: a connection pile of T - 10 plus 20 received bytes gives T + 10,
    // so one connection update of T + 10 is sent, while a stream pile at 0 just becomes 20.
    std::vector<std::vector<std::uint8_t>> updates;
    if (conn_credit > kWindowUpdateThreshold) {
        updates.push_back(build_window_update_frame(0, conn_credit));
        st_.pending_credits[0] = 0;
    } else {
        st_.pending_credits[0] = conn_credit;
    }
    if (s != 0) {
        if (stream_credit > kWindowUpdateThreshold) {
            updates.push_back(build_window_update_frame(s, stream_credit));
            st_.pending_credits[s] = 0;
        } else {
            st_.pending_credits[s] = stream_credit;
        }
    }
    if (updates.empty()) co_return Result<void, H2Error>{};
    // Credit is already booked as returned: a WINDOW_UPDATE cut off here cannot be redone.
    st_.window_update_in_progress = true;
    for (auto& frame : updates) {
        if (auto r = co_await write_all_tracked(std::move(frame)); !r) co_return r;
    }
    // Cleared only after every update is written; a failed write returns with the flag still set.
    st_.window_update_in_progress = false;
    co_return Result<void, H2Error>{};
}

// Gives the bytes that may be sent on s now. The result is 0 when either window is not positive,
// and otherwise the smallest of the stream window, the connection window and the peer's maximum
// frame size: with 40000, 10000 and 16384 that is 10000.
Result<std::int64_t, H2Error> H2Framer::outbound_budget(std::uint32_t s) const {
    if (auto r = ensure_stream_available(s); !r) return fail(std::move(r.error()));
    auto it = st_.send_windows.find(s);
    if (it == st_.send_windows.end()) return fail(H2Error::protocol(cat("stream ", s, " is not open for sending")));
    if (it->second < 1 || st_.conn_send_window < 1) return std::int64_t{0};
    return std::min({it->second, st_.conn_send_window, std::int64_t{st_.peer_max_frame_size}});
}

Result<void, H2Error> H2Framer::consume_outbound_window(std::uint32_t s, std::uint64_t n) {
    // The amount is compared with signed windows, so it must fit in int64.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(connection_protocol_error(cat("outbound DATA length ", n, " exceeds i64")));
    }
    auto it = st_.send_windows.find(s);
    if (it == st_.send_windows.end()) return fail(H2Error::protocol(cat("stream ", s, " is not open for sending")));
    const auto amount = static_cast<std::int64_t>(n);
    // Both windows must cover the whole amount, so this path never drives a window below zero.
    if (it->second < amount || st_.conn_send_window < amount) {
        return fail(connection_protocol_error(cat("outbound DATA length ", n, " exceeds stream ", s, " or connection window")));
    }
    it->second -= amount;
    st_.conn_send_window -= amount;
    return {};
}

// Reads one frame while waiting to send. DATA is queued in pending_data_frames instead of being
// buffered, and any other frame is dispatched, so a WINDOW_UPDATE can raise the windows.
auto H2Framer::wait_for_outbound_capacity() -> Op<void> {
    auto frame = co_await read_raw_frame();
    if (!frame) co_return fail(std::move(frame.error()));
    if (frame->type == kFrameData) co_return co_await queue_incoming_data_frame(std::move(*frame));
    co_return co_await dispatch_frame(std::move(*frame));
}

// Runs the same checks as DATA in dispatch_frame, plus a bound on the queue, and books the bytes
// now through reserve_stream_buffer. drain_pending_data_frames later moves them into the stream
// buffer without booking them again.
auto H2Framer::queue_incoming_data_frame(RawFrame frame) -> Op<void> {
    const std::uint32_t s = frame.stream_id;
    if (s == 0) co_return fail(connection_protocol_error("DATA frame is not valid on stream 0"));
    if (auto r = ensure_incoming_stream_available(s); !r) co_return r;
    if (auto r = observe_peer_data_stream(s, frame.payload); !r) co_return r;
    if (st_.pending_data_frames.size() >= kMaxPendingDataFrames) {
        co_return fail(connection_protocol_error(
            cat("too many pending DATA frames while waiting for outbound capacity: limit ", kMaxPendingDataFrames)));
    }
    const std::size_t length = frame.payload.size();
    if (auto r = reserve_stream_buffer(s, length); !r) co_return r;
    st_.pending_data_frames.push_back(DataFrame{s, std::move(frame.payload)});
    // END_STREAM and the receive-window credit are handled at queuing time, just as for DATA
    // dispatched directly.
    mark_end_stream(s, frame.flags);
    co_return co_await replenish_receive_window(s, length);
}

}  // namespace quorvex::xpc
