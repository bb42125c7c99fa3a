// The loaded driver's read path: packets of both data formats into pointer motion and buttons.
#include "module_fixture.h"

#include <gmock/gmock.h>

namespace zelvotest {
namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<Event>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Test cases print as their names (their bytes include padding).
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    // The comma expression in the return type makes this overload exist only for types with a
    // `name` member, so every other type keeps Googletest's default printer.
    return os << c.name;
}

// These are kind bytes of data format 0 packets. In the default mode a DOWN posts motion and a
// button-1 press, an UP posts the release, and a MOVE posts motion only. A kind byte of 0x83 gets
// the whole packet dropped.
constexpr int DOWN = 0x81, MOVE = 0x82, UP = 0x84;

// The mapped points of the default borders on the 1024 x 768 screen.
const int AX = 512, AY = 192; // raw (1000, 500)
// The expected values fit raw 0 to 2000 spread over the screen and truncated. For example, 1200 *
// 1024 / 2000 = 614.4 gives 614, and 600 * 768 / 2000 = 230.4 gives 230.
const int BX = 614, BY = 230; // raw (1200, 600)

// Zero bytes open no packet in these tests, so they only use up the per-call byte count ahead of
// the packet after them.
Bytes noise(int count) { return Bytes(static_cast<size_t>(count), 0x00); }

// The packet is taken by value, so shared constants such as kA stay intact for the other cases.
Bytes with_byte(Bytes packet, size_t offset, uint8_t value) {
    packet[offset] = value;
    return packet;
}

// ---- Data format 0: framing, resynchronisation and the byte limit ------------------------------

struct FramingCase {
    const char *name;
    std::vector<Bytes> calls; // one ReadInput call each
    Events expected;          // pointer events of all calls together
    // 0 runs with the default options, and any other value is passed as the ZELVODATA option.
    int data_format = 0;
};

// Raw (1000, 500) and (1200, 600) map to (AX, AY) and (BX, BY) on the screen.
const Bytes kA = controller(MOVE, 1000, 500);
const Bytes kB = controller(MOVE, 1200, 600);
const Bytes kCheck55 = controller(MOVE, 128, 0); // its correct check byte is 0x55

// A packet must end within 101 bytes of the last completed packet. With 91 noise bytes the 10-byte
// packet ends at byte 101 and passes, while 92 pushes it to 102 and it is lost. SyncByteAsData
// shows that sync-valued bytes inside the data do not restart framing: 0x5555 clamps to 1024, and
// 0x0155 = 341 gives 341 * 768 / 2000 = 130.9, so 130.
const FramingCase kFramingCases[] = {
    {"WholePacket", {kA}, {motion(AX, AY)}},
    {"SplitFourAndSix", {Bytes(kA.begin(), kA.begin() + 4), Bytes(kA.begin() + 4, kA.end())}, {motion(AX, AY)}},
    {"SplitByteByByte", {{0x55}, {0x54}, {0x82}, {0xE8}, {0x03}, {0xF4}, {0x01}, {0x00}, {0x00}, {kA[9]}},
     {motion(AX, AY)}},
    {"DoubledFirstSync", {join({{0x55}, kA})}, {motion(AX, AY)}},
    {"RepeatedSyncPair", {join({{0x55, 0x54}, kA})}, {motion(AX, AY)}},
    {"SyncByteAsData", {controller(MOVE, 0x5555, 0x0155)}, {motion(1024, 130)}},
    {"CorrectCheckByte55", {kCheck55}, {motion(65, 0)}},
    {"WrongCheckByte55StartsNextPacket", {join({with_byte(kA, 9, 0x55), Bytes(kB.begin() + 1, kB.end())})},
     {motion(BX, BY)}},
    {"WrongCheckByteDropped", {with_byte(kA, 9, static_cast<uint8_t>(kA[9] + 1))}, {}},
    {"UnknownKindDropped", {with_byte(kA, 2, 0x83)}, {}},
    {"NonZeroByteDropped", {with_byte(kA, 8, 0x01)}, {}},
    // The fifth data byte (0x37 here) counts in the check byte.
    {"FifthDataByteCounts", {{0x55, 0x54, 0x82, 0xE8, 0x03, 0xF4, 0x01, 0x37, 0x00, 0xEC}}, {motion(AX, AY)}},
    {"CheckWithoutFifthDataByteDropped", {{0x55, 0x54, 0x82, 0xE8, 0x03, 0xF4, 0x01, 0x37, 0x00, 0xB5}}, {}},
    {"BrokenPacketThenGoodOne", {join({with_byte(kA, 8, 0x01), kB})}, {motion(BX, BY)}},
    {"NinetyOneNoiseBytesThenPacket", {join({noise(91), kA})}, {motion(AX, AY)}},
    {"NinetyTwoNoiseBytesLosePacket", {join({noise(92), kA})}, {}},
    {"HundredOneNoiseBytesDropSync", {join({noise(101), kA})}, {}},
    {"CountRestartsAfterPacket", {join({kA, noise(91), kB})}, {motion(AX, AY), motion(BX, BY)}},
    {"SecondPacketLostAfter92", {join({kA, noise(92), kB})}, {motion(AX, AY)}},
    // The rest of a call cut off at its 102nd byte waits for the next call.
    {"LeftoverReadNextCall", {join({noise(101), kA, kB}), {}}, {motion(BX, BY)}},
    {"SteadyStreamInOneCall", {repeat(join({kA, kB}), 30)}, [] {
         // Thirty kA, kB pairs make 600 bytes in one call. Each completed packet restarts the byte
         // count, so all 60 motions arrive.
         Events e;
         for (int i = 0; i < 30; ++i) {
             e.push_back(motion(AX, AY));
             e.push_back(motion(BX, BY));
         }
         return e;
     }()},
};

