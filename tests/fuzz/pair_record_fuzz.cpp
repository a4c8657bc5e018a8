// Fuzz target: a pair record file as read from disk (XML or binary property list).
#include "lockdown/pair_record.h"

using namespace quorvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)lockdown::PairRecord::parse(Bytes(data, size));
    return 0;
}
