#pragma once
// The entry point every fuzz target defines (libFuzzer's), and the seeds it starts from.
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Well-formed inputs for the random-mutation driver to start from.
std::vector<std::vector<std::uint8_t>> fuzz_seeds();