// The same byte limit in data format 1, where a completed text packet restarts the count too.
const Bytes kTouchA = binary(true, 1000, 500);
// 0x01 opens a text packet and 0x0D closes it, as the TextPackets cases show.
const Bytes kText = {0x01, 0x41, 0x42, 0x0D};

// A binary packet is five bytes, so 96 noise bytes plus the packet make 101 and still complete.
// This is the same limit as in data format 0.
const FramingCase kBinaryFramingCases[] = {
    {"NinetySixNoiseBytesThenPacket", {join({noise(96), kTouchA})}, {motion(AX, AY), press(1, AX, AY)}, 1},
    {"NinetySevenNoiseBytesLosePacket", {join({noise(97), kTouchA})}, {}, 1},
    {"CountRestartsAfterTextPacket", {join({kText, noise(96), kTouchA})}, {motion(AX, AY), press(1, AX, AY)}, 1},
};

class Framing : public ModuleTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, CompletesExactlyTheGoodPackets) {
    const int format = GetParam().data_format;
    start(format == 0 ? Options{} : Options{{"ZELVODATA", std::to_string(format)}});
    // Each chunk is its own read call, so the split cases test the parser state kept between
    // calls.
    for (const Bytes &call : GetParam().calls)
        read(call);
    // The pointer events of all calls are compared together and in order, with the SetScreen
    // records left out.
    EXPECT_EQ(server.pointer_events(), GetParam().expected);
    if (format == 0) {
        EXPECT_THAT(server.log_lines, IsEmpty()); // the format 0 parser logs nothing
    }
}

// Each instance is named after its case's name.
INSTANTIATE_TEST_SUITE_P(DataFormat0, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(DataFormat1, Framing, ::testing::ValuesIn(kBinaryFramingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A DOWN packet completes in one call. The parser is back to idle, packet_data holds the nine
// bytes shown, and the default mode posts motion and then a button-1 press.
TEST_F(ModuleTest, PacketDataHoldsTheControllerPacketLayout) {
    start();
    read({0x55, 0x54, 0x81, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB4});
    const uint8_t expected[] = {0x01, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB4, 0xB4};
    EXPECT_EQ(Bytes(priv()->packet_data, priv()->packet_data + 9), Bytes(std::begin(expected), std::end(expected)));
    EXPECT_EQ(priv()->parse_state, zelvo::PARSE_IDLE);
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), press(1, AX, AY)));
}

