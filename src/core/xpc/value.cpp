/*
 * Out-of-line parts of the XPC value tree. It gives readable type names for log and error text,
 * keeps a dictionary as a vector of entries searched in order, and gives the file-transfer wrapper
 * a copy that clones its boxed inner value.
 */
#include "xpc/value.h"

namespace quorvex::xpc {

std::string_view type_name(XpcType type) {
    switch (type) {
        case XpcType::Null: return "null";
        case XpcType::Bool: return "bool";
        case XpcType::Int64: return "int64";
        case XpcType::Uint64: return "uint64";
        case XpcType::Double: return "double";
        case XpcType::Date: return "date";
        case XpcType::Data: return "data";
        case XpcType::String: return "string";
        case XpcType::Uuid: return "uuid";
        case XpcType::Array: return "array";
        case XpcType::Dictionary: return "dictionary";
        case XpcType::FileTransfer: return "file-transfer";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to XpcType.
    return "unknown";
}

// The special members are defaulted here, where Entry and XpcValue are both complete types.
XpcDictionary::XpcDictionary() = default;
XpcDictionary::XpcDictionary(const XpcDictionary&) = default;
XpcDictionary::XpcDictionary(XpcDictionary&&) noexcept = default;
XpcDictionary& XpcDictionary::operator=(const XpcDictionary&) = default;
XpcDictionary& XpcDictionary::operator=(XpcDictionary&&) noexcept = default;
XpcDictionary::~XpcDictionary() = default;

// A linear scan, so each insert costs one pass over the entries. Replacing a key keeps its
// position: inserting a, b and then a again leaves the order a, b, with a holding the new value.
void XpcDictionary::insert(std::string key, XpcValue value) {
    for (auto& entry : entries_) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
}

// Returns the first match as a pointer into entries_; a later insert that grows the vector can
// leave it dangling.
const XpcValue* XpcDictionary::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

// The comparison depends on order: the same entries in a different order compare unequal.
bool operator==(const XpcDictionary& a, const XpcDictionary& b) { return a.entries_ == b.entries_; }

XpcFileTransfer::XpcFileTransfer(std::int64_t id_, XpcValue inner_)
    : id(id_), inner(std::make_unique<XpcValue>(std::move(inner_))) {}
XpcFileTransfer::XpcFileTransfer(const XpcFileTransfer& other)
    : id(other.id), inner(std::make_unique<XpcValue>(*other.inner)) {}
// Copies the id and clones the inner value, so the two transfers never share a subtree.
XpcFileTransfer& XpcFileTransfer::operator=(const XpcFileTransfer& other) {
    if (this != &other) {
        id = other.id;
        inner = std::make_unique<XpcValue>(*other.inner);
    }
    return *this;
}
XpcFileTransfer::~XpcFileTransfer() = default;

bool operator==(const XpcFileTransfer& a, const XpcFileTransfer& b) { return a.id == b.id && *a.inner == *b.inner; }

}  // namespace quorvex::xpc
