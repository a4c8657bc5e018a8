// Property lists from outside: nesting, binary references and expansion are bounded before the
// parser runs, and every layer reports the breach as its own error.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lockdown/pair_record.h"
#include "mux/protocol.h"
#include "proto/plist.h"
#include "proto/plist_bounds.h"
#include "support/scripted_stream.h"

using namespace quorvex;

namespace {

const std::string kNestingError = "property list nesting exceeds 64 levels";

Bytes bytes_of(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string xml_nested_arrays(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += "<array>";
        close += "</array>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
           open + "<string>x</string>" + close + "</plist>";
}

// A binary property list from raw objects (4-byte offsets and references).
struct BinaryPlist {
    std::vector<std::vector<std::uint8_t>> objects;
    std::uint64_t root = 0;

    static void be(std::string& out, std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    static std::vector<std::uint8_t> container(std::uint8_t type, std::vector<std::uint32_t> refs) {
        std::vector<std::uint8_t> o;
        const std::size_t count = type == 0xD ? refs.size() / 2 : refs.size();
        if (count < 15) {
            o.push_back(static_cast<std::uint8_t>(type << 4 | count));
        } else {
            o = {static_cast<std::uint8_t>(type << 4 | 0xF), 0x12, 0, 0, 0, 0};
            for (int i = 0; i < 4; ++i) o[2 + i] = static_cast<std::uint8_t>(count >> (8 * (3 - i)));
        }
        for (auto r : refs) {
            for (int i = 3; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
        }
        return o;
    }
    static std::vector<std::uint8_t> array(std::vector<std::uint32_t> refs) { return container(0xA, std::move(refs)); }
    static std::vector<std::uint8_t> ascii(const std::string& s) {
        std::vector<std::uint8_t> o{static_cast<std::uint8_t>(0x50 | s.size())};
        o.insert(o.end(), s.begin(), s.end());
        return o;
    }

    std::string bytes() const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out.append(o.begin(), o.end());
        }
        const std::uint64_t table = out.size();
        for (auto off : offsets) be(out, off, 4);
        out.append(6, '\0');
        out.push_back(4);
        out.push_back(4);
        be(out, objects.size(), 8);
        be(out, root, 8);
        be(out, table, 8);
        return out;
    }
};

// Object i is an array holding object i + 1, the last one is a string.
BinaryPlist binary_nested_arrays(std::size_t levels) {
    BinaryPlist p;
    for (std::uint32_t i = 0; i < levels; ++i) p.objects.push_back(BinaryPlist::array({i + 1}));
    p.objects.push_back(BinaryPlist::ascii("x"));
    return p;
}

std::string parse_error(const std::string& doc) {
    auto node = plist::parse(bytes_of(doc));
    return node ? std::string() : node.error();
}

}  // namespace

TEST(PlistBounds, NestingLimitInEveryForm) {
    struct Case {
        const char* name;
        std::string doc;
        std::string error;  // empty: parses
    } cases[] = {
        {"XML, 64 levels", xml_nested_arrays(64), ""},
        {"XML, 65 levels", xml_nested_arrays(65), kNestingError},
        {"XML, 200000 levels", xml_nested_arrays(200000), kNestingError},
        {"XML, deep non-container elements", [] {
             std::string s = "<plist>";
             for (int i = 0; i < 70; ++i) s += "<string>";
             return s;
         }(),
         kNestingError},
        {"binary, 64 levels", binary_nested_arrays(64).bytes(), ""},
        {"binary, 65 levels", binary_nested_arrays(65).bytes(), kNestingError},
        {"binary, 200000 levels", binary_nested_arrays(200000).bytes(), kNestingError},
        {"bracket text, 65 levels", std::string(65, '[') + std::string(65, ']'), kNestingError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = parse_error(c.doc);
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(PlistBounds, BinaryReferencesMustStayInsideAndNeverLoop) {
    using P = BinaryPlist;
    struct Case {
        const char* name;
        BinaryPlist doc;
        std::string error;
    } cases[] = {
        {"array holding itself", {{P::array({0})}, 0}, "binary property list object 0 refers back to an enclosing container"},
        {"two arrays holding each other", {{P::array({1}), P::array({0})}, 0},
         "binary property list object 0 refers back to an enclosing container"},
        {"dictionary value looping to the root", {{P::container(0xD, {1, 2}), P::ascii("k"), P::array({0})}, 0},
         "binary property list object 0 refers back to an enclosing container"},
        {"reference past the table", {{P::array({1, 7}), P::ascii("a")}, 0},
         "binary property list reference 7 is outside its 2 objects"},
        {"root past the table", {{P::ascii("a")}, 3}, "binary property list reference 3 is outside its 1 objects"},
        // A shared leaf is legal: writers de-duplicate equal strings.
        {"shared string", {{P::container(0xD, {1, 2, 3, 2}), P::ascii("a"), P::ascii("v"), P::ascii("b")}, 0}, ""},
        // Legal sibling sharing of a container that is not an ancestor.
        {"shared empty array", {{P::array({1, 1, 1}), P::array({})}, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error(c.doc.bytes()), c.error);
    }

    // 60 levels of arrays that each hold the next one twice: 2^60 objects once expanded.
    BinaryPlist bomb;
    for (std::uint32_t i = 0; i < 60; ++i) bomb.objects.push_back(BinaryPlist::array({i + 1, i + 1}));
    bomb.objects.push_back(BinaryPlist::ascii("x"));
    const std::string bytes = bomb.bytes();
    EXPECT_EQ(parse_error(bytes), "binary property list expands to more than " + std::to_string(bytes.size()) + " objects");

    // A truncated trailer or offset table is refused before any object is read.
    std::string cut = binary_nested_arrays(3).bytes();
    cut[cut.size() - 1] = 0x7F;  // offset table moved past the end
    EXPECT_EQ(parse_error(cut), "invalid binary property list: offset table outside the document");
}

TEST(PlistBounds, EachLayerReportsTheBreachAsItsOwnError) {
    const std::string deep = xml_nested_arrays(200000);

    // usbmuxd reply: a protocol error of the multiplexer client.
    asio::io_context io;
    test_support::ScriptedStream stream(io.get_executor());
    std::vector<std::uint8_t> frame(16, 0);
    const auto total = static_cast<std::uint32_t>(16 + deep.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(total >> (8 * i));
    frame.insert(frame.end(), deep.begin(), deep.end());
    stream.push(std::move(frame));
    auto reply = test_support::run_on(io, mux::recv_plist(stream));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), "protocol error: " + kNestingError);

    // Pair record file, binary form with a cycle.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvex-bounds-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(pattern.data());
    const auto path = dir / "cyclic.plist";
    std::ofstream(path, std::ios::binary) << BinaryPlist{{BinaryPlist::array({1}), BinaryPlist::array({0})}, 0}.bytes();
    auto record = lockdown::PairRecord::load_from_path(path.string(), "cyclic");
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().to_string(),
              "failed to parse pair record: binary property list object 0 refers back to an enclosing container");
}
