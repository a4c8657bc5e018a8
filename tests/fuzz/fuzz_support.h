#pragma once
// Shared by the fuzz targets: hostile bytes served as a stream, and coroutines run to the end
// on a private single-threaded context so that every run of an input is the same.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "support/scripted_stream.h"

namespace quorvex::fuzz {

// Bytes on a stream that then ends, each read returning at most `chunk` of them (so frames
// arrive split at every offset the fuzzer picks).
inline std::unique_ptr<test_support::ScriptedStream> stream_of(asio::any_io_executor ex, const std::uint8_t* data,
                                                               std::size_t size, std::size_t chunk) {
    auto stream = std::make_unique<test_support::ScriptedStream>(std::move(ex));
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        stream->push(std::vector<std::uint8_t>(data + at, data + at + n));
    }
    return stream;
}

// Runs the coroutine made by `make(executor)` until nothing is left to do. An exception that
// escapes it is a finding: it is rethrown and ends the process.
template <class Make>
void run(Make make) {
    asio::io_context io;
    asio::co_spawn(io, make(io.get_executor()), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

}  // namespace quorvex::fuzz