TEST_F(ModuleTest, SplitPacketWaitsInTheParserBetweenCalls) {
    start();
    read(Bytes(kA.begin(), kA.begin() + 4));
    EXPECT_THAT(server.events, IsEmpty());
    // After the two sync bytes, the kind byte and the first data byte, the parser waits in
    // PARSE_DATA2. Nothing is posted until the remaining bytes arrive.
    EXPECT_EQ(priv()->parse_state, zelvo::PARSE_DATA2);
    read(Bytes(kA.begin() + 4, kA.end()));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY)));
}

// Every call first tells the buffered reader not to wait, even when no byte is there.
TEST_F(ModuleTest, ReadsNeverWait) {
    start();
    read({});
    // -1 is checked as the serial buffer's block duration even after a read that found no bytes.
    EXPECT_EQ(xserver::serial_buffer_block_duration(priv()->serial_buffer), -1);
}

TEST_F(ModuleTest, ByteLimitResetsTheParser) {
    start();
    read(join({noise(100), {0x55, 0x54}})); // the 0x54 is the 102nd byte
    // Reaching the 102nd byte discards the half-read packet, so the state goes back to idle and
    // the length back to zero.
    EXPECT_EQ(priv()->parse_state, zelvo::PARSE_IDLE);
    EXPECT_EQ(priv()->packet_len, 0);
}

// Each motion is announced to the server with the same screen and point first.
TEST_F(ModuleTest, SetScreenPrecedesEveryMotion) {
    start({{"ScreenNumber", "0"}});
    // The DOWN at raw (0, 0) still moves the pointer because the anchor is kB by then. Only the
    // motions get a set_screen call first; the press follows without one.
    read(join({kA, kB, controller(DOWN, 0, 0)}));
    EXPECT_EQ(server.events, (Events{set_screen(0, AX, AY), motion(AX, AY), set_screen(0, BX, BY), motion(BX, BY),
                                      set_screen(0, 0, 0), motion(0, 0), press(1, 0, 0)}));
}

// ---- Mapping through the running device -------------------------------------------------------

struct MappingCase {
    const char *name;
    Options borders;
    int x, y, sx, sy;
};

// Builds the four border options in left, right, top, bottom order.
Options borders(int l, int r, int t, int b) {
    return {{"BorderLeft", std::to_string(l)}, {"BorderRight", std::to_string(r)},
            {"BorderTop", std::to_string(t)},  {"BorderBottom", std::to_string(b)}};
}

// In Calibrated, (1000 - 150) * 1024 / 1700 = 512 and (1000 - 120) * 768 / 1760 = 384. In
// JustInside, 1999 gives 1023.5, truncated to 1023. In FarBorder, 2000 gives exactly 1024, and
// BeyondRight's 2500 clamps to 1024. With both pairs reversed each axis runs backwards: (1900 -
// 1000) * 1024 / 1800 = 512. With one pair reversed the expected values swap the axes. In
// LeftRightFallsExchanged, screen x is (500 - 200) * 1024 / 1600 = 192, and screen y is (1900 -
// 1500) * 768 / 1800 = 170.7, so 170.
const MappingCase kMappingCases[] = {
    {"Middle", {}, 1000, 500, 512, 192},
    {"JustInside", {}, 1999, 1999, 1023, 767},
    {"FarBorder", {}, 2000, 2000, 1024, 768},
    {"BeyondRight", {}, 2500, 1, 1024, 0},
    {"Calibrated", borders(150, 1850, 120, 1880), 1000, 1000, 512, 384},
    {"BothFallTopLeft", borders(1900, 100, 1800, 200), 1900, 1800, 0, 0},
    {"BothFallBottomRight", borders(1900, 100, 1800, 200), 100, 200, 1024, 768},
    {"BothFallMiddle", borders(1900, 100, 1800, 200), 1000, 1000, 512, 384},
    {"LeftRightFallsTopLeft", borders(1900, 100, 200, 1800), 1900, 200, 0, 0},
    {"LeftRightFallsBottomRight", borders(1900, 100, 200, 1800), 100, 1800, 1024, 768},
    {"LeftRightFallsExchanged", borders(1900, 100, 200, 1800), 1500, 500, 192, 170},
    {"TopBottomFallsTopLeft", borders(100, 1900, 1800, 200), 100, 1800, 0, 0},
    {"TopBottomFallsBottomRight", borders(100, 1900, 1800, 200), 1900, 200, 1024, 768},
    {"TopBottomFallsExchanged", borders(100, 1900, 1800, 200), 1500, 500, 832, 597},
};

