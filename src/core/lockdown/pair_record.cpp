/*
 * Loads a device's pair record from disk and parses it into PairRecord, zeroing the private key's
 * bytes in the temporary buffers it passes through. read_secret_file reads the whole file into
 * SecretBytes, and parse builds a libplist tree from those bytes. KeyNodeWiper zeros the key's
 * node in that tree whenever parse returns. The key is copied straight into SecretBytes, while the
 * certificates go into plain vectors. load_from_path maps a missing file to NotFound and any other
 * read failure to Read.
 */
#include "lockdown/pair_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proto/plist.h"
#include "rt/unique_fd.h"

namespace quorvex::lockdown {

namespace {

constexpr const char* kDefaultDir = "/var/lib/lockdown";
// First read size when the file's size is unknown (pair records are a few KiB).
constexpr std::size_t kInitialReadSize = 16 * 1024;

constexpr const char* kDeviceCertificate = "DeviceCertificate";
constexpr const char* kHostCertificate = "HostCertificate";
constexpr const char* kHostPrivateKey = "HostPrivateKey";
constexpr const char* kRootCertificate = "RootCertificate";
constexpr const char* kHostId = "HostID";
constexpr const char* kSystemBuid = "SystemBUID";
constexpr const char* kWifiMacAddress = "WiFiMACAddress";

// The file's whole contents in wiped memory. Growing copies into a new buffer and wipes the old.
Result<SecretBytes, IoError> read_secret_file(const std::filesystem::path& path, std::size_t& length) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec while it is open.
    rt::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(IoError::from_errno(errno));
    struct stat st {};
    std::size_t capacity = kInitialReadSize;
    // Sizing one byte past st_size lets the final zero-length read happen without growing the
    // buffer. A 3000-byte file gets a 3001-byte buffer: the first read fills 3000 bytes and the
    // next sees end of file with room left. With no usable size, the buffer starts at 16 KiB and
    // doubles whenever it is full.
    if (::fstat(file.get(), &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
    SecretBytes buffer(capacity);
    // length is an out-parameter because the buffer is usually larger than the data; callers must
    // use only its first length bytes.
    length = 0;
    for (;;) {
        if (length == buffer.size()) {
            SecretBytes bigger(buffer.size() * 2);
            std::memcpy(bigger.mutable_bytes().data(), buffer.bytes().data(), length);
            buffer = std::move(bigger);
        }
        auto room = buffer.mutable_bytes().subspan(length);
        ssize_t n = ::read(file.get(), room.data(), room.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoError::from_errno(errno));
        }
        if (n == 0) return buffer;
        length += static_cast<std::size_t>(n);
    }
}

// Zeroes the bytes libplist holds for a data or string node, before the tree is freed.
void wipe_node_bytes(plist_t node) noexcept {
    // libplist owns this heap buffer; writing zeros into it is safe and keeps its length.
    if (auto held = plist::held_bytes(node); held && !held->empty()) {
        wipe_memory(const_cast<char*>(held->data()), held->size());
    }
}

// Wipes the private key's node when the parsed tree goes away, on every path.
class KeyNodeWiper {
public:
    explicit KeyNodeWiper(plist_t root) : root_(root) {}
    KeyNodeWiper(const KeyNodeWiper&) = delete;
    KeyNodeWiper& operator=(const KeyNodeWiper&) = delete;
    // The key is looked up again at destruction, so the wipe happens on every return from parse,
    // whether or not the key field was read.
    ~KeyNodeWiper() { wipe_node_bytes(plist::find(root_, kHostPrivateKey)); }

private:
    plist_t root_;
};

// A data value, or a string taken as its bytes, without an intermediate copy.
Result<std::span<const std::uint8_t>, std::string> byte_field(plist_t root, const char* key) {
    plist_t node = plist::find(root, key);
    if (!node) return fail(plist::missing_field(key));
    std::uint64_t len = 0;
    const char* p = nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_DATA: p = plist_get_data_ptr(node, &len); break;
        case PLIST_STRING: p = plist_get_string_ptr(node, &len); break;
        default: return fail(plist::invalid_field(key, "data or string"));
    }
    if (!p) return std::span<const std::uint8_t>();
    // The span points into libplist's tree and is valid only while that tree lives, so parse
    // copies each field out before returning.
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(len));
}

Result<std::string, std::string> string_field(plist_t root, const char* key) {
    plist_t node = plist::find(root, key);
    if (!node) return fail(plist::missing_field(key));
    auto value = plist::as_string(node);
    if (!value) return fail(plist::invalid_field(key, "string"));
    return std::move(*value);
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::filesystem::path default_pair_record_dir() { return kDefaultDir; }

std::filesystem::path default_pair_record_path(std::string_view udid) {
    return default_pair_record_dir() / (std::string(udid) + ".plist");
}

Result<PairRecord, std::string> PairRecord::parse(Bytes data) {
    auto root = plist::parse(data);
    if (!root) return fail(std::move(root.error()));
    // The wiper is declared after root, so it is destroyed first and wipes the key's node while
    // the tree still exists.
    KeyNodeWiper wiper(root->get());
    if (!plist::is_dict(root->get())) return fail(std::string("invalid type: expected a dictionary"));

    PairRecord record;
    auto device_certificate = byte_field(root->get(), kDeviceCertificate);
    if (!device_certificate) return fail(std::move(device_certificate.error()));
    record.device_certificate = to_vector(*device_certificate);
    auto host_certificate = byte_field(root->get(), kHostCertificate);
    if (!host_certificate) return fail(std::move(host_certificate.error()));
    record.host_certificate = to_vector(*host_certificate);
    auto host_private_key = byte_field(root->get(), kHostPrivateKey);
    if (!host_private_key) return fail(std::move(host_private_key.error()));
    // The key goes straight from the tree's buffer into SecretBytes; to_vector is not used here,
    // so no plain copy of it is made.
    record.host_private_key = SecretBytes(host_private_key->data(), host_private_key->size());
    auto root_certificate = byte_field(root->get(), kRootCertificate);
    if (!root_certificate) return fail(std::move(root_certificate.error()));
    record.root_certificate = to_vector(*root_certificate);
    auto host_id = string_field(root->get(), kHostId);
    if (!host_id) return fail(std::move(host_id.error()));
    record.host_id = std::move(*host_id);
    auto system_buid = string_field(root->get(), kSystemBuid);
    if (!system_buid) return fail(std::move(system_buid.error()));
    record.system_buid = std::move(*system_buid);
    // WiFiMACAddress is optional. If it is absent the field stays unset, but if it is present and
    // not a string the whole parse fails.
    if (plist::find(root->get(), kWifiMacAddress)) {
        auto mac = string_field(root->get(), kWifiMacAddress);
        if (!mac) return fail(std::move(mac.error()));
        record.wifi_mac_address = std::move(*mac);
    }
    return record;
}

Result<PairRecord, PairRecordError> PairRecord::load_from_path(const std::filesystem::path& path,
                                                              std::string_view udid) {
    std::size_t length = 0;
    auto contents = read_secret_file(path, length);
    if (!contents) {
        // Only a missing file becomes NotFound, named by udid; other failures, such as a
        // permission error, become Read with the path.
        if (contents.error().kind == IoKind::NotFound) return fail(PairRecordError::not_found(std::string(udid)));
        return fail(PairRecordError::read(path.string(), std::move(contents.error())));
    }
    // `contents` wipes the file's bytes when it goes out of scope, whatever the parse gave.
    auto record = parse(contents->bytes().first(length));
    if (!record) return fail(PairRecordError::parse(std::move(record.error())));
    return std::move(*record);
}

}  // namespace quorvex::lockdown
