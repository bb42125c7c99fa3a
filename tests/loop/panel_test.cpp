// The simulator's panel: the raw point under a screen pixel for each mounting, and the script commands that use it.
#include "panel.h"
#include "touch_script.h"

#include <gtest/gtest.h>

using namespace zelvosim;

namespace {

struct PixelCase {
    const char *name;
    Panel panel;
    int px, py;
    RawPoint raw;
};

void PrintTo(const PixelCase &c, std::ostream *out) { *out << c.name; }

class PanelPixels : public testing::TestWithParam<PixelCase> {};

TEST_P(PanelPixels, GiveTheRawPointAtThePixelCentre)
{
    const PixelCase &c = GetParam();
    EXPECT_EQ(c.panel.raw_at(c.px, c.py), c.raw);
}

// Two raw units a pixel across the width (0 to 2048 over 1024) and four down the height (0 to 3072 over 768), so a
// pixel's centre lies on a whole raw unit; 1000 to 0 over 1000 pixels puts it on a half, which rounds away from the
// pixel's first edge on a rising axis and on a falling one alike.
INSTANTIATE_TEST_SUITE_P(
    Mountings, PanelPixels,
    testing::Values(PixelCase{"RisingTopLeft", {1024, 768, 0, 2048, 0, 3072, false}, 0, 0, {1, 2}},
                    PixelCase{"RisingBottomRight", {1024, 768, 0, 2048, 0, 3072, false}, 1023, 767, {2047, 3070}},
                    PixelCase{"Offset", {1024, 768, 100, 2148, 50, 3122, false}, 512, 384, {1125, 1588}},
                    PixelCase{"FallingTopLeft", {1024, 768, 2048, 0, 3072, 0, false}, 0, 0, {2047, 3070}},
                    PixelCase{"FallingBottomRight", {1024, 768, 2048, 0, 3072, 0, false}, 1023, 767, {1, 2}},
                    PixelCase{"HalfUnitRising", {1000, 768, 0, 1000, 0, 3072, false}, 0, 0, {1, 2}},
                    PixelCase{"HalfUnitFalling", {1000, 768, 1000, 0, 0, 3072, false}, 0, 0, {999, 2}},
                    // Raw X down the height, raw Y along the width: pixel (10, 20) is 20.5 rows and 10.5 columns in.
                    PixelCase{"XAlongHeight", {1024, 768, 0, 1536, 0, 4096, true}, 10, 20, {41, 42}},
                    PixelCase{"XAlongHeightFalling", {1024, 768, 1536, 0, 4096, 0, true}, 10, 20, {1495, 4054}},
                    // Off the screen the scale goes on; the script clamps to what a packet carries.
                    PixelCase{"OffScreen", {1024, 768, 0, 2048, 0, 3072, false}, -1, 768, {-1, 3074}}),
    [](const testing::TestParamInfo<PixelCase> &info) { return std::string(info.param.name); });

std::vector<Action> parse(TouchScript &script, const std::string &line)
{
    std::vector<Action> actions;
    std::string error;
    EXPECT_TRUE(script.parse_line(line, actions, error)) << line << ": " << error;
    return actions;
}

TEST(PanelScript, PixelsBecomeRawUntilPanelOff)
{
    TouchScript script;
    const auto actions = parse(script, "panel 1024 768 2048 0 0 3072 x-along-width; down 0 0; move 1023 767 1; "
                                       "rest; up; panel off; down 7 9");
    ASSERT_EQ(actions.size(), 5u);
    const Action::Op ops[] = {Action::Op::Report, Action::Op::Report, Action::Op::Rest, Action::Op::Report,
                              Action::Op::Report};
    const Report reports[] = {{Kind::Down, 2047, 2}, {Kind::Move, 1, 3070}, {Kind::Move, 1, 3070},
                              {Kind::Up, 1, 3070}, {Kind::Down, 7, 9}};
    for (size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i].op, ops[i]) << i;
        EXPECT_EQ(actions[i].report.kind, reports[i].kind) << i;
        EXPECT_EQ(actions[i].report.x, reports[i].x) << i;
        EXPECT_EQ(actions[i].report.y, reports[i].y) << i;
    }
}

TEST(PanelScript, BadPanelLinesAreRefusedAndChangeNothing)
{
    for (const char *line : {"panel 1024 768 0 2000 0", "panel 0 768 0 2000 0 2000", "panel 1024 768 0 70000 0 2000",
                             "panel 1024 768 0 2000 0 2000 sideways", "panel on", "rest 3"}) {
        TouchScript script;
        std::vector<Action> actions;
        std::string error;
        EXPECT_FALSE(script.parse_line(line, actions, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
        // Still in raw units afterwards.
        EXPECT_EQ(parse(script, "down 5 6").at(0).report.x, 5) << line;
    }
}

} // namespace
