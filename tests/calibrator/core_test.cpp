// The calibrator's toolkit-free core: the touch acceptor, the border extrapolation and the result file.
#include "borders.h"
#include "packets.h"
#include "test_files.h"
#include "touch_reader.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace caltest;
using namespace testing_support;
using zelvocal::RawPoint;
using zelvocal::TouchAcceptor;

namespace {

struct AcceptCase {
    const char* name;
    Bytes bytes;
    std::optional<RawPoint> reading;  // none: the acceptor still waits after the last byte
    size_t completing_byte = 0;       // 1-based index of the byte that completed the reading (0: the last one)
};

const Bytes MOVE_1000_500 = {0x55, 0x54, 0x82, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB5};

std::vector<AcceptCase> accept_cases()
{
    const Bytes down = packet(DOWN, 1000, 500);
    const Bytes move = packet(MOVE, 1000, 500);
    Bytes alternating = down;
    for (int i = 0; i < 30; ++i) alternating += i % 2 ? packet(MOVE, 992, 508) : packet(MOVE, 1008, 492);
    return {
        {"DownAnd29Reports", down + repeat(move, 29), std::nullopt},
        {"DownAnd30Reports", down + repeat(move, 30), RawPoint{1000, 500}},
        {"ReadingIsThe30thReport", down + repeat(move, 29) + packet(MOVE, 1001, 499), RawPoint{1001, 499}},
        {"ThirtyWithoutDownWait", repeat(move, 30), std::nullopt},
        {"ThirtyOneWithoutDown", repeat(move, 30) + packet(MOVE, 1003, 502), RawPoint{1003, 502}},
        {"WindowEdgesOf8Count", alternating, RawPoint{992, 508}},
        {"NineAwayBecomesReference", down + repeat(move, 29) + packet(MOVE, 1009, 500) + repeat(packet(MOVE, 1009, 500), 30),
         RawPoint{1009, 500}},
        {"BackFromNineAwayIsReferenceAgain", down + repeat(move, 29) + packet(MOVE, 1009, 500) + repeat(move, 30),
         std::nullopt},
        {"NearOriginCountsFromFirst", repeat(packet(MOVE, 5, 3), 30), RawPoint{5, 3}},
        {"LiteralReportBytes", down + repeat(MOVE_1000_500, 30), RawPoint{1000, 500}},
        {"ZeroByte7SummedIn", down + repeat(packet(MOVE, 1000, 500, 0, 7), 30), RawPoint{1000, 500}},
        {"ZeroByte7WithOldCheckDropped", down + repeat(packet(MOVE, 1000, 500, 0, 7, 0xB5), 30), std::nullopt},
        {"BadCheckNeitherCountsNorRestarts",
         down + repeat(move, 15) + packet(MOVE, 3000, 3000, 0, 0, 0x00) + repeat(move, 15), RawPoint{1000, 500}},
        {"DownWithAnyCheckSetsReference", packet(DOWN, 3000, 200, 0, 0, 0x12) + repeat(packet(MOVE, 3004, 196), 30),
         RawPoint{3004, 196}},
        {"UpChangesNothing", down + repeat(move, 10) + packet(UP, 50, 50, 0, 0, 0x00) + repeat(move, 20),
         RawPoint{1000, 500}},
        {"NewDownRestartsCount", down + repeat(move, 29) + down + repeat(move, 29), std::nullopt},
        {"DoubledStartLosesPacket", down + Bytes{0x55} + repeat(move, 30), std::nullopt},
        {"PacketAfterLostOneFound", down + Bytes{0x55} + repeat(move, 31), RawPoint{1000, 500}},
        {"DataBytes0A00", packet(DOWN, 0x0A0A, 0x000A) + repeat(packet(MOVE, 0x0A0A, 0x000A, 0x0A), 30),
         RawPoint{0x0A0A, 0x000A}},
        {"BytesAfterReadingLeft", down + repeat(move, 30) + repeat(move, 3), RawPoint{1000, 500}, 310},
        {"GarbageBetweenPackets", Bytes{0x00, 0x54, 0x55, 0x00, 0x55, 0x54, 0x99} + down + repeat(Bytes{0xFF} + move, 30),
         RawPoint{1000, 500}},
    };
}

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

class AcceptorTable : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptorTable, TakesTheReadingAtTheRightByte)
{
    const AcceptCase& c = GetParam();
    TouchAcceptor byte_by_byte;
    size_t completed_at = 0;
    for (size_t i = 0; i < c.bytes.size() && completed_at == 0; ++i)
        if (byte_by_byte.feed(c.bytes[i])) completed_at = i + 1;

