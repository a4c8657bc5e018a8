// Pair records: the file forms that load, the key checks and the three error texts.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "device/load_pair_record.h"
#include "lockdown/pair_record.h"
#include "proto/plist.h"

using namespace quorvex;
using lockdown::PairRecord;

namespace {

const std::map<std::string, std::string> kFields = {
    {"DeviceCertificate", "-----BEGIN CERTIFICATE-----\ndevice\n-----END CERTIFICATE-----\n"},
    {"HostCertificate", "-----BEGIN CERTIFICATE-----\nhost\n-----END CERTIFICATE-----\n"},
    {"HostPrivateKey", "-----BEGIN RSA PRIVATE KEY-----\nkey\n-----END RSA PRIVATE KEY-----\n"},
    {"RootCertificate", "-----BEGIN CERTIFICATE-----\nroot\n-----END CERTIFICATE-----\n"},
    {"HostID", "HOST-ID"},
    {"SystemBUID", "SYSTEM-BUID"},
    {"WiFiMACAddress", "02:00:00:aa:bb:cc"},
};
const char* const kByteKeys[] = {"DeviceCertificate", "HostCertificate", "HostPrivateKey", "RootCertificate"};

bool is_byte_key(const std::string& key) {
    for (const char* k : kByteKeys) {
        if (key == k) return true;
    }
    return false;
}

enum class Form { XmlData, XmlStrings, Binary };

// A record with every field of kFields except `omit`; `overrides` replaces values by any node.
std::string record_file(Form form, std::initializer_list<std::string> omit = {},
                        std::map<std::string, plist_t> overrides = {}) {
    auto dict = plist::new_dict();
    plist::set_uint(dict.get(), "Unrelated", 7);
    for (const auto& [key, value] : kFields) {
        if (std::find(omit.begin(), omit.end(), key) != omit.end()) continue;
        plist_t node = nullptr;
        if (auto o = overrides.find(key); o != overrides.end()) {
            node = o->second;
        } else if (is_byte_key(key) && form != Form::XmlStrings) {
            node = plist_new_data(value.data(), value.size());
        } else {
            node = plist_new_string(value.c_str());
        }
        plist_dict_set_item(dict.get(), key.c_str(), node);
    }
    if (form != Form::Binary) return *plist::to_xml(dict.get());
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(dict.get(), &bin, &len);
    std::string out(bin, len);
#ifdef QUORVEX_PLIST_NEW_API
    plist_mem_free(bin);
#else
    plist_to_bin_free(bin);
#endif
    return out;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-pair-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path write(const std::string& name, const std::string& contents) const {
        auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string text(Bytes b) { return std::string(b.begin(), b.end()); }
std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(PairRecord, EveryFileFormLoadsTheSameRecord) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string contents;
        bool has_mac;
    } cases[] = {
        {"XML, data values", record_file(Form::XmlData), true},
        {"XML, certificates as strings", record_file(Form::XmlStrings), true},
        {"binary", record_file(Form::Binary), true},
        {"without WiFiMACAddress", record_file(Form::XmlData, {"WiFiMACAddress"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = PairRecord::load_from_path(dir.write("r.plist", c.contents), "U");
        ASSERT_TRUE(record) << record.error().to_string();
        EXPECT_EQ(text(record->device_certificate), kFields.at("DeviceCertificate"));
        EXPECT_EQ(text(record->host_certificate), kFields.at("HostCertificate"));
        EXPECT_EQ(text(record->host_private_key.bytes()), kFields.at("HostPrivateKey"));
        EXPECT_EQ(text(record->root_certificate), kFields.at("RootCertificate"));
        EXPECT_EQ(record->host_id, "HOST-ID");
        EXPECT_EQ(record->system_buid, "SYSTEM-BUID");
        EXPECT_EQ(record->wifi_mac_address, c.has_mac ? std::optional<std::string>("02:00:00:aa:bb:cc") : std::nullopt);
    }
}

TEST(PairRecord, FirstMissingOrMistypedKeyIsReported) {
    TempDir dir;
    struct Case {
        std::string contents;
        const char* message;
    } cases[] = {
        {record_file(Form::XmlData, {"DeviceCertificate", "HostCertificate", "HostPrivateKey", "RootCertificate",
                                     "HostID", "SystemBUID"}),
         "missing field `DeviceCertificate`"},
        {record_file(Form::XmlData, {"HostPrivateKey", "RootCertificate"}), "missing field `HostPrivateKey`"},
        {record_file(Form::XmlData, {"HostID", "SystemBUID"}), "missing field `HostID`"},
        {record_file(Form::Binary, {"SystemBUID"}), "missing field `SystemBUID`"},
        {record_file(Form::XmlData, {}, {{"HostCertificate", plist_new_uint(1)}}),
         "invalid type for field `HostCertificate`: expected data or string"},
        {record_file(Form::XmlData, {}, {{"HostID", plist_new_data("x", 1)}}),
         "invalid type for field `HostID`: expected string"},
        {record_file(Form::XmlData, {}, {{"WiFiMACAddress", plist_new_bool(1)}}),
         "invalid type for field `WiFiMACAddress`: expected string"},
        {"", "invalid property list"},
        {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "invalid type: expected a dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto record = PairRecord::load_from_path(dir.write("r.plist", c.contents), "U");
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().to_string(), std::string("failed to parse pair record: ") + c.message);
    }
}

TEST(PairRecord, MissingAndUnreadableFilesAndTheDefaultPlace) {
    TempDir dir;
    auto missing = PairRecord::load_from_path(dir.path() / "none.plist", "UDID-1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "pair record not found for UDID: UDID-1");

    auto directory = PairRecord::load_from_path(dir.path(), "UDID-1");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().to_string(), "failed to read pair record " + dir.path().string() + ": Is a directory");

    EXPECT_EQ(lockdown::default_pair_record_dir(), std::filesystem::path("/var/lib/lockdown"));
    EXPECT_EQ(lockdown::default_pair_record_path("abc"), std::filesystem::path("/var/lib/lockdown/abc.plist"));

    auto shared = device::load_pair_record("QUORVEX-NO-SUCH-DEVICE");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().to_string(), "pair record error: pair record not found for UDID: QUORVEX-NO-SUCH-DEVICE");
}
