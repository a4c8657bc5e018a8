// Flow control: the peer's windows bound what we send; received bytes are credited back in
// batches once more than kWindowUpdateThreshold has arrived.
#include <limits>

#include "rt/text.h"
#include "xpc/h2/framer.h"

namespace quorvex::xpc {

namespace {

// `window` + `increment`, refused past kMaxWindow; `what` names the window in the error.
Result<std::int64_t, std::string> credit_window(std::int64_t window, std::uint32_t increment, std::string_view what) {
    std::int64_t next = 0;
    if (__builtin_add_overflow(window, std::int64_t{increment}, &next)) {
        return fail(cat(what, " outbound window overflow adding ", increment));
    }
    if (next > kMaxWindow) return fail(cat(what, " outbound window ", next, " exceeds ", kMaxWindow));
    return next;
}

}  // namespace

// Adds a WINDOW_UPDATE increment to the connection window (stream 0) or to a stream that has a
// send window. A zero increment is a stream error when the stream is known and a connection error
// otherwise. Credit that would overflow is a connection error on either path.
Result<void, H2Error> H2Framer::apply_window_update(std::uint32_t s, std::uint32_t increment) {
    H2Stream* entry = s == 0 ? nullptr : st_.streams.find(s);
    if (increment == 0) {
        std::string text = cat("WINDOW_UPDATE for stream ", s, " has a zero increment");
        if (entry == nullptr) return fail(connection_protocol_error(std::move(text)));
        return fail(H2Error::protocol(std::move(text)));
    }
    if (s == 0) {
        auto next = credit_window(st_.conn_send_window, increment, "connection");
        if (!next) return fail(connection_protocol_error(std::move(next.error())));
        st_.conn_send_window = *next;
        return {};
    }
    if (entry != nullptr && entry->send_window) {
        auto next = credit_window(*entry->send_window, increment, cat("stream ", s));
        if (!next) return fail(connection_protocol_error(std::move(next.error())));
        entry->send_window = *next;
        return {};
    }
    // A stream with no send window is judged by its state: closed ones give a stream error,
    // streams opened by the peer or used for files ignore the update, and idle or unknown ids give
    // a connection error.
    const StreamState state = entry ? entry->state : StreamState::Idle;
    if (state == StreamState::PeerEnded || state == StreamState::Reset) {
        return fail(H2Error::protocol(cat("WINDOW_UPDATE received for closed stream ", s)));
    }
    if (state == StreamState::PeerOpen || state == StreamState::FilePreamble || state == StreamState::File) return {};
    return fail(connection_protocol_error(cat("WINDOW_UPDATE received for unopened stream ", s)));
}

// Adds `credit` to `pending`; once past kWindowUpdateThreshold it is returned to the peer as a
// WINDOW_UPDATE for `s` in `updates` and `pending` starts again from zero.
Result<void, H2Error> H2Framer::credit_back(std::uint32_t s, std::uint32_t& pending, std::uint32_t credit,
                                            std::vector<std::vector<std::uint8_t>>& updates) {
    std::uint32_t total = 0;
    // A uint32_t overflow of the pending count is treated as a connection error rather than
    // allowed to wrap.
    if (__builtin_add_overflow(pending, credit, &total)) {
        return fail(connection_protocol_error(cat(s == 0 ? std::string("connection") : cat("stream ", s),
                                                  " WINDOW_UPDATE pending count overflow: ", pending, " + ", credit)));
    }
    // The test is strictly greater, so a total equal to kWindowUpdateThreshold stays pending until
    // more data arrives. The update carries the whole total, not just the excess.
    if (total > kWindowUpdateThreshold) {
        updates.push_back(build_window_update_frame(s, total));
        total = 0;
    }
    pending = total;
    return {};
}

// Credits n received bytes to the connection and, for a non-zero stream, to that stream as well.
// Each count that crosses the threshold yields its own WINDOW_UPDATE, with the connection's update
// first.
auto H2Framer::replenish_receive_window(std::uint32_t s, std::uint64_t n) -> Op<void> {
    if (auto r = ensure_connection_open(); !r) co_return r;
    if (n == 0) co_return Result<void, H2Error>{};
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        co_return fail(connection_protocol_error(cat("received DATA length ", n, " does not fit in a WINDOW_UPDATE")));
    }
    const auto credit = static_cast<std::uint32_t>(n);
    std::vector<std::vector<std::uint8_t>> updates;
    // Both counts are checked before either changes.
    std::uint32_t conn_pending = st_.conn_pending_credit;
    if (auto r = credit_back(0, conn_pending, credit, updates); !r) co_return r;
    H2Stream* entry = s == 0 ? nullptr : st_.streams.find(s);
    // For an unknown stream, the stream count starts at zero and is not stored afterwards.
    std::uint32_t stream_pending = entry ? entry->pending_credit : 0;
    if (s != 0) {
        if (auto r = credit_back(s, stream_pending, credit, updates); !r) co_return r;
    }
    st_.conn_pending_credit = conn_pending;
    if (entry) entry->pending_credit = stream_pending;
    if (updates.empty()) co_return Result<void, H2Error>{};
    // Credit is already booked as returned: a WINDOW_UPDATE cut off here cannot be redone.
    st_.window_update_in_progress = true;
    for (auto& frame : updates) {
        if (auto r = co_await write_all_tracked(std::move(frame)); !r) co_return r;
    }
    st_.window_update_in_progress = false;
    co_return Result<void, H2Error>{};
}

