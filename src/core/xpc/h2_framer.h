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

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rt/result.h"
#include "rt/stream.h"
#include "xpc/h2_error.h"
#include "xpc/h2_frame.h"
#include "xpc/h2_stream_buffer.h"
#include "xpc/shared_bytes.h"

namespace quorvex::xpc {

inline constexpr std::size_t kMaxUntrackedPeerStreams = 32;  // unknown + pending file streams
inline constexpr std::size_t kMaxUnknownStreamsWithData = 32;
inline constexpr std::size_t kMaxFileStreams = 4096;
inline constexpr std::size_t kMaxTombstones = 32;
inline constexpr std::uint64_t kMaxStreamBuffered = 16777216;      // 16 MiB
inline constexpr std::uint64_t kMaxConnectionBuffered = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxPendingDataFrames = 1024;
inline constexpr std::uint32_t kWindowUpdateThreshold = 1048575;  // credit above this is returned
inline constexpr std::int64_t kMaxWindow = 2147483647;
inline constexpr std::int64_t kDefaultWindow = 65535;
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr std::uint32_t kMaxFrameSizeLimit = 16777215;

struct DataFrame {
    std::uint32_t stream_id = 0;
    SharedBytes payload;
};

struct FrameHeaderFields {
    std::uint32_t stream_id = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
};

struct GoawayInfo {
    std::uint32_t last_stream = 0;
    std::uint32_t error_code = 0;
};

// Everything the framer knows, by the names the protocol notes use.
struct H2FramerState {
    std::array<std::uint8_t, kFrameHeaderLen> read_header_buf{};
    std::size_t read_header_len = 0;
    std::optional<FrameHeaderFields> read_header;
    std::optional<std::vector<std::uint8_t>> read_payload;
    std::size_t read_payload_len = 0;
    std::optional<std::vector<std::uint8_t>> pending_write;

    std::optional<std::string> connection_error;
    std::optional<std::uint32_t> opening_stream;
    bool window_update_in_progress = false;
    bool xpc_read_in_progress = false;
    std::optional<GoawayInfo> goaway;

    std::int64_t conn_send_window = kDefaultWindow;
    std::int64_t peer_initial_window = kDefaultWindow;
    std::uint32_t peer_max_frame_size = kDefaultMaxFrameSize;
    std::unordered_map<std::uint32_t, std::int64_t> send_windows;

    H2StreamBuffer stream1_buffer;
    H2StreamBuffer stream3_buffer;
    std::unordered_map<std::uint32_t, H2StreamBuffer> stream_buffers;
    std::uint64_t buffered_total = 0;
    std::deque<DataFrame> pending_data_frames;

    bool stream1_opened = false;
    bool stream3_opened = false;
    std::unordered_set<std::uint32_t> opened_streams;
    std::unordered_set<std::uint32_t> peer_ended_streams;
    std::deque<std::uint32_t> ended_tombstones;
    std::unordered_map<std::uint32_t, std::uint32_t> reset_streams;
    std::deque<std::uint32_t> reset_tombstones;
    std::unordered_set<std::uint32_t> unknown_peer_streams;
    std::unordered_set<std::uint32_t> pending_file_streams;
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> file_preambles;
    std::unordered_set<std::uint32_t> file_streams;
    std::uint32_t highest_peer_stream = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> pending_credits;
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
    Op<void> process_settings(const RawFrame& frame);
    Result<void, H2Error> process_goaway(std::uint32_t stream, const SharedBytes& payload);

    bool is_known_stream(std::uint32_t s) const;
    Result<void, H2Error> ensure_stream_available(std::uint32_t s) const;
    Result<void, H2Error> ensure_incoming_stream_available(std::uint32_t s) const;
    Result<void, H2Error> ensure_peer_stream_not_reused(std::uint32_t s) const;
    Result<void, H2Error> track_peer_stream(std::uint32_t s);
    Result<void, H2Error> observe_peer_headers(std::uint32_t s);
    Result<void, H2Error> observe_peer_data_stream(std::uint32_t s, const SharedBytes& payload);
    Result<void, H2Error> adopt_file_stream(std::uint32_t s);
    void mark_end_stream(std::uint32_t s, std::uint8_t flags);
    void record_reset_stream(std::uint32_t s, std::uint32_t code);
    void clear_stream_buffer(std::uint32_t s);
    void remove_closed_stream_tombstone(std::uint32_t s);
    void forget_evicted_stream(std::uint32_t s);
    H2StreamBuffer* buffer_of(std::uint32_t s);
    Result<void, H2Error> reserve_stream_buffer(std::uint32_t s, std::size_t n);
    Result<void, H2Error> append_stream_data(std::uint32_t s, SharedBytes bytes);
    Result<SharedBytes, H2Error> take_stream_bytes(std::uint32_t s, std::size_t count);
    void drain_pending_data_frames();

    Result<std::int64_t, H2Error> outbound_budget(std::uint32_t s) const;
    Result<void, H2Error> consume_outbound_window(std::uint32_t s, std::uint64_t n);
    Result<void, H2Error> process_window_update(std::uint32_t s, const SharedBytes& payload);
    Op<void> replenish_receive_window(std::uint32_t s, std::uint64_t n);
    Op<void> wait_for_outbound_capacity();
    Op<void> queue_incoming_data_frame(RawFrame frame);

    BoxedStream stream_;
    H2FramerState st_;
};

}  // namespace quorvex::xpc
