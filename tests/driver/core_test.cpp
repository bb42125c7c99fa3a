// The driver's pure steps on their own: parser transitions, text packet bounds, decoding and mapping.
#include "test_server.h"
#include "zelvotouch.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

namespace zelvotest {
namespace {

using namespace zelvo;

// ---- Data format 0 transitions ------------------------------------------------------------------

struct Transition {
    // The state the parser is put in before the byte is fed; next is the state the row expects it
    // to reach afterwards.
    int state;
    uint8_t byte;
    int next;
};

// Every row of the parser's table; PARSE_CHECKSUM rows use a running sum of 0x20.
const Transition kFramedTransitions[] = {
    {PARSE_IDLE, 0x55, PARSE_GOT_U},       {PARSE_IDLE, 0x54, PARSE_IDLE},
    {PARSE_IDLE, 0x81, PARSE_IDLE},        {PARSE_GOT_U, 0x54, PARSE_GOT_T},
    {PARSE_GOT_U, 0x55, PARSE_GOT_U},      {PARSE_GOT_U, 0x81, PARSE_IDLE},
    {PARSE_GOT_T, 0x81, PARSE_DATA1},      {PARSE_GOT_T, 0x82, PARSE_DATA1},
    {PARSE_GOT_T, 0x84, PARSE_DATA1},      {PARSE_GOT_T, 0x83, PARSE_IDLE},
    {PARSE_GOT_T, 0x80, PARSE_IDLE},       {PARSE_GOT_T, 0x55, PARSE_GOT_U},
    {PARSE_DATA1, 0x55, PARSE_DATA2},      {PARSE_DATA2, 0x00, PARSE_DATA3},
    {PARSE_DATA3, 0xFF, PARSE_DATA4},      {PARSE_DATA4, 0x54, PARSE_DATA5},
    {PARSE_DATA5, 0x55, PARSE_ZERO},       {PARSE_ZERO, 0x00, PARSE_CHECKSUM},
    {PARSE_ZERO, 0x55, PARSE_GOT_U},       {PARSE_ZERO, 0x01, PARSE_IDLE},
    {PARSE_CHECKSUM, 0x20, PARSE_IDLE},    {PARSE_CHECKSUM, 0x55, PARSE_GOT_U},
    {PARSE_CHECKSUM, 0x21, PARSE_IDLE},
};

TEST(FramedParser, FollowsItsTransitionTable) {
    TestServer server;
    for (const Transition &t : kFramedTransitions) {
        ZelvoPrivateRec rec{};
        rec.parse_state = t.state;
        // The checksum state compares the check byte against this slot, so among the
        // PARSE_CHECKSUM rows only the one with byte 0x20 is expected to complete a packet.
        rec.packet_data[8] = 0x20;
        Completed done = parse_framed_byte(&rec, t.byte);
        EXPECT_EQ(rec.parse_state, t.next) << "state " << t.state << " byte " << int(t.byte);
        bool completes = t.state == PARSE_CHECKSUM && t.byte == 0x20;
        EXPECT_EQ(done, completes ? Completed::ControllerPacket : Completed::Nothing);
        // Each row starts from a zeroed record, and every single step, including the DATA ones, is
        // expected to leave packet_len at 0.
        EXPECT_EQ(rec.packet_len, 0);
    }
    // No transition in the table may write a log line.
    EXPECT_TRUE(server.log_lines.empty());
}

// 0x55 is also the lead byte that sends a mismatching checksum state to PARSE_GOT_U, so a matching
// 0x55 must still be read as the check byte and complete.
TEST(FramedParser, CorrectCheckByte55Completes) {
    ZelvoPrivateRec rec{};
    rec.parse_state = PARSE_CHECKSUM;
    rec.packet_data[8] = 0x55;
    EXPECT_EQ(parse_framed_byte(&rec, 0x55), Completed::ControllerPacket);
    EXPECT_EQ(rec.parse_state, PARSE_IDLE);
}

// ---- Data format 1 text bounds ------------------------------------------------------------------

Completed feed_binary(ZelvoPrivateRec *rec, const std::vector<uint8_t> &bytes) {
    // Only the result for the final byte is returned, so a packet that completes earlier in the
    // sequence shows up as Nothing.
    Completed last = Completed::Nothing;
    for (uint8_t b : bytes)
        last = parse_binary_byte(rec, b);
    return last;
}

// The lead 0x01 plus 254 'A's plus CR makes 256 bytes: the 'A's fill indices 1 to 254, and the
// CR's place at 255 is expected to hold 0x00.
TEST(BinaryParser, LongestTextPacketFillsTheBuffer) {
    TestServer server;
    ZelvoPrivateRec rec{};
    rec.data_format = 1;
    std::vector<uint8_t> text{0x01};
    text.insert(text.end(), 254, 'A');
    text.push_back(0x0D);
    EXPECT_EQ(feed_binary(&rec, text), Completed::TextPacket);
    EXPECT_EQ(rec.packet_data[254], 'A');
    EXPECT_EQ(rec.packet_data[255], 0x00);
    EXPECT_EQ(rec.packet_len, 0);
}

// A text packet that reaches 256 bytes without its CR ends: nothing is stored past packet_data.
TEST(BinaryParser, TextPacketWithoutRoomForItsEndIsDropped) {
    // The lead plus 255 'A's reaches 256 bytes with no room for a CR, so the parser is expected to
    // drop the packet and return to idle with both counters at zero.
    TestServer server;
    ZelvoPrivateRec rec{};
    rec.data_format = 1;
    std::vector<uint8_t> text{0x01};
    text.insert(text.end(), 255, 'A');
    EXPECT_EQ(feed_binary(&rec, text), Completed::Nothing);
    EXPECT_EQ(rec.parse_state, PARSE_IDLE);
    EXPECT_EQ(rec.packet_len, 0);
    EXPECT_EQ(rec.binary_count, 0);
    EXPECT_EQ(server.log_lines, std::vector<LogLine>{verb(8, "Saw Zelvo_LEAD_BYTE\n")}); // the end logs nothing
    server.log_lines.clear();
    // Once dropped, a CR alone does not count as a new lead, so the trailing bytes stay ignored.
    EXPECT_EQ(feed_binary(&rec, {0x0D, 'A', 'A'}), Completed::Nothing); // the late CR starts nothing
    EXPECT_TRUE(server.log_lines.empty());
}

TEST(BinaryParser, DataBytesWithBitSevenCount) {
    TestServer server;
    ZelvoPrivateRec rec{};
    // After the 0xC0 lead, 0xFF and 0x81 still count as data despite bit seven, and a fifth byte
    // of 0x0D is stored as data instead of ending a text packet.
    EXPECT_EQ(feed_binary(&rec, {0xC0, 0xFF, 0x81, 0x01, 0x0D}), Completed::BinaryPacket);
    EXPECT_EQ(rec.packet_data[1], 0xFF);
    EXPECT_EQ(rec.packet_data[4], 0x0D);
}

// Random bytes from every state keep the parser's invariants.
TEST(Parsers, KeepTheirInvariantsOnAnyInput) {
    TestServer server;
    // A fixed seed makes any failing byte sequence reproducible.
    std::mt19937 random(7);
    for (int format : {0, 1}) {
        ZelvoPrivateRec rec{};
        rec.data_format = format;
        for (int i = 0; i < 200000; ++i) {
            // A quarter of the bytes are 0x01 or 0x0D (0x01 + 1 * 0x0C), the text lead and end, so
            // the text paths run often; the rest are uniform bytes.
            uint8_t b = static_cast<uint8_t>(random() % 4 == 0 ? 0x01 + (random() % 2) * 0x0C : random());
            Completed done = format == 0 ? parse_framed_byte(&rec, b) : parse_binary_byte(&rec, b);
            // This range check assumes the parse states run in order from PARSE_IDLE to
            // PARSE_CHECKSUM.
            ASSERT_TRUE(rec.parse_state >= PARSE_IDLE && rec.parse_state <= PARSE_CHECKSUM);
            ASSERT_TRUE(rec.packet_len >= 0 && rec.packet_len < PACKET_DATA_SIZE);
            // A parser that is idle or has just finished a packet must hold no partial bytes.
            if (rec.parse_state == PARSE_IDLE || done != Completed::Nothing) {
                ASSERT_EQ(rec.packet_len, 0);
            }
        }
    }
}

// ---- Format command -----------------------------------------------------------------------------

// The command goes out as 0x01, its text and 0x0D; a text that would not fit the 10-byte buffer is refused unwritten.
TEST(FormatCommand, FitsAtMostEightCharacters) {
    // The buffer holds 0x01, up to eight characters and 0x0D, so "ABCDEFGH" fills all 10 bytes and
    // "ABCDEFGHI" would need 11.
    struct Case {
        const char *text;
        Bool sent;
        std::vector<uint8_t> written;
    };
    const Case cases[] = {
        {"ZV1", TRUE, {0x01, 'Z', 'V', '1', 0x0D}},
        {"", TRUE, {0x01, 0x0D}},
        {"ABCDEFGH", TRUE, {0x01, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x0D}},
        {"ABCDEFGHI", FALSE, {}},
    };
    for (const Case &c : cases) {
        TestServer server;
        int fd = server.open_serial({});
        ZelvoPrivateRec rec{};
        rec.serial_buffer = XisbNew(fd, 200);
        ASSERT_NE(rec.serial_buffer, nullptr);
        EXPECT_EQ(xf86ZelvoSendCommand(c.text, &rec), c.sent) << c.text;
        EXPECT_EQ(server.written, c.written) << c.text;
        // A command that is sent goes out in exactly one write attempt, and a refused one is never
        // written.
        EXPECT_EQ(server.write_attempts.size(), c.sent ? 1u : 0u) << c.text;
        EXPECT_TRUE(server.log_lines.empty()) << c.text;
        XisbFree(rec.serial_buffer);
        server.close_serial(fd);
    }
}

// ---- Decoding -----------------------------------------------------------------------------------

TEST(Decoding, CombinesBytesByTheDataFormat) {
    // Format 0 reads bytes 1 to 4 as little-endian 16-bit x and y (0xE8 + 0x03 * 256 = 1000).
    // Formats 1 and 7 OR each low byte with the next byte shifted left by 7 (0x68 | 0x07 << 7 =
    // 1000; 0xFF | 0x7F << 7 = 0x3FFF).
    struct Case {
        int data_format;
        std::vector<uint8_t> bytes;
        int x, y;
    };
    for (const Case &c : {Case{0, {0x01, 0xE8, 0x03, 0xF4, 0x01}, 1000, 500},
                          Case{0, {0x02, 0xFF, 0xFF, 0x00, 0x00}, 65535, 0},
                          Case{1, {0xC0, 0x68, 0x07, 0x74, 0x03}, 1000, 500},
                          Case{1, {0xC0, 0xFF, 0x7F, 0x80, 0x00}, 0x3FFF, 0x80}, // data bytes taken whole
                          Case{7, {0xC0, 0x68, 0x07, 0x74, 0x03}, 1000, 500}}) {
        ZelvoPrivateRec rec{};
        rec.data_format = c.data_format;
        std::copy(c.bytes.begin(), c.bytes.end(), rec.packet_data);
        int x = -1, y = -1;
        decode_point(&rec, &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

// ---- Mapping ------------------------------------------------------------------------------------

ZelvoPrivateRec screen(int l, int r, int t, int b, int w = 1024, int h = 768) {
    // The default screen is 1024 by 768, and the border arguments are stored unchecked, so
    // reversed or equal borders reach map_point as given.
    ZelvoPrivateRec rec{};
    rec.border_left = l;
    rec.border_right = r;
    rec.border_top = t;
    rec.border_bottom = b;
    rec.screen_width = w;
    rec.screen_height = h;
    return rec;
}

struct MapCase {
    int l, r, t, b, x, y, sx, sy;
};

// Borders at the ends of the 32-bit range, where 32-bit products and differences would overflow.
const MapCase kExtremeCases[] = {
    {INT_MIN, INT_MAX, INT_MIN, INT_MAX, 0, 0, 512, 384},
    {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, 1024, 0},
    {INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, 0, 768},
    {INT_MAX, INT_MIN, INT_MAX, INT_MIN, 0, 0, 511, 383},
    {INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MIN, INT_MAX, 1024, 0},
    {INT_MAX, INT_MIN, INT_MIN, INT_MAX, 0, 65535, 512, 383},       // exchanged axes
    {INT_MIN, INT_MAX, INT_MAX, INT_MIN, 65535, 0, 511, 384},       // exchanged axes
    {INT_MIN, INT_MIN + 1, 0, 2000, INT_MIN + 1, 2000, 1024, 768},  // span 1
    {-1, INT_MAX, 0, 2000, 65535, 1000, 0, 384},                    // (x - L) * W beyond 32 bits
    {0, 65535, 0, 65535, 65535, 32768, 1024, 384},
};

// With borders INT_MIN to INT_MAX the span is 2^32 - 1 and x = 0 lies 2^31 from the left, so 2^31
// * 1024 / (2^32 - 1) truncates to 512. With the borders reversed, 0 lies INT_MAX from the left
// and maps to 511.
TEST(Mapping, ExtremeBordersStayOnTheScreen) {
    for (const MapCase &c : kExtremeCases) {
        ZelvoPrivateRec rec = screen(c.l, c.r, c.t, c.b);
        int sx = -1, sy = -1;
        map_point(&rec, c.x, c.y, &sx, &sy);
        EXPECT_EQ(sx, c.sx) << c.l << " " << c.r << " " << c.t << " " << c.b << " at " << c.x << "," << c.y;
        EXPECT_EQ(sy, c.sy) << c.l << " " << c.r << " " << c.t << " " << c.b << " at " << c.x << "," << c.y;
    }
}

// The mapping as 32-bit arithmetic gives it; false where that arithmetic would overflow.
bool scale32(int v, int from, int to, int size, int *out) {
    int offset, span, product;
    if (to >= from) {
        // Values outside the borders clamp to 0 or size, with no arithmetic that could overflow.
        if (v > to || v < from) {
            *out = v > to ? size : 0;
            return true;
        }
        if (__builtin_sub_overflow(v, from, &offset) || __builtin_sub_overflow(to, from, &span))
            return false;
    } else {
        if (v < to || v > from) {
            *out = v < to ? size : 0;
            return true;
        }
        // On reversed borders the offset is counted down from `from`, so the axis is flipped while
        // both offset and span stay non-negative.
        if (__builtin_sub_overflow(from, v, &offset) || __builtin_sub_overflow(from, to, &span))
            return false;
    }
    // Product and division are truncating integer steps; with borders 0 to 2000, v = 1000 and size
    // 768, the result is 1000 * 768 / 2000 = 384.
    if (__builtin_mul_overflow(offset, size, &product))
        return false;
    *out = product / span;
    return true;
}

TEST(Mapping, MatchesThirtyTwoBitArithmeticWhereItDoesNotOverflow) {
    std::mt19937 random(11);
    auto any = [&random](int limit) {
        std::uniform_int_distribution<int> pick(-limit, limit);
        return pick(random);
    };
    int compared = 0;
    for (int i = 0; i < 300000; ++i) {
        // The limits cycle through the full int range, 70000 and 3000, so some draws overflow
        // 32-bit arithmetic and most small ones do not.
        int limit = i % 3 == 0 ? INT_MAX : (i % 3 == 1 ? 70000 : 3000);
        int l = any(limit), r = any(limit), t = any(limit), b = any(limit);
        // Equal borders give no span to divide by, so those draws are skipped.
        if (l == r || t == b)
            continue;
        std::uniform_int_distribution<int> size(1, 32767);
        int w = size(random), h = size(random);
        int x = any(limit), y = any(limit);
        ZelvoPrivateRec rec = screen(l, r, t, b, w, h);
        int sx, sy;
        map_point(&rec, x, y, &sx, &sy);
        // Whether or not 32-bit arithmetic would overflow, the mapped point must land on the
        // screen, edges included.
        ASSERT_TRUE(sx >= 0 && sx <= w && sy >= 0 && sy <= h);
        // When exactly one axis is reversed, screen x is taken from the device y over top and
        // bottom and screen y from the device x over left and right, as in the exchanged rows of
        // the extreme table.
        bool exchanged = (r < l) != (b < t);
        int ex, ey;
        bool fits = exchanged ? scale32(y, t, b, w, &ex) && scale32(x, l, r, h, &ey)
                              : scale32(x, l, r, w, &ex) && scale32(y, t, b, h, &ey);
        // Only points where every 32-bit step fits are compared with map_point.
        if (!fits)
            continue;
        ++compared;
        ASSERT_EQ(sx, ex) << l << " " << r << " " << t << " " << b << " " << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(sy, ey) << l << " " << r << " " << t << " " << b << " " << w << "x" << h << " at " << x << "," << y;
    }
    // This guards against the skips leaving too few points for the comparison to mean anything.
    EXPECT_GT(compared, 100000);
}

} // namespace
} // namespace zelvotest
