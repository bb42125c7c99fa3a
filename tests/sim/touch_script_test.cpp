// The simulator's script: far moves and far panel pixels in range, long runs that take no memory, the line bound.
#include "touch_script.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelvosim;

namespace {

// Gives one line's actions straight back; a parse failure is reported with the line and its error
// but does not end the test, so the caller's own checks still run.
std::vector<Action> parse(TouchScript &script, const std::string &line)
{
    std::vector<Action> actions;
    std::string error;
    EXPECT_TRUE(script.parse_line(line, actions, error)) << line << ": " << error;
    return actions;
}

} // namespace

// A step number times the whole raw range is far beyond 32 bits.
TEST(TouchScript, FarMovesStepEvenlyToTheirTarget)
{
    TouchScript script;
    const auto actions = parse(script, "down 0 65535; move 65535 0 40000");
    // The down at (0, 65535) and then one action for each of the 40000 steps.
    ASSERT_EQ(actions.size(), 40001u);
    // Index 0 is the down and is skipped, so zero can stand for no wrong report.
    size_t first_wrong = 0;
    for (size_t i = 1; i < actions.size() && first_wrong == 0; ++i) {
        // Worked out in 64 bits, since 65535 * 40000 = 2621400000 passes the int maximum; halfway,
        // at i = 20000, both axes meet at 32767 and 65535 - 32767 = 32768.
        const long long along = 65535LL * static_cast<long long>(i) / 40000;
        if (actions[i].report.x != along || actions[i].report.y != 65535 - along)
            first_wrong = i;
    }
    EXPECT_EQ(first_wrong, 0u) << "report " << first_wrong << " at " << actions[first_wrong].report.x << ", "
                               << actions[first_wrong].report.y;
    EXPECT_EQ(actions.back().report.x, 65535);
    EXPECT_EQ(actions.back().report.y, 0);
}

// Far off a one-pixel screen the panel's scale leaves the range of int; the report holds the raw range's edge.
TEST(TouchScript, FarPanelPixelsClampToTheRawRange)
{
    struct Case {
        const char *line;
        int x, y;
    };
    // A far pixel on a one-pixel screen scales well outside 0..65535; swapping the order of a
    // panel's bounds moves the expected report from one edge of the raw range to the other.
    const Case cases[] = {
        {"panel 1 1 0 65535 0 65535; down 65535 65535", 65535, 65535},
        {"panel 1 1 65535 0 65535 0; down 65535 65535", 0, 0},
        {"panel 1 1 0 65535 65535 0 x-along-height; down 65535 65535", 65535, 0},
    };
    for (const Case &c : cases) {
        TouchScript script;
        const auto actions = parse(script, c.line);
        // Only the down yields an action; the panel line sets the mapping.
        ASSERT_EQ(actions.size(), 1u) << c.line;
        EXPECT_EQ(actions[0].report.x, c.x) << c.line;
        EXPECT_EQ(actions[0].report.y, c.y) << c.line;
    }
}

// Millions of reports wait as one queued command and come out one at a time.
TEST(TouchScript, LongRunsQueueAsOneCommand)
{
    TouchScript script(5);
    std::string line = "jitter 2; down 100 100";
    // Ten million holds in total, yet the queue must stay under 8192 bytes, so a run is kept whole
    // rather than as one action per report.
    for (int i = 0; i < 10; ++i)
        line += "; hold 1000000";
    std::string error;
    // The line goes into the queue that next_action drains, one action per call.
    ASSERT_TRUE(script.add_line(line + "; echo end", error)) << error;
    EXPECT_LT(script.queued_bytes(), 8192u);

    const auto down = script.next_action();
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->report.kind, Kind::Down);
    for (int i = 0; i < 1000; ++i) {
        const auto a = script.next_action();
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ(a->op, Action::Op::Report);
        EXPECT_EQ(a->report.kind, Kind::Move);
        // Jitter 2 keeps every move within 2 of (100, 100) on both axes.
        EXPECT_LE(std::abs(a->report.x - 100), 2);
        EXPECT_LE(std::abs(a->report.y - 100), 2);
    }
    EXPECT_LT(script.queued_bytes(), 8192u);
}

TEST(TouchScript, TakenRunsLeaveTheQueueEmpty)
{
    TouchScript script;
    std::string error;
    ASSERT_TRUE(script.add_line("down 1 1; hold 100000; move 5 5 3; rest; up; echo end", error)) << error;
    size_t reports = 0;
    std::optional<Action> last;
    while (auto a = script.next_action()) {
        reports += a->op == Action::Op::Report || a->op == Action::Op::Rest;
        last = a;
    }
    // 1 down + 100000 holds + 3 move steps + 1 rest + 1 up = 100006 reports; Rest counts beside
    // Report.
    EXPECT_EQ(reports, 1u + 100000u + 3u + 1u + 1u);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->text, "end");
    // With the last echo taken, nothing of the hold run may stay queued.
    EXPECT_FALSE(script.has_actions());
    EXPECT_EQ(script.queued_bytes(), 0u);
}

TEST(TouchScript, LinesAreBounded)
{
    TouchScript script;
    std::string error;
    // A blank line at the length limit is accepted and adds no action; one more character is
    // refused with a message naming the limit.
    EXPECT_TRUE(script.add_line(std::string(TouchScript::kMaxLineLength, ' '), error)) << error;
    EXPECT_FALSE(script.add_line(std::string(TouchScript::kMaxLineLength + 1, ' '), error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
    EXPECT_FALSE(script.has_actions());
}
