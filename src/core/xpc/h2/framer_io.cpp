// Connection setup and the resumable frame reader and writer.
#include <asio/this_coro.hpp>

#include "rt/log.h"
#include "rt/text.h"
#include "rt/timeout.h"
#include "xpc/h2/framer.h"

namespace quorvex::xpc {

namespace {

// Target name under which this file's trace lines are logged.
constexpr std::string_view kLogTarget = "quorvex_core::xpc::h2_raw";

// The preface must be the first bytes on the connection, followed by our SETTINGS and the
// connection WINDOW_UPDATE. The first failed write ends the sequence with its error. These writes
// bypass write_frame_bytes, so a cut-off write leaves no tail behind.
asio::awaitable<Result<void, IoError>> write_connection_start(ServiceStreamTrait& stream) {
    const auto* preface = reinterpret_cast<const std::uint8_t*>(kClientPreface.data());
    if (auto r = co_await write_all(stream, Bytes(preface, kClientPreface.size())); !r) co_return r;
    if (auto r = co_await write_all(stream, build_client_settings_frame()); !r) co_return r;
    co_return co_await write_all(stream, build_window_update_frame(0, kConnectionWindowIncrement));
}

// Clamped so that a deadline already passed gives a zero timeout instead of a negative one.
H2Framer::Clock::duration time_left(H2Framer::Clock::time_point deadline) {
    auto left = deadline - H2Framer::Clock::now();
    return left < H2Framer::Clock::duration::zero() ? H2Framer::Clock::duration::zero() : left;
}

}  // namespace

auto H2Framer::connect(BoxedStream stream) -> Op<H2Framer> {
    // The framer is created only once the connection start is fully written; a write failure is
    // reported as an I/O error.
    if (auto r = co_await write_connection_start(*stream); !r) co_return fail(H2Error::io(std::move(r.error())));
    H2Framer framer(std::move(stream));
    if (auto r = co_await framer.read_until_settings_ack_needed(); !r) co_return fail(std::move(r.error()));
    co_return std::move(framer);
}

auto H2Framer::connect_with_deadline(BoxedStream stream, Clock::time_point deadline) -> Op<H2Framer> {
    // An empty outer result means the time ran out, and the inner result is the write's own. Both
    // phases share one deadline, so with 5 s in all and 2 s spent writing, the read gets 3 s.
    auto written = co_await rt::with_timeout(time_left(deadline), write_connection_start(*stream));
    if (!written) {
        co_return fail(H2Error::io(IoError::with(
            IoKind::TimedOut, "H2 handshake timed out writing client preface/SETTINGS/WINDOW_UPDATE")));
    }
    if (!*written) co_return fail(H2Error::io(std::move(written->error())));
    H2Framer framer(std::move(stream));
    // This phase gets only the time the write phase left.
    auto settled = co_await rt::with_timeout(time_left(deadline), framer.read_until_settings_ack_needed());
    if (!settled) {
        co_return fail(
            H2Error::io(IoError::with(IoKind::TimedOut, "H2 handshake timed out waiting for server SETTINGS")));
    }
    if (!*settled) co_return fail(std::move(settled->error()));
    co_return std::move(framer);
}

auto H2Framer::read_until_settings_ack_needed() -> Op<void> {
    for (;;) {
        auto frame = co_await read_raw_frame();
        if (!frame) co_return fail(std::move(frame.error()));
        QLOG_TRACE(kLogTarget, cat("h2: handshake frame type=", frame->type, " flags=0x", to_hex(&frame->flags, 1),
                                   " stream=", frame->stream_id, " len=", frame->payload.size()));
        // This is decided before dispatch because the frame is moved into dispatch_frame.
        bool server_settings = frame->type == kFrameSettings && (frame->flags & kFlagAck) == 0;
        if (auto r = co_await dispatch_frame(std::move(*frame)); !r) co_return r;
        // Frames that arrive before the server's SETTINGS, ACKs included, are dispatched too. The
        // loop stops only after that SETTINGS frame has been dispatched without error.
        if (server_settings) co_return Result<void, H2Error>{};
    }
}

// Three markers are sticky: a recorded connection error, a HEADERS write that was cut off, and a
// WINDOW_UPDATE write that was cut off. Any one of them fails every later operation that checks
// here.
Result<void, H2Error> H2Framer::ensure_connection_open() const {
    if (st_.connection_error) return fail(H2Error::protocol(*st_.connection_error));
    if (st_.opening_stream) {
        return fail(H2Error::protocol(
            cat("opening stream ", *st_.opening_stream, " was cancelled; the connection must be re-established")));
    }
    if (st_.window_update_in_progress) {
        return fail(
            H2Error::protocol("WINDOW_UPDATE was cancelled mid-write; the connection must be re-established"));
    }
    return {};
}

H2Error H2Framer::connection_protocol_error(std::string text) {
    // The first recorded text wins, and the returned error always carries it, even when later
    // texts differ.
    if (!st_.connection_error) st_.connection_error = std::move(text);
    return H2Error::protocol(*st_.connection_error);
}

auto H2Framer::read_raw_frame() -> Op<RawFrame> {
    if (auto r = ensure_connection_open(); !r) co_return fail(std::move(r.error()));
    // A partly written frame is completed first, so the peer has the whole frame before this waits
    // on its reply.
    if (auto r = co_await finish_pending_write(); !r) co_return fail(std::move(r.error()));
    // Every byte read goes straight into the reader, so an abandoned read resumes here.
    for (;;) {
        // Each read goes into space(), which stops at the end of the current frame, so no byte of
        // the next frame is read early.
        auto n = co_await stream_->read(st_.reader.space());
        if (!n) co_return fail(H2Error::io(std::move(n.error())));
        // A read of zero bytes means the peer closed the connection.
        if (*n == 0) co_return fail(H2Error::io(IoError::unexpected_eof()));
        auto frame = st_.reader.commit(*n);
        // A bad header, for example an oversize length, is recorded, so every later operation
        // fails in ensure_connection_open.
        if (!frame) co_return fail(connection_protocol_error(std::move(frame.error())));
        if (*frame) co_return std::move(**frame);
    }
}

auto H2Framer::write_frame_bytes(std::vector<std::uint8_t> bytes) -> Op<void> {
    // Whatever ends this operation early (error, cancellation, destruction of the coroutine),
    // the unwritten tail stays with the framer so that the next frame is never interleaved.
    struct TailGuard {
        H2FramerState& st;
        const std::vector<std::uint8_t>& bytes;
        std::size_t written = 0;
        // The destructor runs on every exit, including destruction at the co_await, and keeps
        // bytes from `written` onward. A 100-byte frame cut off after 60 bytes leaves a 40-byte
        // tail; a finished write leaves nothing.
        ~TailGuard() {
            if (written < bytes.size()) st.pending_write.emplace(bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end());
        }
    } guard{st_, bytes};
    while (guard.written < bytes.size()) {
        auto n = co_await stream_->write(Bytes(bytes).subspan(guard.written));
        if (!n) co_return fail(H2Error::io(std::move(n.error())));
        // A write that accepts zero bytes would loop here for ever, so it is an error.
        if (*n == 0) co_return fail(H2Error::io(IoError::write_zero()));
        guard.written += *n;
    }
    co_return Result<void, H2Error>{};
}

auto H2Framer::finish_pending_write() -> Op<void> {
    if (!st_.pending_write) co_return Result<void, H2Error>{};
    // The tail is taken out before the write, and the guard stores again only what is still
    // unwritten, so at most one tail is held.
    auto tail = std::move(*st_.pending_write);
    st_.pending_write.reset();
    co_return co_await write_frame_bytes(std::move(tail));
}

auto H2Framer::write_all_tracked(std::vector<std::uint8_t> bytes) -> Op<void> {
    if (auto r = co_await finish_pending_write(); !r) co_return r;
    // An older tail always goes out before these bytes, so frames never interleave.
    co_return co_await write_frame_bytes(std::move(bytes));
}

}  // namespace quorvex::xpc
