#pragma once
// PairRecord: the host's pairing credentials for one device, as usbmuxd keeps them on disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lockdown/pair_record_error.h"
#include "lockdown/secret_bytes.h"
#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::lockdown {

struct PairRecord {
    std::vector<std::uint8_t> device_certificate;  // PEM
    std::vector<std::uint8_t> host_certificate;    // PEM, possibly a chain
    SecretBytes host_private_key;                  // PEM
    std::vector<std::uint8_t> root_certificate;    // PEM
    std::string host_id;
    std::string system_buid;
    std::optional<std::string> wifi_mac_address;

    // Reads and parses the file; `udid` only names the record in the not-found error.
    static Result<PairRecord, PairRecordError> load_from_path(const std::filesystem::path& path, std::string_view udid);
    // Parses a property list (XML or binary); the error is the reader's message.
    static Result<PairRecord, std::string> parse(Bytes data);
};

std::filesystem::path default_pair_record_dir();
std::filesystem::path default_pair_record_path(std::string_view udid);

}  // namespace quorvex::lockdown
