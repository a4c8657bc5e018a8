// Client streams: opening, writing within the peer's windows, reading exact byte counts.
#include "rt/text.h"
#include "xpc/h2/framer.h"

namespace quorvex::xpc {

namespace {

constexpr std::uint32_t kFirstInvalidStreamId = 0x80000000;

}  // namespace

// Opening the same stream twice is allowed: an already Open stream returns success without sending
// another HEADERS. An unfinished earlier write is finished before any of the checks that follow.
auto H2Framer::open_stream(std::uint32_t s) -> Op<void> {
    if (auto r = ensure_connection_open(); !r) co_return r;
    if (auto r = co_await finish_pending_write(); !r) co_return r;
    if (s == 0 || s >= kFirstInvalidStreamId) co_return fail(connection_protocol_error(cat("invalid local stream ID ", s)));
    if (auto r = ensure_stream_available(s); !r) co_return r;
    if (st_.streams.is(s, StreamState::PeerEnded)) {
        co_return fail(H2Error::protocol(cat("cannot open stream ", s, " after peer END_STREAM")));
    }
    if (st_.streams.is(s, StreamState::Open)) co_return Result<void, H2Error>{};
    if (st_.goaway) {
        co_return fail(H2Error::protocol(cat("cannot open stream ", s, " after peer GOAWAY (last stream ",
                                             st_.goaway->last_stream, ", error code ", st_.goaway->error_code, ")")));
    }
    // Until HEADERS is fully written the stream is half-open: a cut-off write poisons the
    // connection rather than leave the peer and us disagreeing about it.
    st_.opening_stream = s;
    if (auto r = co_await write_all_tracked(build_headers_frame(s)); !r) co_return r;
    // A stream the peer opened first becomes ours.
    H2Stream& entry = st_.streams.claim(s);
    if (auto r = st_.streams.transition(s, StreamEvent::SendHeaders); !r) co_return r;
    // The stream's send window starts from the peer's latest SETTINGS_INITIAL_WINDOW_SIZE;
    // apply_settings later shifts it by any change to that setting.
    entry.send_window = st_.peer_initial_window;
    entry.preamble = {};
    if (!entry.buffer) entry.buffer.emplace();
    st_.opening_stream.reset();
    co_return Result<void, H2Error>{};
}

// Sends the bytes as DATA frames sized by outbound_budget, opening the stream first if needed. An
// empty span still sends one empty DATA frame. When the budget is zero, it handles one incoming
// frame through wait_for_outbound_capacity, which may be a WINDOW_UPDATE, and then checks again.
// Example: 40000 bytes with a 16384 frame limit and large windows go out as 16384, 16384 and 7232.
auto H2Framer::write_stream(std::uint32_t s, Bytes bytes) -> Op<void> {
    if (auto r = co_await open_stream(s); !r) co_return r;
    if (auto r = ensure_stream_available(s); !r) co_return r;
    if (bytes.empty()) co_return co_await write_all_tracked(build_data_frame(s, bytes));
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (auto r = ensure_stream_available(s); !r) co_return r;
        auto budget = outbound_budget(s);
        if (!budget) co_return fail(std::move(budget.error()));
        if (*budget == 0) {
            if (auto r = co_await wait_for_outbound_capacity(); !r) co_return r;
            continue;
        }
        const std::size_t chunk = std::min(static_cast<std::size_t>(*budget), bytes.size() - offset);
        // The windows are debited before the frame is written.
        if (auto r = consume_outbound_window(s, chunk); !r) co_return r;
        if (auto r = co_await write_all_tracked(build_data_frame(s, bytes.subspan(offset, chunk))); !r) co_return r;
        if (__builtin_add_overflow(offset, chunk, &offset)) {
            co_return fail(connection_protocol_error("outbound DATA offset overflow"));
        }
    }
    co_return Result<void, H2Error>{};
}

// Returns exactly `count` bytes of the stream, reading and dispatching frames for any stream until
// that many are buffered. DATA frames parked while a writer waited for send capacity are applied
// first. Fails if the peer ends the stream with fewer than `count` bytes buffered.
auto H2Framer::read_stream(std::uint32_t s, std::size_t count) -> Op<SharedBytes> {
    if (auto r = ensure_stream_available(s); !r) co_return fail(std::move(r.error()));
    if (auto r = co_await finish_pending_write(); !r) co_return fail(std::move(r.error()));
    if (auto r = ensure_peer_stream_not_reused(s); !r) co_return fail(std::move(r.error()));
    drain_pending_data_frames();
    for (;;) {
        if (st_.streams.buffered(s) >= count) co_return take_stream_bytes(s, count);
        if (auto r = ensure_stream_available(s); !r) co_return fail(std::move(r.error()));
        if (st_.streams.is(s, StreamState::PeerEnded)) {
            co_return fail(H2Error::protocol(cat("stream ", s, " ended before ", count, " bytes were available")));
        }
        if (auto r = ensure_peer_stream_not_reused(s); !r) co_return fail(std::move(r.error()));
        auto frame = co_await read_raw_frame();
        if (!frame) co_return fail(std::move(frame.error()));
        if (auto r = co_await dispatch_frame(std::move(*frame)); !r) co_return fail(std::move(r.error()));
    }
}

}  // namespace quorvex::xpc