    if (!c.reading) {
        EXPECT_EQ(completed_at, 0u) << "took a reading at byte " << completed_at;
        return;
    }
    ASSERT_NE(completed_at, 0u) << "still waiting";
    EXPECT_EQ(completed_at, c.completing_byte ? c.completing_byte : c.bytes.size());
    EXPECT_EQ(byte_by_byte.reading().x, c.reading->x);
    EXPECT_EQ(byte_by_byte.reading().y, c.reading->y);

    // The same bytes fed as one chunk stop at the same byte.
    TouchAcceptor chunked;
    EXPECT_EQ(chunked.feed(c.bytes.data(), c.bytes.size()), completed_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptorTable, testing::ValuesIn(accept_cases()),
                         [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

TEST(Acceptor, StartBytesInsideAPacketAreData)
{
    // 0x55 and 0x54 as coordinate bytes do not restart the packet.
    TouchAcceptor acceptor;
    const Bytes bytes = packet(DOWN, 0x5455, 0x5455) + repeat(packet(MOVE, 0x5455, 0x5455, 0x55, 0x55), 30);
    EXPECT_EQ(acceptor.feed(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(acceptor.reading().x, 0x5455);
}

// ---- Border extrapolation ----

struct BorderCase {
    int a, b, corner_a, corner_b;
};

TEST(Borders, ExtrapolatesWithHalfDistanceTruncatedTowardZero)
{
    const BorderCase cases[] = {
        {530, 1475, 58, 1947},   {1490, 515, 1977, 28},  {1000, 1003, 999, 1004}, {1003, 1000, 1004, 999},
        {1000, 1001, 1000, 1001}, {1001, 1000, 1001, 1000}, {700, 700, 700, 700},    {0, 65535, -32767, 98302},
        {65535, 0, 98302, -32767},
    };
    for (const BorderCase& c : cases) {
        int a = c.a, b = c.b;
        zelvocal::extrapolate_to_corners(a, b);
        EXPECT_EQ(a, c.corner_a) << c.a << " " << c.b;
        EXPECT_EQ(b, c.corner_b) << c.a << " " << c.b;
    }
}

// ---- Result file ----

class ResultFile : public testing::Test {
protected:
    TempDir temp;
    const std::string dir = temp.path();
    const std::string path = dir + "/result";
};

const char* const WORKED_EXAMPLE_FILE =
    "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X.\n"
    "    Option  \"BorderLeft\"    \"58\"\n"
    "    Option  \"BorderRight\"   \"1947\"\n"
    "    Option  \"BorderTop\"    \"1977\"\n"
    "    Option  \"BorderBottom\"  \"28\"\n";

TEST_F(ResultFile, WritesFiveLinesByteForByteAndReplacesOldContent)
{
    ASSERT_TRUE(zelvocal::write_result_file(path.c_str(), std::string(5000, 'x')));
    ASSERT_TRUE(zelvocal::write_result_file(path.c_str(), zelvocal::result_file_text(58, 1947, 1977, 28)));
    EXPECT_EQ(read_file(path), WORKED_EXAMPLE_FILE);
}

TEST_F(ResultFile, NegativeBordersKeepTheirSign)
{
    EXPECT_EQ(zelvocal::result_file_text(-32767, 98302, 0, -1),
              "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X.\n"
              "    Option  \"BorderLeft\"    \"-32767\"\n"
              "    Option  \"BorderRight\"   \"98302\"\n"
              "    Option  \"BorderTop\"    \"0\"\n"
              "    Option  \"BorderBottom\"  \"-1\"\n");
}

TEST_F(ResultFile, SymbolicLinkIsNeitherFollowedNorReplaced)
{
    const std::string target = dir + "/target";
    std::ofstream(target) << "precious";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_FALSE(zelvocal::write_result_file(path.c_str(), WORKED_EXAMPLE_FILE));
    EXPECT_EQ(read_file(target), "precious");
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// Something other than a regular file at the result path, with the descriptors that keep it alive.
struct Planted {
    std::string path;
    std::vector<int> held;  // closed at the end of the test
};

struct PlantedCase {
    const char* name;
    std::function<Planted(const std::string& dir)> plant;
    std::function<void(const Planted&)> expect_untouched;
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

bool is_fifo(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

bool has_input(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN);
}

std::vector<PlantedCase> planted_cases()
{
    return {
        // Opening a FIFO for writing waits for a reader unless the open must not wait.
        {"FifoWithoutReader",
         [](const std::string& dir) {
             const std::string path = dir + "/result";
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return Planted{path, {}};
         },
         [](const Planted& p) { EXPECT_TRUE(is_fifo(p.path)); }},
        {"FifoWithReader",
         [](const std::string& dir) {
             const std::string path = dir + "/result";
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             return Planted{path, {open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)}};
         },
         [](const Planted& p) {
             EXPECT_TRUE(is_fifo(p.path));
             EXPECT_FALSE(has_input(p.held[0])) << "bytes were written into the FIFO";
         }},
        // A character device node: the terminal side of a pseudo-terminal, both sides held open so that whatever
        // is written there waits on the controller side.
        {"TerminalDevice",
         [](const std::string&) {
             const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             EXPECT_TRUE(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0);
             const std::string path = ptsname(controller);
             return Planted{path, {controller, open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)}};
         },
         [](const Planted& p) { EXPECT_FALSE(has_input(p.held[0])) << "bytes were written to the terminal"; }},
        {"Directory",
         [](const std::string& dir) {
             const std::string path = dir + "/result";
             EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
             std::ofstream(path + "/inside") << "kept";
             return Planted{path, {}};
         },
         [](const Planted& p) { EXPECT_EQ(read_file(p.path + "/inside"), "kept"); }},
    };
}

class ResultFileKinds : public testing::TestWithParam<PlantedCase> {};

TEST_P(ResultFileKinds, AnythingButARegularFileIsLeftUntouchedAtOnce)
{
    const PlantedCase& c = GetParam();
    TempDir temp;
    const Planted planted = c.plant(temp.path());
    for (int fd : planted.held) ASSERT_GE(fd, 0);
    EXPECT_FALSE(zelvocal::write_result_file(planted.path.c_str(), WORKED_EXAMPLE_FILE));
    c.expect_untouched(planted);
    for (int fd : planted.held) close(fd);
}

INSTANTIATE_TEST_SUITE_P(ResultFile, ResultFileKinds, testing::ValuesIn(planted_cases()),
                         [](const testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

TEST_F(ResultFile, UnwritablePathIsSkipped)
{
    EXPECT_FALSE(zelvocal::write_result_file((dir + "/missing/result").c_str(), WORKED_EXAMPLE_FILE));
    if (geteuid() != 0) {  // root writes through permission bits
        std::ofstream(path) << "kept";
        chmod(path.c_str(), 0444);
        EXPECT_FALSE(zelvocal::write_result_file(path.c_str(), WORKED_EXAMPLE_FILE));
        EXPECT_EQ(read_file(path), "kept");
    }
}

}  // namespace
