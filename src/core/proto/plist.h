#pragma once
// Thin RAII layer over libplist that hides the differences between libplist 2.2 and newer.
#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::plist {

struct NodeDeleter {
    void operator()(void* node) const noexcept;
};
using Node = std::unique_ptr<void, NodeDeleter>;

// Parses any form the reader accepts (XML, binary) once check_bounds passed; the error is
// the reader's text or the bound that was exceeded.
Result<Node, std::string> parse(Bytes data);
// XML property list with the standard declaration and DOCTYPE, tabs per level, no final newline.
Result<std::string, std::string> to_xml(plist_t node);

Node new_dict();
void set_string(plist_t dict, const char* key, std::string_view value);
void set_uint(plist_t dict, const char* key, std::uint64_t value);
void set_bool(plist_t dict, const char* key, bool value);

// Lookups return nullptr / nullopt when the key is missing or the value has another type.
plist_t find(plist_t dict, const char* key);
bool is_dict(plist_t node);
bool is_array(plist_t node);
std::optional<std::string> as_string(plist_t node);
// Non-negative integers only (a negative value is refused where libplist can tell).
std::optional<std::uint64_t> as_uint(plist_t node);
std::optional<bool> as_bool(plist_t node);
// A data value, or a string taken as its bytes.
std::optional<std::vector<std::uint8_t>> as_bytes(plist_t node);
// The bytes libplist itself holds for a data or string node (no copy; valid while the node
// lives); nullopt for other nodes.
std::optional<std::span<const char>> held_bytes(plist_t node);
std::uint32_t array_size(plist_t array);
plist_t array_item(plist_t array, std::uint32_t index);

// Reader messages for record fields.
std::string missing_field(std::string_view key);
std::string invalid_field(std::string_view key, std::string_view expected);

}  // namespace quorvex::plist
