/*
 * Checks which listed device select_mux_device picks for a udid. The cases expect the udid to
 * match exactly, with case counting, and an empty result when nothing matches. Among matches, the
 * first whose type reads USB in any letter case is picked, so "usb" with id 1 beats a later "USB".
 * With no USB match, the last matching entry is picked.
 */
#include <gtest/gtest.h>

#include "device/select_mux_device.h"

using quorvex::device::select_mux_device;
using quorvex::mux::MuxDevice;

TEST(SelectMuxDevice, PrefersUsbElseLastOtherMatch) {
    auto dev = [](const char* udid, const char* type, std::uint32_t id) { return MuxDevice{udid, type, id, 0}; };
    struct Case {
        std::vector<MuxDevice> list;
        const char* udid;
        std::optional<std::uint32_t> chosen;
    } cases[] = {
        {{}, "a", std::nullopt},
        {{dev("a", "Network", 1), dev("a", "USB", 2)}, "a", 2},
        {{dev("a", "Network", 1), dev("a", "Network", 2)}, "a", 2},
        {{dev("a", "usb", 1), dev("a", "USB", 2)}, "a", 1},
        {{dev("a", "Network", 1), dev("b", "USB", 2)}, "a", 1},
        {{dev("A", "USB", 1)}, "a", std::nullopt},
    };
    for (auto& c : cases) {
        auto got = select_mux_device(c.list, c.udid);
        // ASSERT ends the test on a mismatch, so *c.chosen below is only read when a value is
        // expected.
        ASSERT_EQ(got.has_value(), c.chosen.has_value());
        if (got) {
            EXPECT_EQ(got->device_id, *c.chosen);
        }
    }
}
