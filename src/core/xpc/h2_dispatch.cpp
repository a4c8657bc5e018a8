// Applying received frames: DATA and HEADERS bookkeeping, RST_STREAM, SETTINGS, GOAWAY.
#include "rt/log.h"
#include "rt/text.h"
#include "xpc/byte_order.h"
#include "xpc/h2_framer.h"

namespace quorvex::xpc {

namespace {

constexpr std::string_view kLogTarget = "quorvex_core::xpc::h2_raw";

}  // namespace

// Applies one received frame once the connection is known to be open. Each case returns the first
// failure among its steps, so a later step runs only if the earlier ones passed.
auto H2Framer::dispatch_frame(RawFrame frame) -> Op<void> {
    if (auto r = ensure_connection_open(); !r) co_return r;
    const std::uint32_t s = frame.stream_id;
    QLOG_TRACE(kLogTarget, cat("h2: dispatch frame type=", frame_type_name(frame.type), " flags=0x",
                               to_hex(&frame.flags, 1), " stream=", s, " len=", frame.payload.size()));
    switch (frame.type) {
        case kFrameData: {
            if (s == 0) co_return fail(connection_protocol_error("DATA frame is not valid on stream 0"));
            // For DATA, the stream is checked and its state updated before the bytes are kept, so
            // append_stream_data reserves with the state already settled.
            if (auto r = ensure_incoming_stream_available(s); !r) co_return r;
            if (auto r = observe_peer_data_stream(s, frame.payload); !r) co_return r;
            // Taken before the next line moves the payload away; it is the credit returned to the
            // peer.
            const std::size_t length = frame.payload.size();
            if (auto r = append_stream_data(s, std::move(frame.payload)); !r) co_return r;
            // END_STREAM is applied only after the bytes are stored, so data sent with it stays
            // readable in the buffer.
            mark_end_stream(s, frame.flags);
            co_return co_await replenish_receive_window(s, length);
        }
        case kFrameHeaders: {
            if (s == 0) co_return fail(connection_protocol_error("HEADERS frame is not valid on stream 0"));
            if (auto r = ensure_incoming_stream_available(s); !r) co_return r;
            // The header block itself is not read here; only the stream's state changes.
            if (auto r = observe_peer_headers(s); !r) co_return r;
            mark_end_stream(s, frame.flags);
            co_return Result<void, H2Error>{};
        }
        case kFrameRstStream: {
            if (s == 0) co_return fail(connection_protocol_error("RST_STREAM frame is not valid on stream 0"));
            // The payload is a single 32-bit error code, read big-endian below.
            if (frame.payload.size() != 4) {
                co_return fail(
                    connection_protocol_error(cat("RST_STREAM payload must be 4 bytes, got ", frame.payload.size())));
            }
            // A stream counts as tracked if any record knows it; a reset for a stream none of them
            // knows is treated as a reset for an idle stream, a connection error.
            bool tracked = is_known_stream(s) || st_.unknown_peer_streams.contains(s) ||
                           st_.pending_file_streams.contains(s) || st_.peer_ended_streams.contains(s) ||
                           st_.reset_streams.contains(s);
            if (!tracked) co_return fail(connection_protocol_error(cat("RST_STREAM received for idle stream ", s)));
            // Unread bytes are dropped and the send window removed, so outbound_budget refuses the
            // stream afterwards.
            clear_stream_buffer(s);
            st_.send_windows.erase(s);
            record_reset_stream(s, load_be32(frame.payload.data()));
            co_return Result<void, H2Error>{};
        }
        case kFrameSettings: co_return co_await process_settings(frame);
        case kFrameGoaway: co_return process_goaway(s, frame.payload);
        case kFrameWindowUpdate: co_return process_window_update(s, frame.payload);
        default:
            // PRIORITY, PUSH_PROMISE, CONTINUATION and unknown types; PING is deliberately not answered.
            co_return Result<void, H2Error>{};
    }
}

auto H2Framer::process_settings(const RawFrame& frame) -> Op<void> {
    if (frame.stream_id != 0) co_return fail(connection_protocol_error("SETTINGS frame must use stream 0"));
    const auto& payload = frame.payload;
    // An ACK carries no settings, so nothing is applied and no reply is written.
    if (frame.flags & kFlagAck) {
        if (!payload.empty()) co_return fail(connection_protocol_error("SETTINGS ACK frame must have an empty payload"));
        co_return Result<void, H2Error>{};
    }
    if (payload.size() % 6 != 0) {
        co_return fail(
            connection_protocol_error(cat("SETTINGS payload length must be a multiple of 6, got ", payload.size())));
    }
    std::optional<std::int64_t> initial_window;
    std::optional<std::uint32_t> max_frame_size;
    // Each setting is 6 bytes: a 16-bit identifier, then a 32-bit value, both big-endian.
    // Unrecognised identifiers are skipped, and a repeated identifier overrides its earlier
    // values.
    for (std::size_t at = 0; at < payload.size(); at += 6) {
        const std::uint16_t id = static_cast<std::uint16_t>((payload[at] << 8) | payload[at + 1]);
        const std::uint32_t value = load_be32(payload.data() + at + 2);
        if (id == kSettingsInitialWindowSize) {
            if (value > kMaxWindow) {
                co_return fail(connection_protocol_error(
                    cat("SETTINGS_INITIAL_WINDOW_SIZE ", value, " exceeds ", kMaxWindow)));
            }
            initial_window = value;
        } else if (id == kSettingsMaxFrameSize) {
            if (value < kDefaultMaxFrameSize || value > kMaxFrameSizeLimit) {
                co_return fail(connection_protocol_error(cat("SETTINGS_MAX_FRAME_SIZE ", value, " is outside ",
                                                             kDefaultMaxFrameSize, "..=", kMaxFrameSizeLimit)));
            }
            max_frame_size = value;
        }
    }
    if (initial_window) {
        // Every send window shifts by the change in the initial window. Going from 65535 to 32768
        // gives a delta of -32767, which turns a window of 1000 into -31767; a negative window is
        // accepted while it stays within ±kMaxWindow.
        const std::int64_t delta = *initial_window - st_.peer_initial_window;
        // New windows are gathered first and written only after all of them pass, so a refused
        // SETTINGS leaves every window and peer_initial_window unchanged.
        std::vector<std::pair<std::uint32_t, std::int64_t>> updated;
        updated.reserve(st_.send_windows.size());
        for (const auto& [stream, window] : st_.send_windows) {
            std::int64_t next = 0;
            if (__builtin_add_overflow(window, delta, &next)) {
                co_return fail(connection_protocol_error(
                    cat("stream ", stream, " outbound window overflow applying SETTINGS_INITIAL_WINDOW_SIZE delta ", delta)));
            }
            if (next < -kMaxWindow || next > kMaxWindow) {
                co_return fail(connection_protocol_error(
                    cat("stream ", stream, " outbound window ", next, " is outside flow-control range")));
            }
            updated.emplace_back(stream, next);
        }
        for (const auto& [stream, window] : updated) st_.send_windows[stream] = window;
        st_.peer_initial_window = *initial_window;
    }
    if (max_frame_size) st_.peer_max_frame_size = *max_frame_size;
    // The ACK is written only after the settings have been applied.
    co_return co_await write_all_tracked(build_settings_ack());
}

Result<void, H2Error> H2Framer::process_goaway(std::uint32_t stream, const SharedBytes& payload) {
    if (stream != 0) return fail(connection_protocol_error("GOAWAY frame must use stream 0"));
    if (payload.size() < 8) {
        return fail(connection_protocol_error(cat("GOAWAY payload must be at least 8 bytes, got ", payload.size())));
    }
    // The top bit of the last-stream field is masked off; the second 32-bit word is the error
    // code.
    const GoawayInfo next{load_be32(payload.data()) & kStreamIdMask, load_be32(payload.data() + 4)};
    // A later GOAWAY may lower the last stream but not raise it. After a GOAWAY with 7, one with 5
    // is stored, and then one with 9 fails.
    if (st_.goaway && next.last_stream > st_.goaway->last_stream) {
        return fail(connection_protocol_error(
            cat("GOAWAY last stream ", next.last_stream, " exceeds previous ", st_.goaway->last_stream)));
    }
    // When the last stream is equal, the earlier GOAWAY stays stored, error code included.
    if (!st_.goaway || next.last_stream < st_.goaway->last_stream) st_.goaway = next;
    // A nonzero error code fails the call, after the GOAWAY has been recorded.
    if (next.error_code != 0) {
        return fail(connection_protocol_error(cat("peer sent GOAWAY with error code ", next.error_code)));
    }
    return {};
}

}  // namespace quorvex::xpc
