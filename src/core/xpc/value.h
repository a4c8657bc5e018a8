#pragma once
// XpcValue: the XPC value tree carried by RemoteXPC messages.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "xpc/shared_bytes.h"

namespace quorvex::xpc {

class XpcValue;

// Declaration order matches the wire tags; type_name() gives the lower-case names.
enum class XpcType { Null, Bool, Int64, Uint64, Double, Date, Data, String, Uuid, Array, Dictionary, FileTransfer };

std::string_view type_name(XpcType type);

struct XpcDate {
    std::int64_t value = 0;
    friend bool operator==(const XpcDate&, const XpcDate&) = default;
};

using XpcUuid = std::array<std::uint8_t, 16>;
using XpcArray = std::vector<XpcValue>;

// Text keys in insertion order; setting an existing key replaces its value in place.
class XpcDictionary {
public:
    struct Entry;

    XpcDictionary();
    XpcDictionary(const XpcDictionary&);
    XpcDictionary(XpcDictionary&&) noexcept;
    XpcDictionary& operator=(const XpcDictionary&);
    XpcDictionary& operator=(XpcDictionary&&) noexcept;
    ~XpcDictionary();

    void insert(std::string key, XpcValue value);
    const XpcValue* find(std::string_view key) const;
    std::size_t size() const;
    bool empty() const;
    const std::vector<Entry>& entries() const { return entries_; }

    // For the decoder, which finds duplicate keys through its own index.
    std::vector<Entry>& mutable_entries() { return entries_; }

    friend bool operator==(const XpcDictionary&, const XpcDictionary&);

private:
    std::vector<Entry> entries_;
};

struct XpcFileTransfer {
    std::int64_t id = 0;
    std::unique_ptr<XpcValue> inner;  // never null

    XpcFileTransfer(std::int64_t id, XpcValue inner);
    XpcFileTransfer(const XpcFileTransfer& other);
    XpcFileTransfer(XpcFileTransfer&&) noexcept = default;
    XpcFileTransfer& operator=(const XpcFileTransfer& other);
    XpcFileTransfer& operator=(XpcFileTransfer&&) noexcept = default;
    ~XpcFileTransfer();

    friend bool operator==(const XpcFileTransfer&, const XpcFileTransfer&);
};

class XpcValue {
public:
    // Alternatives in the order of XpcType.
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, XpcDate, SharedBytes,
                                 std::string, XpcUuid, XpcArray, XpcDictionary, XpcFileTransfer>;

    XpcValue() = default;
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, XpcValue>) && std::is_constructible_v<Storage, T&&>
    XpcValue(T&& v) : storage_(std::forward<T>(v)) {}
    XpcValue(const char* text) : storage_(std::string(text)) {}

    XpcType type() const { return static_cast<XpcType>(storage_.index()); }
    const Storage& storage() const { return storage_; }
    Storage& storage() { return storage_; }

    template <class T>
    const T* get_if() const { return std::get_if<T>(&storage_); }
    const std::string* as_string() const { return get_if<std::string>(); }
    const XpcDictionary* as_dict() const { return get_if<XpcDictionary>(); }
    const XpcArray* as_array() const { return get_if<XpcArray>(); }

    friend bool operator==(const XpcValue& a, const XpcValue& b) { return a.storage_ == b.storage_; }

private:
    Storage storage_;
};

struct XpcDictionary::Entry {
    std::string key;
    XpcValue value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Defined once Entry is complete: clang instantiates the vector's constexpr members at once.
inline std::size_t XpcDictionary::size() const { return entries_.size(); }
inline bool XpcDictionary::empty() const { return entries_.empty(); }

}  // namespace quorvex::xpc