// Gives the largest DATA payload allowed right now: the smallest of the stream window, the
// connection window and the peer's max frame size, or 0 when either window is below 1. Example:
// stream 5000, connection 70000 and frame size 16384 give 5000.
Result<std::int64_t, H2Error> H2Framer::outbound_budget(std::uint32_t s) const {
    if (auto r = ensure_stream_available(s); !r) return fail(std::move(r.error()));
    const H2Stream* entry = st_.streams.find(s);
    if (!entry || !entry->send_window) return fail(H2Error::protocol(cat("stream ", s, " is not open for sending")));
    const std::int64_t window = *entry->send_window;
    if (window < 1 || st_.conn_send_window < 1) return std::int64_t{0};
    return std::min({window, st_.conn_send_window, std::int64_t{st_.peer_max_frame_size}});
}

// Debits n from both the stream window and the connection window. Overdrawing either is a
// connection error, and all checks run first, so on failure neither window changes.
Result<void, H2Error> H2Framer::consume_outbound_window(std::uint32_t s, std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(connection_protocol_error(cat("outbound DATA length ", n, " exceeds i64")));
    }
    H2Stream* entry = st_.streams.find(s);
    if (!entry || !entry->send_window) return fail(H2Error::protocol(cat("stream ", s, " is not open for sending")));
    const auto amount = static_cast<std::int64_t>(n);
    if (*entry->send_window < amount || st_.conn_send_window < amount) {
        return fail(connection_protocol_error(cat("outbound DATA length ", n, " exceeds stream ", s, " or connection window")));
    }
    *entry->send_window -= amount;
    st_.conn_send_window -= amount;
    return {};
}

// Handles one incoming frame while a writer is blocked on flow control. DATA is parked rather than
// applied, and read_stream collects it later. Other frames, such as WINDOW_UPDATE, are dispatched
// at once.
auto H2Framer::wait_for_outbound_capacity() -> Op<void> {
    auto frame = co_await read_raw_frame();
    if (!frame) co_return fail(std::move(frame.error()));
    if (frame->type == kFrameData) co_return co_await queue_incoming_data_frame(std::move(*frame));
    co_return co_await dispatch_frame(std::move(*frame));
}

// Checks a DATA frame the way dispatch_frame does, but parks its payload in pending_data_frames
// after reserving room in the stream's buffer. At most kMaxPendingDataFrames may wait, and one
// more is a connection error. The received length is still credited back at once.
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
    if (auto r = mark_end_stream(s, frame.flags); !r) co_return r;
    co_return co_await replenish_receive_window(s, length);
}

}  // namespace quorvex::xpc
