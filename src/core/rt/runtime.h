#pragma once
// The process-wide runtime: one io_context run by one thread per CPU, created on first use,
// never destroyed (so that interpreter exit never races a shutdown). A child made by fork()
// gets a runtime of its own on first use; the parent's is left untouched there.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <cstdint>

namespace quorvex::rt {

asio::io_context& context();
inline asio::any_io_executor executor() { return context().get_executor(); }
// Number of worker threads (one per CPU available to the process).
std::size_t worker_count();

// Counts the fork() children this process descends from, itself included. Anything built on an
// older generation's runtime belongs to the parent process and must not be touched here.
std::uint64_t process_generation();

}  // namespace quorvex::rt
