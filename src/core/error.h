#pragma once
// CoreError: the one error type the core returns; its text is what Python users read.
#include <cstddef>
#include <string>
#include <string_view>

#include "rt/io_error.h"

namespace quorvex {

class CoreError {
public:
    // Declaration order is part of the contract.
    enum class Kind { Io, Mux, Lockdown, PairRecord, Tunnel, Xpc, Json, Protocol, DeviceNotFound, Unsupported, Other };
    static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::Other) + 1;

    CoreError(Kind kind, std::string inner, bool timed_out = false)
        : kind_(kind), inner_(std::move(inner)), timed_out_(timed_out) {}

    // Wrapping a subsystem error keeps its display text; only the variant's prefix is added.
    // Whether a time limit ran out is kept beside the text, so that nobody has to read it there.
    static CoreError io(const IoError& e) { return {Kind::Io, e.to_string(), e.kind == IoKind::TimedOut}; }
    static CoreError mux(const auto& e) { return {Kind::Mux, e.to_string(), e.timed_out()}; }
    static CoreError lockdown(const auto& e) { return {Kind::Lockdown, e.to_string(), e.timed_out()}; }
    static CoreError pair_record(const auto& e) { return {Kind::PairRecord, e.to_string()}; }
    static CoreError tunnel(const auto& e) { return {Kind::Tunnel, e.to_string(), e.timed_out()}; }
    static CoreError xpc(const auto& e) { return {Kind::Xpc, e.to_string(), e.timed_out()}; }
    static CoreError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static CoreError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
    static CoreError device_not_found(std::string udid) { return {Kind::DeviceNotFound, std::move(udid)}; }
    static CoreError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
    static CoreError other(std::string message) { return {Kind::Other, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The wrapped value's own text, without this error's prefix.
    const std::string& inner() const { return inner_; }
    // A time limit ran out: the operation may well succeed when tried again.
    bool timed_out() const { return timed_out_; }
    std::string to_string() const;

private:
    Kind kind_;
    std::string inner_;
    bool timed_out_;
};

}  // namespace quorvex
