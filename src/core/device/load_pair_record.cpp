/*
 * Loads the pair record for `udid` from its default path, turns a load failure into a pair-record
 * CoreError and hands a success out behind a shared const pointer.
 */
#include "device/load_pair_record.h"

namespace quorvex::device {

Result<std::shared_ptr<const lockdown::PairRecord>, CoreError> load_pair_record(std::string_view udid) {
    auto record = lockdown::PairRecord::load_from_path(lockdown::default_pair_record_path(udid), udid);
    if (!record) return fail(CoreError::pair_record(record.error()));
    return std::make_shared<const lockdown::PairRecord>(std::move(*record));
}

}  // namespace quorvex::device