class Mapping : public ModuleTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(Mapping, MovesThePointerToTheMappedPoint) {
    start(GetParam().borders);
    read(controller(MOVE, GetParam().x, GetParam().y));
    // In TopBottomFallsExchanged, the same swap gives screen x = (1800 - 500) * 1024 / 1600 = 832
    // and screen y = (1500 - 100) * 768 / 1800 = 597.3, so 597.
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(GetParam().sx, GetParam().sy)));
}

INSTANTIATE_TEST_SUITE_P(Borders, Mapping, ::testing::ValuesIn(kMappingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- MoveStep -----------------------------------------------------------------------------------

TEST_F(ModuleTest, MoveStepSuppressesSmallMovesOnly) {
    // The anchor starts at raw (1000, 500), and moves of at most 5 on both axes post nothing and
    // keep that anchor. The packet at 1006 is 6 away, and 1006 * 1024 / 2000 = 515.07 gives 515.
    // The next packet is measured from (1006, 500), and 506 * 768 / 2000 = 194.3 gives 194.
    start({{"MoveStep", "5"}});
    read(controller(MOVE, 1000, 500));
    read(controller(MOVE, 1005, 500)); // within 5 of the anchor
    read(controller(MOVE, 1000, 495));
    read(controller(MOVE, 1006, 500)); // 6 away
    read(controller(MOVE, 1006, 506)); // 6 away on Y alone
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), motion(515, AY), motion(515, 194)));
    EXPECT_EQ(priv()->last_raw_x, 1006);
    EXPECT_EQ(priv()->last_raw_y, 506);
    // A packet that moved resets the hold count.
    EXPECT_EQ(priv()->hold_count, 0);
}

TEST_F(ModuleTest, PacketAtTheAnchorIsStill) {
    start();
    read(controller(MOVE, 0, 0)); // the anchor starts at raw (0, 0)
    read(controller(MOVE, 1000, 500));
    // The repeated point is a still packet, so it posts nothing and raises hold_count to 1.
    read(controller(MOVE, 1000, 500));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY)));
    EXPECT_EQ(priv()->hold_count, 1);
}

TEST_F(ModuleTest, ReleaseCarriesTheLiftOffPointNotThePointers) {
    start({{"MoveStep", "50"}});
    read(controller(DOWN, 1000, 500));
    // The UP is 40 and 30 raw away, within MoveStep 50, so no motion is posted. The release still
    // goes to the lift-off point: 1040 * 1024 / 2000 = 532.5 gives 532, and 530 * 768 / 2000 =
    // 203.5 gives 203.
    read(controller(UP, 1040, 530));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), press(1, AX, AY), release(1, 532, 203)));
}

// ---- Mouse modes --------------------------------------------------------------------------------

struct ModeCase {
    const char *name;
    int mode;
    Events down, move, up;
};

// Modes 0 and 9 act as drag. Mode 3 posts only motion on touch and posts the whole click at the
// lift-off point. Mode 4 follows the release with two more clicks.
const ModeCase kModeCases[] = {
    {"Drag", 1, {motion(AX, AY), press(1, AX, AY)}, {motion(BX, BY)}, {release(1, BX, BY)}},
    {"ClickOnPress", 2, {motion(AX, AY), press(1, AX, AY), release(1, AX, AY)}, {motion(BX, BY)}, {}},
    {"ClickOnRelease", 3, {motion(AX, AY)}, {motion(BX, BY)}, {press(1, BX, BY), release(1, BX, BY)}},
    {"DragAndDoubleClick", 4, {motion(AX, AY), press(1, AX, AY)}, {motion(BX, BY)},
     {release(1, BX, BY), press(1, BX, BY), release(1, BX, BY), press(1, BX, BY), release(1, BX, BY)}},
    {"ZeroActsAsDrag", 0, {motion(AX, AY), press(1, AX, AY)}, {motion(BX, BY)}, {release(1, BX, BY)}},
    {"NineActsAsDrag", 9, {motion(AX, AY), press(1, AX, AY)}, {motion(BX, BY)}, {release(1, BX, BY)}},
};

