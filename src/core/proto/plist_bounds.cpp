/*
 * Checks a property list's shape before libplist reads it. It refuses documents that nest deeper
 * than kMaxNesting or, in binary form, that refer outside the document, loop back on themselves or
 * expand beyond one object per input byte. check_bounds() picks the scanner from the first bytes.
 * BinaryScan walks the object graph from the root through the trailer's offset table, check_xml()
 * follows element tags, and check_brackets() counts brackets in the other text forms. None of them
 * checks values; that is left to libplist.
 */
#include "proto/plist_bounds.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/text.h"

namespace quorvex::plist {

namespace {

std::string nesting_error() { return cat("property list nesting exceeds ", kMaxNesting, " levels"); }

// ---- binary form --------------------------------------------------------------------------

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

class BinaryScan {
public:
    explicit BinaryScan(Bytes data) : data_(data) {}

    Result<void, std::string> run() {
        if (data_.size() < kBinaryMagic.size() + kTrailerSize) return malformed("too short for its trailer");
        // Trailer fields used: offset width at byte 6, reference width at 7, then object count,
        // root index and offset table position as 8-byte big-endian numbers at 8, 16 and 24.
        const std::uint8_t* trailer = data_.data() + data_.size() - kTrailerSize;
        offset_size_ = trailer[6];
        ref_size_ = trailer[7];
        const std::uint64_t objects = read_be(trailer + 8, 8);
        const std::uint64_t root = read_be(trailer + 16, 8);
        table_ = read_be(trailer + 24, 8);
        const std::uint64_t table_room = data_.size() - kTrailerSize;
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
            return malformed("bad offset or reference size");
        }
        // The offset table must start after the magic, and objects times offset_size_ bytes must
        // fit before the trailer. Example: a 100-byte file has 68 bytes of room; with the table at
        // 60 and 2-byte offsets, at most 4 objects pass.
        if (table_ < kBinaryMagic.size() || table_ > table_room || objects == 0 ||
            objects > (table_room - table_) / offset_size_) {
            return malformed("offset table outside the document");
        }
        objects_ = objects;
        if (root >= objects_) return out_of_range(root);
        // One flag per object marks the containers on the current descent path.
        on_path_.assign(objects_, false);
        // Unshared containers make at most one object per byte; more means shared containers
        // multiply on expansion.
        budget_ = data_.size();
        return visit(root, 0);
    }

private:
    static Result<void, std::string> malformed(std::string_view why) {
        return fail(cat("invalid binary property list: ", why));
    }
    Result<void, std::string> out_of_range(std::uint64_t ref) const {
        return fail(cat("binary property list reference ", ref, " is outside its ", objects_, " objects"));
    }

    Result<void, std::string> visit(std::uint64_t index, std::size_t depth) {
        // Every visit, repeat visits to a shared object included, spends one unit, so a graph
        // whose expansion exceeds the input size fails even without a cycle.
        if (budget_ == 0) return fail(cat("binary property list expands to more than ", data_.size(), " objects"));
        --budget_;
        const std::uint64_t offset = read_be(data_.data() + table_ + index * offset_size_, offset_size_);
        // Offsets must lie between the magic and the offset table, so the marker byte read next is
        // inside the data.
        if (offset < kBinaryMagic.size() || offset >= table_) return malformed("object offset outside the document");
        const std::uint8_t marker = data_[offset];
        const unsigned type = marker >> 4;
        // Arrays, the two set forms and dictionaries hold references; nothing else does.
        if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) return {};
        // Only containers count against the depth; a leaf at the deepest level passes.
        if (depth + 1 > kMaxNesting) return fail(nesting_error());

        std::uint64_t pos = offset + 1;
        std::uint64_t count = marker & 0x0F;
        // A low nibble of 15 means the real count follows as an integer object. Its marker's high
        // nibble must be 1, and its low nibble gives the width as a power of two. Example: 0x12
        // gives 1 << 2 = 4 count bytes.
        if (count == 0x0F) {
            if (pos >= table_) return malformed("container count truncated");
            const std::uint8_t int_marker = data_[pos];
            const unsigned width_log = int_marker & 0x0F;
            if ((int_marker >> 4) != 0x1 || width_log > 3) return malformed("bad container count");
            const std::size_t width = std::size_t{1} << width_log;
            if (table_ - (pos + 1) < width) return malformed("container count truncated");
            count = read_be(data_.data() + pos + 1, width);
            pos += 1 + width;
        }
        const std::uint64_t refs_per_entry = type == 0xD ? 2 : 1;
        const std::uint64_t room = (table_ - pos) / ref_size_;
        // Dictionaries hold a key and a value reference per entry, so 3 entries need 6 references;
        // dividing the room instead of multiplying the count keeps the product from overflowing.
        if (count > room / refs_per_entry) return malformed("container references outside the document");
        const std::uint64_t refs = count * refs_per_entry;

        // A container already marked on the current path means one of its descendants refers back
        // to it.
        if (on_path_[index]) {
            return fail(cat("binary property list object ", index, " refers back to an enclosing container"));
        }
        on_path_[index] = true;
        for (std::uint64_t i = 0; i < refs; ++i) {
            const std::uint64_t child = read_be(data_.data() + pos + i * ref_size_, ref_size_);
            if (child >= objects_) return out_of_range(child);
            if (auto ok = visit(child, depth + 1); !ok) return ok;
        }
        // Cleared on the way out, so a container reached from two siblings is not taken for a
        // cycle.
        on_path_[index] = false;
        return {};
    }

    Bytes data_;
    std::size_t offset_size_ = 0;
    std::size_t ref_size_ = 0;
    std::uint64_t objects_ = 0;
    std::uint64_t table_ = 0;
    std::uint64_t budget_ = 0;
    std::vector<bool> on_path_;
};

// ---- XML form -----------------------------------------------------------------------------

bool is_container_name(std::string_view name) { return name == "array" || name == "dict"; }

// Every element counts towards the depth, containers towards the nesting limit; the plist
// element and a leaf value add two levels to a document that nests kMaxNesting containers.
Result<void, std::string> check_xml(std::string_view text) {
    constexpr std::size_t kMaxElements = kMaxNesting + 2;
    std::vector<std::string_view> open;
    std::size_t containers = 0;
    std::size_t i = 0;
    auto skip_past = [&](std::string_view end) {
        const auto at = text.find(end, i);
        // A missing terminator moves i to the end, ending the scan without error.
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        i = text.find('<', i);
        if (i == std::string_view::npos) break;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else if (rest.starts_with("<!")) {
            // Declarations; a DOCTYPE may hold an internal subset in brackets.
            int brackets = 0;
            // Brackets are counted so a '>' inside a DOCTYPE internal subset does not end the
            // declaration.
            for (++i; i < text.size(); ++i) {
                if (text[i] == '[') ++brackets;
                if (text[i] == ']') --brackets;
                if (text[i] == '>' && brackets <= 0) break;
            }
            ++i;
        } else {
            const bool closing = rest.starts_with("</");
            std::size_t name_start = i + (closing ? 2 : 1);
            std::size_t j = name_start;
            while (j < text.size() && text[j] != '>' && text[j] != '/' && text[j] != ' ' && text[j] != '\t' &&
                   text[j] != '\r' && text[j] != '\n') {
                ++j;
            }
            const std::string_view name = text.substr(name_start, j - name_start);
            char quote = 0;
            // Quoted attribute values may contain '>', so the tag end is sought outside quotes.
            for (; j < text.size(); ++j) {
                if (quote) {
                    if (text[j] == quote) quote = 0;
                } else if (text[j] == '"' || text[j] == '\'') {
                    quote = text[j];
                } else if (text[j] == '>') {
                    break;
                }
            }
            if (j >= text.size()) break;  // unterminated tag: the parser refuses it
            const bool self_closing = text[j - 1] == '/';
            i = j + 1;
            if (closing) {
                // A close tag must match the innermost open element, otherwise the document is
                // refused.
                if (open.empty() || open.back() != name) return fail(std::string("invalid property list"));
                if (is_container_name(name)) --containers;
                open.pop_back();
            } else if (!self_closing) {
                open.push_back(name);
                if (is_container_name(name)) ++containers;
                if (containers > kMaxNesting || open.size() > kMaxElements) return fail(nesting_error());
            }
        }
    }
    return {};
}

// ---- other text forms (JSON and OpenStep, read by newer libplist) --------------------------

Result<void, std::string> check_brackets(std::string_view text) {
    std::size_t depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            // A backslash inside quotes skips the next character, so an escaped quote does not end
            // the string.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '{' || c == '[' || c == '(') {
            if (++depth > kMaxNesting) return fail(nesting_error());
        } else if ((c == '}' || c == ']' || c == ')') && depth > 0) {
            --depth;
        }
    }
    return {};
}

}  // namespace

Result<void, std::string> check_bounds(Bytes data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (text.starts_with(kBinaryMagic)) return BinaryScan(data).run();
    std::size_t first = 0;
    // A three-byte leading marker and then whitespace are skipped before looking for '<'.
    if (text.starts_with("\xEF\xBB\xBF")) first = 3;
    first = text.find_first_not_of(" \t\r\n", first);
    if (first != std::string_view::npos && text[first] == '<') return check_xml(text);
    // Anything else, empty input included, goes to the bracket count.
    return check_brackets(text);
}

}  // namespace quorvex::plist
