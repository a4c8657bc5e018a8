#pragma once
// A framer over a GatedStream on a private io_context, with helpers to run operations to the
// end or abandon them after a time limit.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "rt/timeout.h"
#include "scripted_stream.h"
#include "xpc_bytes.h"
#include "xpc_gated_stream.h"
#include "xpc/h2/framer.h"

namespace quorvex::test_support {

class FramerTest : public ::testing::Test {
protected:
    // Long enough for work already scripted to finish, short enough to keep the suite fast.
    static constexpr std::chrono::milliseconds kAbandonAfter{50};

    FramerTest() {
        auto stream = std::make_unique<GatedStream>(io.get_executor());
        peer = stream.get();
        framer.emplace(std::move(stream));
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return run_on(io, std::move(op));
    }
    // The operation's result, or nothing when it was abandoned after kAbandonAfter.
    template <class T>
    std::optional<T> run_abandoning(asio::awaitable<T> op) {
        return run_on(io, rt::with_timeout(kAbandonAfter, std::move(op)));
    }

    template <class T>
    static std::string error_text(const Result<T, xpc::H2Error>& r) {
        return r ? std::string("<ok>") : r.error().to_string();
    }

    ByteVec take_written() {
        ByteVec out = std::move(peer->written());
        peer->written().clear();
        return out;
    }

    void feed(const ByteVec& bytes) { peer->push(bytes); }

    asio::io_context io;
    GatedStream* peer = nullptr;  // owned by the framer
    std::optional<xpc::H2Framer> framer;
};

}  // namespace quorvex::test_support