class Modes : public ModuleTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Modes, PostTheModesButtonSequence) {
    start({{"MouseMode", std::to_string(GetParam().mode)}});
    read(controller(DOWN, 1000, 500));
    EXPECT_EQ(server.pointer_events(), GetParam().down);
    // The events are cleared between steps so each expectation sees only the events of its own
    // packet.
    server.events.clear();
    read(controller(MOVE, 1200, 600));
    EXPECT_EQ(server.pointer_events(), GetParam().move);
    server.events.clear();
    read(controller(UP, 1200, 600));
    EXPECT_EQ(server.pointer_events(), GetParam().up);
    // In data format 0 the lift-off puts the anchor back to raw (0, 0).
    EXPECT_EQ(priv()->last_raw_x, 0);
    EXPECT_EQ(priv()->last_raw_y, 0);
    EXPECT_EQ(priv()->hold_count, 1); // the lift-off was a still packet, and it resets no hold
}

INSTANTIATE_TEST_SUITE_P(MouseMode, Modes, ::testing::ValuesIn(kModeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Long press ---------------------------------------------------------------------------------

struct LongPressCase {
    const char *name;
    int rb_delay;
    std::vector<Bytes> packets;   // one call each
    std::vector<int> click_after; // indices of the packets that posted the long-press click
};

// Index 0 is the DOWN, and indices 1 to `still` are still packets. Then come the optional moved_to
// packet and its still_after repeats.
std::vector<Bytes> touch_and_hold(int still, const Bytes &moved_to = {}, int still_after = 0) {
    std::vector<Bytes> packets{controller(DOWN, 1000, 500)};
    for (int i = 0; i < still; ++i)
        packets.push_back(controller(MOVE, 1000, 500));
    if (!moved_to.empty()) {
        packets.push_back(moved_to);
        for (int i = 0; i < still_after; ++i)
            packets.push_back(moved_to);
    }
    return packets;
}

// With RBDelay 1 the click comes on the 80th still packet, at index 80. With 2 it comes on the
// 160th, and with 0 it never comes. With -1 it comes on the first still packet after each motion,
// which is indices 1 and 4. In MotionRestartsTheCount the move at index 80 restarts the count, so
// the click lands at 80 + 80 = 160. Each hold clicks only once, even though it runs on past the
// delay.
const LongPressCase kLongPressCases[] = {
    {"EightyStillPackets", 1, touch_and_hold(100), {80}},
    {"DelayTwo", 2, touch_and_hold(200), {160}},
    {"DelayZeroNever", 0, touch_and_hold(300), {}},
    {"NegativeAfterEveryMotion", -1, touch_and_hold(2, controller(MOVE, 1200, 600), 2), {1, 4}},
    {"MotionRestartsTheCount", 1, touch_and_hold(79, controller(MOVE, 1200, 600), 100), {160}},
};

class LongPress : public ModuleTest, public ::testing::WithParamInterface<LongPressCase> {};

TEST_P(LongPress, ClicksOncePerHoldAtTheDelay) {
    start({{"RBDelay", std::to_string(GetParam().rb_delay)}});
    std::vector<int> clicks;
    for (size_t i = 0; i < GetParam().packets.size(); ++i) {
        // The events are cleared per packet so each click is tied to the index of the packet that
        // posted it.
        server.events.clear();
        read(GetParam().packets[i]);
        Events events = server.pointer_events();
        auto press3 = std::find_if(events.begin(), events.end(),
                                   [](const Event &e) { return e.kind == Event::Button && e.button == 3 && e.down; });
        if (press3 == events.end())
            continue;
        clicks.push_back(static_cast<int>(i));
        // The click: release of button 1, press and release of button 3, at one point.
        int x = press3->valuators[0], y = press3->valuators[1];
        // This guards the neighbour reads below, which need an event on each side of the button-3
        // press.
        ASSERT_TRUE(press3 != events.begin() && press3 + 1 != events.end());
        EXPECT_EQ(*(press3 - 1), release(1, x, y));
        EXPECT_EQ(*(press3 + 1), release(3, x, y));
    }
    EXPECT_EQ(clicks, GetParam().click_after);
}

INSTANTIATE_TEST_SUITE_P(RBDelay, LongPress, ::testing::ValuesIn(kLongPressCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, LongPressInDragModeComesBetweenPressAndRelease) {
    start({{"RBDelay", "1"}});
    // The 80th of the 85 still packets posts the long-press click inside the held button-1 press.
    // The lift-off then releases button 1 a second time.
    read(join({controller(DOWN, 1000, 500), repeat(controller(MOVE, 1000, 500), 85), controller(UP, 1000, 500)}));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), press(1, AX, AY), release(1, AX, AY),
                                                     press(3, AX, AY), release(3, AX, AY), release(1, AX, AY)));
}

