#pragma once
// CoreError: the one error type the core returns; its text is what Python users read.
#include <string>
#include <string_view>

#include "rt/io_error.h"

namespace quorvex {

class CoreError {
public:
    // Declaration order is part of the contract.
    enum class Kind { Io, Mux, Lockdown, PairRecord, Tunnel, Xpc, Json, Protocol, DeviceNotFound, Unsupported, Other };

    CoreError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

    // Wrapping a subsystem error keeps its display text; only the variant's prefix is added.
    static CoreError io(const IoError& e) { return {Kind::Io, e.to_string()}; }
    static CoreError mux(const auto& e) { return {Kind::Mux, e.to_string()}; }
    static CoreError lockdown(const auto& e) { return {Kind::Lockdown, e.to_string()}; }
    static CoreError pair_record(const auto& e) { return {Kind::PairRecord, e.to_string()}; }
    static CoreError tunnel(const auto& e) { return {Kind::Tunnel, e.to_string()}; }
    static CoreError xpc(const auto& e) { return {Kind::Xpc, e.to_string()}; }
    static CoreError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static CoreError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
    static CoreError device_not_found(std::string udid) { return {Kind::DeviceNotFound, std::move(udid)}; }
    static CoreError unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
    static CoreError other(std::string message) { return {Kind::Other, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The wrapped value's own text, without this error's prefix.
    const std::string& inner() const { return inner_; }
    std::string to_string() const;

private:
    Kind kind_;
    std::string inner_;
};

}  // namespace quorvex
