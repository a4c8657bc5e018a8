/*
 * Reads framed property-list messages from a byte stream and turns them into device attach and
 * detach events. next() loops over next_message() and take(). next_message() cuts whole frames out
 * of received_ and reads only when no frame is complete. take() keeps attached_ current and drops
 * messages that carry no event. Any failure except a cancelled read is kept in failed_, after
 * which next() returns it without reading again.
 */
#include "mux/event_stream.h"

#include <asio/this_coro.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <variant>

#include "mux/protocol.h"
#include "rt/log.h"
#include "rt/text.h"

namespace quorvex::mux {

namespace {
constexpr const char* kTarget = "quorvex_core::mux";
}

MuxEventStream::MuxEventStream(BoxedStream stream, int socket_fd)
    : stream_(std::move(stream)), socket_fd_(socket_fd), chunk_(kEventReadChunk) {}

void MuxEventStream::interrupt() {
    // Shutting down both directions makes the pending read end with end of stream, which next()
    // then records as a lasting failure.
    if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
}

asio::awaitable<Result<MuxDeviceEvent, MuxError>> MuxEventStream::next() {
    while (!failed_) {
        auto message = co_await next_message();
        if (!message) {
            // A read cut short by the caller ends this wait only; the stream goes on.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return fail(std::move(message.error()));
            // Stored, so every later call skips the loop and returns a copy of this error.
            failed_ = std::move(message.error());
            break;
        }
        auto event = take(message->get());
        if (!event) {
            failed_ = std::move(event.error());
            break;
        }
        // An empty optional means the message had no meaning here or named an unknown device, so
        // the loop reads on.
        if (*event) co_return std::move(**event);
    }
    co_return fail(*failed_);
}

asio::awaitable<Result<plist::Node, MuxError>> MuxEventStream::next_message() {
    for (;;) {
        if (received_.size() >= kHeaderSize) {
            auto length = received_frame_length(received_.data());
            if (!length) co_return fail(std::move(length.error()));
            // Example: with 20 bytes buffered and a length field of 300, the frame is incomplete
            // and the loop reads again.
            if (received_.size() >= *length) {
                auto message = parse_payload(Bytes(received_).subspan(kHeaderSize, *length - kHeaderSize));
                // The frame is dropped even when its payload failed to parse; only the bytes after
                // it stay buffered.
                received_.erase(received_.begin(), received_.begin() + *length);
                co_return message;
            }
        }
        // Appended only once the read has returned, so a cancelled read leaves nothing half-kept.
        auto got = co_await stream_->read(chunk_);
        if (!got) co_return fail(MuxError::from_io(std::move(got.error())));
        if (*got == 0) co_return fail(MuxError::from_io(IoError::unexpected_eof()));
        received_.insert(received_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

Result<std::optional<MuxDeviceEvent>, MuxError> MuxEventStream::take(plist_t message) {
    auto raw = parse_device_event(message);
    if (!raw) return fail(MuxError::protocol(std::move(raw.error())));
    if (!*raw) return std::optional<MuxDeviceEvent>{};
    auto same_id = [](std::uint32_t id) { return [id](const MuxDevice& d) { return d.device_id == id; }; };
    if (auto* attached = std::get_if<DeviceAttachedRaw>(&**raw)) {
        MuxDevice device = MuxDevice::from_raw(std::move(attached->entry));
        auto known = std::find_if(attached_.begin(), attached_.end(), same_id(device.device_id));
        // A repeated Attached for a known id replaces the stored entry and is still reported as
        // Attached; the limit only stops a new id.
        if (known != attached_.end()) {
            *known = device;
        } else if (attached_.size() == kMaxAttachedDevices) {
            return fail(MuxError::protocol(cat("more than ", kMaxAttachedDevices, " devices attached at once")));
        } else {
            attached_.push_back(device);
        }
        return MuxDeviceEvent{MuxDeviceEvent::Kind::Attached, std::move(device)};
    }
    const std::uint32_t id = std::get<DeviceDetachedRaw>(**raw).device_id;
    auto known = std::find_if(attached_.begin(), attached_.end(), same_id(id));
    if (known == attached_.end()) {
        QLOG_WARN(kTarget, "usbmuxd reported a device detached that it never announced", {{"device_id", id}});
        return std::optional<MuxDeviceEvent>{};
    }
    // The event carries the device as stored from its Attached, moved out just before the entry is
    // erased.
    MuxDeviceEvent event{MuxDeviceEvent::Kind::Detached, std::move(*known)};
    attached_.erase(known);
    return event;
}

}  // namespace quorvex::mux