TEST_F(ModuleTest, LongPressInClickOnReleaseModeComesBeforeTheClick) {
    start({{"RBDelay", "1"}, {"MouseMode", "3"}});
    // In mode 3 the long press posts its button-1 release with no earlier press. The mode's own
    // click then follows at lift-off.
    read(join({controller(DOWN, 1000, 500), repeat(controller(MOVE, 1000, 500), 85), controller(UP, 1000, 500)}));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), release(1, AX, AY), press(3, AX, AY),
                                                     release(3, AX, AY), press(1, AX, AY), release(1, AX, AY)));
}

// ---- Data format 1 ------------------------------------------------------------------------------

TEST_F(ModuleTest, BinaryPacketsPressAndReleaseByTheTouchBit) {
    start({{"ZELVODATA", "1"}});
    read(binary(true, 1000, 500));
    read(binary(true, 1200, 600));
    read(binary(false, 1200, 600));
    // A second lift-off while no touch is down posts nothing.
    read(binary(false, 1200, 600));
    EXPECT_THAT(server.pointer_events(),
                ElementsAre(motion(AX, AY), press(1, AX, AY), motion(BX, BY), release(1, BX, BY)));
    EXPECT_EQ(priv()->touch_down, 0);
    EXPECT_EQ(priv()->last_raw_x, 1200); // never reset to (0, 0) in data format 1
}

TEST_F(ModuleTest, BinaryPacketSplitAcrossCallsLogsItsTrace) {
    start({{"ZELVODATA", "1"}});
    // The binary packet arrives cut after two bytes, and nothing is posted until its last byte is
    // read.
    read({0xC0, 0x68});
    EXPECT_THAT(server.events, IsEmpty());
    read({0x07, 0x74, 0x03});
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), press(1, AX, AY)));
    EXPECT_THAT(server.log_lines, ElementsAre(verb(8, "Saw BINARY start\n"), verb(8, "got a good BINARY packet\n")));
}

TEST_F(ModuleTest, BinaryLongPressStateCarriesOverLiftOff) {
    start({{"ZELVODATA", "1"}, {"RBDelay", "1"}});
    // These are 81 touching packets at one point. The first presses button 1, and the 80th still
    // one posts the long-press click.
    read(join({binary(true, 1000, 500), repeat(binary(true, 1000, 500), 80)}));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), press(1, AX, AY), release(1, AX, AY),
                                                     press(3, AX, AY), release(3, AX, AY)));
    server.events.clear();
    read(binary(false, 1000, 500));
    EXPECT_THAT(server.pointer_events(), ElementsAre(release(1, AX, AY)));
    server.events.clear();
    // The same point is no move after the lift-off, because this format keeps the anchor. No
    // second click comes within 100 still packets, so the first hold's long-press state outlasts
    // the lift-off.
    read(join({binary(true, 1000, 500), repeat(binary(true, 1000, 500), 100)}));
    EXPECT_THAT(server.pointer_events(), ElementsAre(press(1, AX, AY)));
}

struct TextCase {
    const char *name;
    Bytes bytes;
    Bytes packet_data; // the start of packet_data afterwards
    std::vector<LogLine> log;
};

