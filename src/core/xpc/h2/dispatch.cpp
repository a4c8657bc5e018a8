// Applying received frames: DATA and HEADERS bookkeeping, RST_STREAM, SETTINGS, GOAWAY.
#include "rt/log.h"
#include "rt/text.h"
#include "xpc/h2/framer.h"

namespace quorvex::xpc {

namespace {

constexpr std::string_view kLogTarget = "quorvex_core::xpc::h2_raw";

}  // namespace

// Applies one received frame to the connection and stream state; a control frame whose payload
// fails to decode becomes a connection error. DATA bytes are appended to the stream's buffer,
// END_STREAM is recorded, and the same length is then credited back toward a WINDOW_UPDATE.
auto H2Framer::dispatch_frame(RawFrame frame) -> Op<void> {
    if (auto r = ensure_connection_open(); !r) co_return r;
    const std::uint32_t s = frame.stream_id;
    QLOG_TRACE(kLogTarget, cat("h2: dispatch frame type=", frame_type_name(frame.type), " flags=0x",
                               to_hex(&frame.flags, 1), " stream=", s, " len=", frame.payload.size()));
    switch (frame.type) {
        case kFrameData: {
            // Stream 0 stands for the connection itself, so DATA on it is a connection error, as
            // is HEADERS below.
            if (s == 0) co_return fail(connection_protocol_error("DATA frame is not valid on stream 0"));
            if (auto r = ensure_incoming_stream_available(s); !r) co_return r;
            if (auto r = observe_peer_data_stream(s, frame.payload); !r) co_return r;
            const std::size_t length = frame.payload.size();
            if (auto r = append_stream_data(s, std::move(frame.payload)); !r) co_return r;
            if (auto r = mark_end_stream(s, frame.flags); !r) co_return r;
            // The length is credited only after the bytes are buffered; replenish_receive_window
            // may write WINDOW_UPDATE frames.
            co_return co_await replenish_receive_window(s, length);
        }
        case kFrameHeaders: {
            if (s == 0) co_return fail(connection_protocol_error("HEADERS frame is not valid on stream 0"));
            if (auto r = ensure_incoming_stream_available(s); !r) co_return r;
            if (auto r = observe_peer_headers(s); !r) co_return r;
            // The header block is not passed on here; only the stream's state and its END_STREAM
            // flag change.
            co_return mark_end_stream(s, frame.flags);
        }
        case kFrameRstStream: {
            auto code = decode_rst_stream(frame);
            if (!code) co_return fail(connection_protocol_error(std::move(code.error())));
            co_return apply_rst_stream(s, *code);
        }
        case kFrameSettings: {
            auto settings = decode_settings(frame);
            if (!settings) co_return fail(connection_protocol_error(std::move(settings.error())));
            co_return co_await apply_settings(*settings);
        }
        case kFrameGoaway: {
            auto goaway = decode_goaway(frame);
            if (!goaway) co_return fail(connection_protocol_error(std::move(goaway.error())));
            co_return apply_goaway(*goaway);
        }
        case kFrameWindowUpdate: {
            auto increment = decode_window_update(frame);
            if (!increment) co_return fail(connection_protocol_error(std::move(increment.error())));
            co_return apply_window_update(s, *increment);
        }
        default:
            // PRIORITY, PUSH_PROMISE, CONTINUATION and unknown types; PING is deliberately not answered.
            co_return Result<void, H2Error>{};
    }
}

// Applies a peer SETTINGS frame and acknowledges it; an ACK frame changes nothing. A new initial
// window shifts every stream's send window by the difference: going from 65535 to 32768 takes
// 32767 off each, which can leave a window negative.
auto H2Framer::apply_settings(const SettingsFields& settings) -> Op<void> {
    if (settings.ack) co_return Result<void, H2Error>{};
    if (settings.initial_window) {
        // Computed in 64 bits because the new value may be smaller than the old one, which gives a
        // negative delta.
        const std::int64_t delta = std::int64_t{*settings.initial_window} - st_.peer_initial_window;
        std::optional<std::string> refused;
        // Checked for every stream before any window changes.
        st_.streams.for_each_send_window([&](std::uint32_t stream, std::int64_t window) {
            if (refused) return;
            std::int64_t next = 0;
            if (__builtin_add_overflow(window, delta, &next)) {
                refused = cat("stream ", stream, " outbound window overflow applying SETTINGS_INITIAL_WINDOW_SIZE delta ", delta);
            } else if (next < -kMaxWindow || next > kMaxWindow) {
                refused = cat("stream ", stream, " outbound window ", next, " is outside flow-control range");
            }
        });
        if (refused) co_return fail(connection_protocol_error(std::move(*refused)));
        st_.streams.for_each_send_window([&](std::uint32_t, std::int64_t& window) { window += delta; });
        st_.peer_initial_window = *settings.initial_window;
    }
    // The new maximum frame size caps each later DATA frame through outbound_budget.
    if (settings.max_frame_size) st_.peer_max_frame_size = *settings.max_frame_size;
    // The ACK is written only after the new settings have taken effect.
    co_return co_await write_all_tracked(build_settings_ack());
}

// Keeps the lowest last_stream seen. A later GOAWAY may lower it, but raising it is a connection
// error: after last stream 7, a GOAWAY with 9 fails and one with 5 is stored. A non-zero error
// code fails the connection even after the record has been updated.
Result<void, H2Error> H2Framer::apply_goaway(const GoawayInfo& next) {
    if (st_.goaway && next.last_stream > st_.goaway->last_stream) {
        return fail(connection_protocol_error(
            cat("GOAWAY last stream ", next.last_stream, " exceeds previous ", st_.goaway->last_stream)));
    }
    if (!st_.goaway || next.last_stream < st_.goaway->last_stream) st_.goaway = next;
    if (next.error_code != 0) {
        return fail(connection_protocol_error(cat("peer sent GOAWAY with error code ", next.error_code)));
    }
    return {};
}

}  // namespace quorvex::xpc
