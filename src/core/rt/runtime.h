#pragma once
// The process-wide runtime: one io_context run by one thread per CPU, created on first use,
// never destroyed (so that interpreter exit never races a shutdown).
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace quorvex::rt {

asio::io_context& context();
inline asio::any_io_executor executor() { return context().get_executor(); }
// Number of worker threads (one per CPU available to the process).
std::size_t worker_count();

}  // namespace quorvex::rt
