// The loaded module given extreme borders by the absolute-calibration device-control request.
#include "module_fixture.h"

#include <climits>

namespace zelvotest {
namespace {

struct ExtremeBorders {
    const char *name;
    int left, right, top, bottom;
    int x, y; // where raw (1000, 500) lands on the 1024x768 screen
};

class DeviceControl : public ModuleTest, public ::testing::WithParamInterface<ExtremeBorders> {};

// Borders anywhere in the 32-bit range map every raw point onto the screen, without overflow: the request's
// values are taken as they are, and the mapping's products and differences never wrap.
TEST_P(DeviceControl, ExtremeBordersKeepEveryEventOnTheScreen) {
    const ExtremeBorders &c = GetParam();
    start();
    xDeviceAbsCalibCtl control{};
    control.control = DEVICE_ABS_CALIB;
    control.min_x = c.left;
    control.max_x = c.right;
    control.min_y = c.top;
    control.max_y = c.bottom;
    ASSERT_EQ(info->control_proc(info, reinterpret_cast<xDeviceCtl *>(&control)), Success);
    EXPECT_EQ(priv()->border_left, c.left);
    EXPECT_EQ(priv()->border_bottom, c.bottom);

    read(join({controller(0x81, 1000, 500), controller(0x84, 1000, 500)}));
    EXPECT_EQ(server.pointer_events(), (std::vector<Event>{motion(c.x, c.y), press(1, c.x, c.y), release(1, c.x, c.y)}));

    server.clear_records();
    read(join({controller(0x81, 0, 0), controller(0x82, 65535, 65535), controller(0x82, 0, 65535),
               controller(0x82, 65535, 0), controller(0x84, 32768, 32768)}));
    EXPECT_GE(server.pointer_events().size(), 2u);
    for (const Event &e : server.events) {
        ASSERT_EQ(e.valuators.size(), 2u);
        EXPECT_TRUE(e.valuators[0] >= 0 && e.valuators[0] <= 1024 && e.valuators[1] >= 0 && e.valuators[1] <= 768);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Borders, DeviceControl,
    ::testing::Values(ExtremeBorders{"FullRangeRising", INT_MIN, INT_MAX, INT_MIN, INT_MAX, 512, 384},
                      ExtremeBorders{"FullRangeFalling", INT_MAX, INT_MIN, INT_MAX, INT_MIN, 511, 383},
                      ExtremeBorders{"FullRangeExchangedByLeftRight", INT_MAX, INT_MIN, INT_MIN, INT_MAX, 512, 383},
                      ExtremeBorders{"FullRangeExchangedByTopBottom", INT_MIN, INT_MAX, INT_MAX, INT_MIN, 511, 384},
                      ExtremeBorders{"OneUnitWide", 0, 1, 0, 1, 1024, 768},
                      ExtremeBorders{"RawRangeFalling", 65535, 0, 65535, 0, 1008, 762}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvotest
