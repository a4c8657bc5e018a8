/*
 * Wraps libplist behind a small API of owning Node handles, parsing, XML output, dictionary
 * setters and typed getters. Build macros select between older and newer libplist calls for
 * parsing, freeing serialised text and detecting negative integers, so callers see one interface.
 * parse() runs check_bounds() before handing bytes to libplist. The getters return nullptr or
 * nullopt instead of failing when a node is missing or of another type.
 */
#include "proto/plist.h"

#include <cstring>
#include <limits>

#include "proto/plist_bounds.h"
#include "rt/text.h"

namespace quorvex::plist {

void NodeDeleter::operator()(void* node) const noexcept {
    if (node) plist_free(static_cast<plist_t>(node));
}

Result<Node, std::string> parse(Bytes data) {
    // libplist takes a 32-bit length, so larger inputs are refused before the cast below.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) return fail(std::string("property list too large"));
    if (auto bounded = check_bounds(data); !bounded) return fail(std::move(bounded.error()));
    plist_t out = nullptr;
    const auto* text = reinterpret_cast<const char*>(data.data());
    const auto size = static_cast<std::uint32_t>(data.size());
#ifdef QUORVEX_PLIST_NEW_API
    plist_err_t err = plist_from_memory(text, size, &out, nullptr);
    if (err != PLIST_ERR_SUCCESS || out == nullptr) {
        // Any tree left in out despite an error is freed so nothing leaks.
        if (out) plist_free(out);
        return fail(cat("invalid property list (error ", static_cast<int>(err), ")"));
    }
#else
    // The older call reports no status, so empty input is not passed at all and a null result is
    // the only sign of failure.
    if (size > 0) plist_from_memory(text, size, &out);
    if (out == nullptr) return fail(std::string("invalid property list"));
#endif
    return Node(out);
}

Result<std::string, std::string> to_xml(plist_t node) {
    char* xml = nullptr;
    std::uint32_t len = 0;
    plist_to_xml(node, &xml, &len);
    if (xml == nullptr) return fail(std::string("property list serialisation failed"));
    std::string out(xml, len);
#ifdef QUORVEX_PLIST_NEW_API
    plist_mem_free(xml);
#else
    plist_to_xml_free(xml);
#endif
    while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
    return out;
}

Node new_dict() { return Node(plist_new_dict()); }

void set_string(plist_t dict, const char* key, std::string_view value) {
    // Copied because a string_view need not end with a NUL, and libplist takes a C string.
    std::string copy(value);
    plist_dict_set_item(dict, key, plist_new_string(copy.c_str()));
}

void set_uint(plist_t dict, const char* key, std::uint64_t value) {
    plist_dict_set_item(dict, key, plist_new_uint(value));
}

void set_bool(plist_t dict, const char* key, bool value) {
    plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0));
}

plist_t find(plist_t dict, const char* key) {
    if (!is_dict(dict)) return nullptr;
    return plist_dict_get_item(dict, key);
}

bool is_dict(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }
bool is_array(plist_t node) { return node && plist_get_node_type(node) == PLIST_ARRAY; }

std::optional<std::string> as_string(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t len = 0;
    const char* p = plist_get_string_ptr(node, &len);
    // A string node without a text pointer reads as an empty string rather than as missing.
    if (!p) return std::string();
    return std::string(p, len);
}

std::optional<std::uint64_t> as_uint(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
#ifdef QUORVEX_PLIST_HAS_SIGN
    // Checked only when the build provides the sign query.
    if (plist_int_val_is_negative(node)) return std::nullopt;
#endif
    std::uint64_t v = 0;
    plist_get_uint_val(node, &v);
    return v;
}

std::optional<bool> as_bool(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    std::uint8_t v = 0;
    plist_get_bool_val(node, &v);
    return v != 0;
}

std::optional<std::span<const char>> held_bytes(plist_t node) {
    if (!node) return std::nullopt;
    std::uint64_t len = 0;
    const char* p = nullptr;
    if (plist_get_node_type(node) == PLIST_DATA) {
        p = plist_get_data_ptr(node, &len);
    } else if (plist_get_node_type(node) == PLIST_STRING) {
        p = plist_get_string_ptr(node, &len);
    } else {
        return std::nullopt;
    }
    // A data or string node without storage gives an empty span, which differs from nullopt for a
    // wrong type.
    if (!p) return std::span<const char>();
    return std::span<const char>(p, static_cast<std::size_t>(len));
}

std::optional<std::vector<std::uint8_t>> as_bytes(plist_t node) {
    auto held = held_bytes(node);
    if (!held) return std::nullopt;
    return std::vector<std::uint8_t>(held->begin(), held->end());
}

// Non-arrays count as empty, so a loop over array_item never runs for them.
std::uint32_t array_size(plist_t array) { return is_array(array) ? plist_array_get_size(array) : 0; }
plist_t array_item(plist_t array, std::uint32_t index) { return plist_array_get_item(array, index); }

std::string missing_field(std::string_view key) { return cat("missing field `", key, "`"); }
std::string invalid_field(std::string_view key, std::string_view expected) {
    return cat("invalid type for field `", key, "`: expected ", expected);
}

}  // namespace quorvex::plist
