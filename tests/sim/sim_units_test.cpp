// The simulator's pure steps: the controller's wire format, and its script: reports, jitter, far moves and far panel
// pixels in range, long runs that take no memory, the line bound.
#include "controller_packets.h"
#include "touch_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

using namespace zelvosim;

namespace {

// Parses one line into a fresh vector; a failure is recorded with EXPECT rather than ASSERT, so
// the calling test goes on with whatever actions came back, and the message names the line and the
// parser's error.
std::vector<Action> parse(TouchScript &script, const std::string &line)
{
    std::vector<Action> actions;
    std::string error;
    EXPECT_TRUE(script.parse_line(line, actions, error)) << line << ": " << error;
    return actions;
}

} // namespace

// ---- Controller wire format -------------------------------------------------------------------

TEST(ControllerPackets, EncodeAsTheControllerSends)
{
    // Each packet is compared whole against a literal byte sequence, so any change to field order,
    // byte order or the check byte shows up here.
    const auto down = controller_packet(Kind::Down, 1000, 500);
    EXPECT_EQ(std::vector<uint8_t>(down.begin(), down.end()),
              (std::vector<uint8_t>{0x55, 0x54, 0x81, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB4}));
    const auto up = controller_packet(Kind::Up, 0xFFFF, 0xFFFF, 0xFF);
    EXPECT_EQ(up[9], uint8_t(0x84 + 0x53 + 0xFF * 5)); // the check byte wraps modulo 256
    const auto touched = binary_packet(true, 1000, 500);
    EXPECT_EQ(std::vector<uint8_t>(touched.begin(), touched.end()), (std::vector<uint8_t>{0xC0, 0x68, 0x07, 0x74, 0x03}));
    // Only the lead byte of a lifted touch is checked, against the touched packet's 0xC0 above.
    EXPECT_EQ(binary_packet(false, 1000, 500)[0], 0x80);
    // The coordinates lie on both sides of the raw range, 70000 above 65535 and -3 below zero, and
    // format 1 must still give this fixed five-byte report.
    EXPECT_EQ(encode_report({Kind::Move, 70000, -3}, 1), (std::vector<uint8_t>{0xC0, 0x7F, 0x7F, 0x00, 0x00}));
}

TEST(ControllerPackets, FormatCommandsAreRecognisedInAnyByteStream)
{
    struct Case {
        std::string bytes;
        std::vector<int> formats;
    };
    // Each case lists the formats the reader must report, in order, for the whole stream: bytes
    // before a lead byte are ignored, two commands in one stream both count, unknown texts count
    // for nothing, a second lead byte restarts matching, and a lead byte followed by other text
    // spoils even a command text that comes later.
    const Case cases[] = {
        {format_command(0), {0}},
        {format_command(1), {1}},
        {"\x55\x01ZV1\r\x01ZV0\r", {1, 0}},
        {"\x01ZV2\r\x01" "ABC\r", {}},     // other texts are no format command
        {"\x01ZV\x01ZV1\r", {1}},          // a new lead byte starts again
        {"ZV1\r", {}},                     // no lead byte
        {"\x01" + std::string(40, 'x') + "ZV1\r", {}},
    };
    for (const Case &c : cases) {
        // A fresh reader per case, so a partial match left by one case cannot carry into the next.
        FormatCommandReader reader;
        std::vector<int> seen;
        for (char b : c.bytes)
            if (auto f = reader.feed(static_cast<uint8_t>(b)))
                seen.push_back(*f);
        EXPECT_EQ(seen, c.formats);
    }
}