// The closing 0x0D is stored as 0x00. A second 0x01 inside a text packet starts it over, so only
// 0x01 0x41 remain. A byte with bit seven set stays text. Bytes before any lead byte are skipped
// without a log line.
const TextCase kTextCases[] = {
    {"TwoCharacters", {0x01, 0x41, 0x42, 0x0D}, {0x01, 0x41, 0x42, 0x00},
     {verb(8, "Saw Zelvo_LEAD_BYTE\n"), verb(8, "got a good packet\n")}},
    {"Empty", {0x01, 0x0D}, {0x01, 0x00}, {verb(8, "Saw Zelvo_LEAD_BYTE\n"), verb(8, "got a good packet\n")}},
    {"RestartedByLeadByte", {0x01, 0x58, 0x01, 0x41, 0x0D}, {0x01, 0x41, 0x00},
     {verb(8, "Saw Zelvo_LEAD_BYTE\n"), verb(8, "got a good packet\n")}},
    {"BitSevenIsText", {0x01, 0xC0, 0x0D}, {0x01, 0xC0, 0x00},
     {verb(8, "Saw Zelvo_LEAD_BYTE\n"), verb(8, "got a good packet\n")}},
    {"NoiseBetweenPacketsIgnored", {0x02, 0x7F, 0x0D}, {}, {}},
};

class TextPackets : public ModuleTest, public ::testing::WithParamInterface<TextCase> {};

// A text packet is the controller's reply: it posts nothing and leaves the touch state alone.
TEST_P(TextPackets, AreReadButPostNothing) {
    start({{"ZELVODATA", "1"}});
    read(binary(true, 1000, 500));
    // The device state after one touch is copied so the text packet's effect can be checked field
    // by field.
    zelvo::ZelvoPrivateRec before = *priv();
    // The touch's own events and log lines are dropped, so only the text packet's records remain.
    server.clear_records();
    read(GetParam().bytes);
    EXPECT_THAT(server.events, IsEmpty());
    EXPECT_EQ(server.log_lines, GetParam().log);
    const Bytes &expected = GetParam().packet_data;
    EXPECT_EQ(Bytes(priv()->packet_data, priv()->packet_data + expected.size()), expected);
    EXPECT_EQ(priv()->parse_state, zelvo::PARSE_IDLE);
    EXPECT_EQ(priv()->packet_len, 0);
    EXPECT_EQ(priv()->touch_down, before.touch_down);
    EXPECT_EQ(priv()->last_raw_x, before.last_raw_x);
    EXPECT_EQ(priv()->last_raw_y, before.last_raw_y);
    EXPECT_EQ(priv()->hold_count, before.hold_count);
    EXPECT_EQ(priv()->rb_sent, before.rb_sent);
}

INSTANTIATE_TEST_SUITE_P(DataFormat1, TextPackets, ::testing::ValuesIn(kTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, AnyHighByteBetweenPacketsStartsABinaryPacket) {
    start({{"ZELVODATA", "1"}});
    // 0x02, 0x7F and 0x0D are skipped between packets, and then 0x81 opens a binary packet.
    read({0x02, 0x7F, 0x0D, 0x81, 0x68, 0x07, 0x74, 0x03});
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY))); // 0x81: touch bit clear, no press
}

// Any data format but 0 is read as data format 1, as the "ZV1" command it sends asks the controller.
TEST_F(ModuleTest, OtherDataFormatsReadBinaryPackets) {
    start({{"ZELVODATA", "7"}, {"MouseMode", "2"}});
    read(binary(true, 1000, 500));
    read(binary(false, 1000, 500));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(AX, AY), press(1, AX, AY), release(1, AX, AY)));
}

TEST_F(ModuleTest, TextPacketGrowsOverSeveralCalls) {
    start({{"ZELVODATA", "1"}});
    // The lead byte sits at index 0, the 'A's at 1 to 100 and the 'B's at 101 to 200, so the
    // terminator from 0x0D lands at index 201.
    read(join({{0x01}, Bytes(100, 'A')}));
    read(Bytes(100, 'B'));
    read({0x0D});
    EXPECT_EQ(server.log_lines.back(), verb(8, "got a good packet\n"));
    EXPECT_EQ(priv()->packet_data[200], 'B');
    EXPECT_EQ(priv()->packet_data[201], 0x00);
}

} // namespace
} // namespace zelvotest
