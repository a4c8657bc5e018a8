#pragma once
// H2Framer: the minimal HTTP/2 client framer RemoteXPC runs on. No header block is ever
// encoded; streams carry raw XPC bytes. Single owner: every operation takes the framer
// exclusively, and frames are read only while some operation waits for something.
//
// Any operation may be abandoned at an await point (callers put time limits around them).
// Progress that must survive that lives in the state below: the partly read frame, the
// unwritten tail of a partly written frame, and markers that declare the connection
// unusable when a write that cannot be resumed was cut off.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rt/result.h"
#include "rt/stream.h"
#include "xpc/h2/error.h"
#include "xpc/h2/frame.h"
#include "xpc/h2/frame_decode.h"
#include "xpc/h2/frame_reader.h"
#include "xpc/h2/streams.h"
#include "xpc/shared_bytes.h"

namespace quorvex::xpc {

// Bytes held for all streams together, read or not: bounds what a peer can make us keep.
inline constexpr std::uint64_t kMaxConnectionBuffered = 67108864;  // 64 MiB
// Bytes held for one stream: the largest XPC message (a 64 MiB file-transfer body) arrives in
// 16 MiB chunks, each read out before the next is asked for.
inline constexpr std::uint64_t kMaxStreamBuffered = 16777216;  // 16 MiB
// DATA frames set aside while a write waits for window: a peer that keeps sending instead of
// opening our window is cut off rather than queued without end.
inline constexpr std::size_t kMaxPendingDataFrames = 1024;
// Received bytes are credited back once more than this (1 MiB) has arrived on a stream or the
// connection: one WINDOW_UPDATE per mebibyte instead of one per DATA frame.
inline constexpr std::uint32_t kWindowUpdateThreshold = 1048575;

struct DataFrame {
    std::uint32_t stream_id = 0;
    SharedBytes payload;
};

// Everything the framer knows.
struct H2FramerState {
    H2FrameReader reader;
    std::optional<std::vector<std::uint8_t>> pending_write;

    std::optional<std::string> connection_error;
    std::optional<std::uint32_t> opening_stream;
    bool window_update_in_progress = false;
    bool xpc_read_in_progress = false;
    std::optional<GoawayInfo> goaway;

    std::int64_t conn_send_window = kDefaultWindow;
    std::uint32_t conn_pending_credit = 0;
    std::int64_t peer_initial_window = kDefaultWindow;
    std::uint32_t peer_max_frame_size = kDefaultMaxFrameSize;

    H2Streams streams;
    std::uint64_t buffered_total = 0;
    std::deque<DataFrame> pending_data_frames;
};

class H2Framer {
public:
    template <class T>
    using Op = asio::awaitable<Result<T, H2Error>>;
    using Clock = std::chrono::steady_clock;

    // Wraps a connected stream; no I/O.
    explicit H2Framer(BoxedStream stream) : stream_(std::move(stream)) {}
    H2Framer(H2Framer&&) noexcept = default;
    H2Framer& operator=(H2Framer&&) noexcept = default;

    // Preface, SETTINGS and connection WINDOW_UPDATE, then the server's SETTINGS.
    static Op<H2Framer> connect(BoxedStream stream);
    // The same, both phases bounded by one absolute deadline.
    static Op<H2Framer> connect_with_deadline(BoxedStream stream, Clock::time_point deadline);

    Op<void> read_until_settings_ack_needed();
    Op<RawFrame> read_raw_frame();
    Op<void> dispatch_frame(RawFrame frame);
    Op<void> write_all_tracked(std::vector<std::uint8_t> bytes);
    Op<void> finish_pending_write();

    // Sends HEADERS for a client stream once.
    Op<void> open_stream(std::uint32_t stream);
    // Sends all bytes as DATA frames within the peer's windows; never END_STREAM.
    Op<void> write_stream(std::uint32_t stream, Bytes bytes);
    // Exactly `count` bytes of the stream.
    Op<SharedBytes> read_stream(std::uint32_t stream, std::size_t count);

    Result<void, H2Error> ensure_connection_open() const;
    // Records `text` as the connection error unless one is recorded; returns the error to fail with.
    H2Error connection_protocol_error(std::string text);

    const H2FramerState& state() const { return st_; }
    // Set and cleared by XPC message readers, which cannot resume a message cut in half.
    void set_xpc_read_in_progress(bool on) { st_.xpc_read_in_progress = on; }
    ServiceStreamTrait& stream() { return *stream_; }

private:
    Op<void> write_frame_bytes(std::vector<std::uint8_t> bytes);
    Op<void> apply_settings(const SettingsFields& settings);
    Result<void, H2Error> apply_goaway(const GoawayInfo& next);
    Result<void, H2Error> apply_rst_stream(std::uint32_t s, std::uint32_t code);

    Result<void, H2Error> ensure_stream_available(std::uint32_t s) const;
    Result<void, H2Error> ensure_incoming_stream_available(std::uint32_t s) const;
    Result<void, H2Error> ensure_peer_stream_not_reused(std::uint32_t s) const;
    Result<void, H2Error> observe_peer_headers(std::uint32_t s);
    Result<void, H2Error> observe_peer_data_stream(std::uint32_t s, const SharedBytes& payload);
    Result<void, H2Error> mark_end_stream(std::uint32_t s, std::uint8_t flags);
    void clear_stream(std::uint32_t s);
    Result<void, H2Error> reserve_stream_buffer(std::uint32_t s, std::size_t n);
    Result<void, H2Error> append_stream_data(std::uint32_t s, SharedBytes bytes);
    Result<SharedBytes, H2Error> take_stream_bytes(std::uint32_t s, std::size_t count);
    void drain_pending_data_frames();

    Result<std::int64_t, H2Error> outbound_budget(std::uint32_t s) const;
    Result<void, H2Error> consume_outbound_window(std::uint32_t s, std::uint64_t n);
    Result<void, H2Error> apply_window_update(std::uint32_t s, std::uint32_t increment);
    Result<void, H2Error> credit_back(std::uint32_t s, std::uint32_t& pending, std::uint32_t credit,
                                      std::vector<std::vector<std::uint8_t>>& updates);
    Op<void> replenish_receive_window(std::uint32_t s, std::uint64_t n);
    Op<void> wait_for_outbound_capacity();
    Op<void> queue_incoming_data_frame(RawFrame frame);

    BoxedStream stream_;
    H2FramerState st_;
};

}  // namespace quorvex::xpc