TEST(TouchScript, ExpandsTouchesIntoReports)
{
    TouchScript script;
    std::vector<Action> actions;
    std::string error;
    // Commands on one line are split at ';', and the text after '#' adds no action.
    ASSERT_TRUE(script.parse_line("down 100 200; move 300 600 2 # comment", actions, error)) << error;
    ASSERT_TRUE(script.parse_line("hold 2; up; sleep 5; echo all  done", actions, error)) << error;
    std::vector<std::tuple<Kind, int, int>> reports;
    for (const Action &a : actions)
        if (a.op == Action::Op::Report)
            reports.emplace_back(a.report.kind, a.report.x, a.report.y);
    // Traced: down sets (100, 200); move 300 600 2 splits the distance into two steps, (200, 400)
    // then (300, 600); hold 2 repeats that position twice; up lifts at the last position, (300,
    // 600).
    const std::vector<std::tuple<Kind, int, int>> expected{
        {Kind::Down, 100, 200}, {Kind::Move, 200, 400}, {Kind::Move, 300, 600},
        {Kind::Move, 300, 600}, {Kind::Move, 300, 600}, {Kind::Up, 300, 600}};
    EXPECT_EQ(reports, expected);
    // Six reports come first, so the sleep lands at index 6 and the echo at 7; the echo's doubled
    // space comes out as one.
    EXPECT_EQ(actions[6].op, Action::Op::Sleep);
    EXPECT_EQ(actions[7].text, "all done");

    // A bad line adds nothing and leaves the finger where it was.
    for (const char *bad : {"down 1", "move 5 5 0", "hold x", "raw 5G", "fly", "down 1 2; up 3"}) {
        EXPECT_FALSE(script.parse_line(bad, actions, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // Still six reports, a sleep and an echo: no bad line appended anything.
    EXPECT_EQ(actions.size(), 8u);
    ASSERT_TRUE(script.parse_line("up", actions, error));
    // The up lands at x 300, so the refused "down 1 2" did not move the finger.
    EXPECT_EQ(actions.back().report.x, 300);
}

TEST(TouchScript, JitterStaysWithinItsAmplitude)
{
    TouchScript script(7);
    std::vector<Action> actions;
    std::string error;
    ASSERT_TRUE(script.parse_line("jitter 3; down 10 1; hold 200", actions, error)) << error;
    bool wandered = false;
    for (const Action &a : actions) {
        // Every action, the down included, may stray up to 3 from x 10; y starts at 1, so 1 - 3 =
        // -2 must come out clamped to 0, and 1 + 3 gives the upper bound of 4.
        EXPECT_LE(std::abs(a.report.x - 10), 3);
        EXPECT_GE(a.report.y, 0); // clamped at the edge of the raw range
        EXPECT_LE(a.report.y, 4);
        wandered = wandered || a.report.x != 10;
    }
    // Without at least one report away from x 10, the bounds above would also pass with no jitter
    // at all.
    EXPECT_TRUE(wandered);
}

// ---- Long and far scripts ------------------------------------------------------------------------

// A step number times the whole raw range is far beyond 32 bits.
TEST(TouchScript, FarMovesStepEvenlyToTheirTarget)
{
    TouchScript script;
    const auto actions = parse(script, "down 0 65535; move 65535 0 40000");
    // One down plus one action for each of the 40000 steps.
    ASSERT_EQ(actions.size(), 40001u);
    // Zero means nothing wrong, since index 0 is the down and is never checked.
    size_t first_wrong = 0;
    for (size_t i = 1; i < actions.size() && first_wrong == 0; ++i) {
        // The expected position, computed in 64 bits: at i = 1 it is 65535 / 40000 = 1 after
        // truncation, at i = 20000 it is 32767, and at the last step the product 65535 * 40000 =
        // 2621400000 is above the int maximum of 2147483647.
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
    // The first two cases differ only in the order of the panel's bounds, and that order decides
    // whether the pixel lands on 65535 or on 0; the third expects one axis on each edge.
    const Case cases[] = {
        {"panel 1 1 0 65535 0 65535; down 65535 65535", 65535, 65535},
        {"panel 1 1 65535 0 65535 0; down 65535 65535", 0, 0},
        {"panel 1 1 0 65535 65535 0 x-along-height; down 65535 65535", 65535, 0},
    };
    for (const Case &c : cases) {
        TouchScript script;
        const auto actions = parse(script, c.line);
        // The panel command adds no action of its own; only the down does.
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
    // Ten holds of a million reports each: ten million moves after the down, far more than 8192
    // bytes could hold if each were stored.
    for (int i = 0; i < 10; ++i)
        line += "; hold 1000000";
    std::string error;
    // add_line queues the line for next_action to hand out, where parse_line returns its actions
    // at once.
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
        // Each move stays within the jitter of 2 around (100, 100).
        EXPECT_LE(std::abs(a->report.x - 100), 2);
        EXPECT_LE(std::abs(a->report.y - 100), 2);
    }
    // Taking 1001 actions must not expand the rest of the run either.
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
    // Counted: 1 down, 100000 holds, 3 move steps, 1 rest and 1 up make 100006; rest is its own
    // op, so it is counted beside Report.
    EXPECT_EQ(reports, 1u + 100000u + 3u + 1u + 1u);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->text, "end");
    // Once every action is taken, no run may be left half-used in the queue.
    EXPECT_FALSE(script.has_actions());
    EXPECT_EQ(script.queued_bytes(), 0u);
}

TEST(TouchScript, LinesAreBounded)
{
    TouchScript script;
    std::string error;
    // A line of exactly kMaxLineLength characters is accepted; being blanks, it queues nothing,
    // which is why has_actions stays false below.
    EXPECT_TRUE(script.add_line(std::string(TouchScript::kMaxLineLength, ' '), error)) << error;
    // One character more is refused, with an error that names the limit.
    EXPECT_FALSE(script.add_line(std::string(TouchScript::kMaxLineLength + 1, ' '), error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
    EXPECT_FALSE(script.has_actions());
}
