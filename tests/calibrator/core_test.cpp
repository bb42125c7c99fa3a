// The calibrator's toolkit-free core: the touch acceptor, the border extrapolation and the result file.
#include "borders.h"
#include "packets.h"
#include "test_files.h"
#include "touch_reader.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace caltest;
using namespace testing_support;
using zelvocal::RawPoint;
using zelvocal::TouchAcceptor;

namespace {

// One row of the acceptor table: the bytes are fed in order, and the acceptor must complete a
// reading exactly at the byte the row names, or not at all.
struct AcceptCase {
    const char* name;
    Bytes bytes;
    std::optional<RawPoint> reading;  // none: the acceptor still waits after the last byte
    // For example, BytesAfterReadingLeft expects 310: 31 packets of 10 bytes each (the length of
    // MOVE_1000_500) end there, and the 3 reports after them must stay unfed.
    size_t completing_byte = 0;       // 1-based index of the byte that completed the reading (0: the last one)
};

// Written out by hand instead of built by packet(): LiteralReportBytes expects the acceptor to
// read these bytes as the same point that packet(MOVE, 1000, 500) gives.
const Bytes MOVE_1000_500 = {0x55, 0x54, 0x82, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB5};

// Taken together, the rows fix the acceptor's rules. A reading needs 30 counted reports within 8
// raw units of the reference on each axis. The reading is the 30th report's own point, and a
// report 9 away becomes the new reference. A down packet sets the reference whatever its check
// byte. A move with a bad check is neither counted nor a restart, and an up packet changes
// nothing.
std::vector<AcceptCase> accept_cases()
{
    const Bytes down = packet(DOWN, 1000, 500);
    const Bytes move = packet(MOVE, 1000, 500);
    Bytes alternating = down;
    // The reports alternate from i = 0 between (1008, 492) and (992, 508). Each is 8 from the
    // down's (1000, 500) on both axes, and the 30th (i = 29, odd) is (992, 508).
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

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

class AcceptorTable : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptorTable, TakesTheReadingAtTheRightByte)
{
    const AcceptCase& c = GetParam();
    TouchAcceptor byte_by_byte;
    size_t completed_at = 0;
    // Feeding stops at the first completing byte, so completed_at is 1-based and stays 0 while the
    // acceptor still waits.
    for (size_t i = 0; i < c.bytes.size() && completed_at == 0; ++i)
        if (byte_by_byte.feed(c.bytes[i])) completed_at = i + 1;

    // Rows that expect no reading end here, so the chunked check below runs only where a reading
    // completes.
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
    // Chunked feeding must answer how many bytes it took up to and including the completing one,
    // which is the same count the byte-by-byte loop found.
    EXPECT_EQ(chunked.feed(c.bytes.data(), c.bytes.size()), completed_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptorTable, testing::ValuesIn(accept_cases()),
                         [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

TEST(Acceptor, StartBytesInsideAPacketAreData)
{
    // 0x55 and 0x54 as coordinate bytes do not restart the packet.
    TouchAcceptor acceptor;
    // Both coordinates are 0x5455, so start-byte values sit at every coordinate position of every
    // packet.
    const Bytes bytes = packet(DOWN, 0x5455, 0x5455) + repeat(packet(MOVE, 0x5455, 0x5455, 0x55, 0x55), 30);
    // All bytes are taken, so the reading completes only at the last one: no start byte inside a
    // packet cut it short.
    EXPECT_EQ(acceptor.feed(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(acceptor.reading().x, 0x5455);
}

// ---- Border extrapolation ----

struct BorderCase {
    int a, b, corner_a, corner_b;
};

TEST(Borders, ExtrapolatesWithHalfDistanceTruncatedTowardZero)
{
    // Each end moves out by half the distance between the two, truncated toward zero. For example,
    // 530 and 1475 are 945 apart, half is 472, giving 58 and 1947. Falling 1490 and 515 give -975
    // / 2 = -487, so 1977 and 28. A distance of 1 halves to 0 and leaves both unchanged.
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

TEST(Borders, ReadingsWithinTheTouchWindowOnEitherAxisAreAtOneSpot)
{
    struct SpotCase {
        RawPoint first, second;
        bool one_spot;
    };
    // Readings count as one spot as soon as either axis is within 8, however far the other axis
    // is. Each row is checked in both orders.
    const SpotCase cases[] = {
        {{2964, 2852}, {2964, 2852}, true},  // the same reading twice
        {{1000, 1000}, {1008, 3000}, true},  // 8 apart on X: inside the window, however far apart on Y
        {{1000, 1000}, {992, 3000}, true},
        {{1000, 1000}, {3000, 1008}, true},  // 8 apart on Y
        {{1000, 1000}, {3000, 992}, true},
        {{1000, 1000}, {1009, 1009}, false},  // 9 apart on both axes: two spots
        {{1000, 1000}, {991, 991}, false},
        {{1000, 1000}, {991, 1009}, false},
        {{530, 1490}, {1475, 515}, false},  // a falling axis
        {{0, 65535}, {65535, 0}, false},
    };
    for (const SpotCase& c : cases) {
        EXPECT_EQ(zelvocal::readings_at_one_spot(c.first, c.second), c.one_spot)
            << "(" << c.first.x << ", " << c.first.y << ") and (" << c.second.x << ", " << c.second.y << ")";
        EXPECT_EQ(zelvocal::readings_at_one_spot(c.second, c.first), c.one_spot) << "the other order";
    }
}

// ---- Result file ----

class ResultFile : public testing::Test {
protected:
    TempDir temp;
    // Each test gets a directory of its own, so the result path starts out absent.
    const std::string dir = temp.path();
    const std::string path = dir + "/result";
};

// Byte for byte what result_file_text gives for the borders of the first Borders case, with its
// spacing as it stands.
const char* const WORKED_EXAMPLE_FILE =
    "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X.\n"
    "    Option  \"BorderLeft\"    \"58\"\n"
    "    Option  \"BorderRight\"   \"1947\"\n"
    "    Option  \"BorderTop\"    \"1977\"\n"
    "    Option  \"BorderBottom\"  \"28\"\n";

TEST_F(ResultFile, WritesFiveLinesByteForByteAndReplacesOldContent)
{
    // The 5000-byte file is far longer than the result, so the comparison at the end shows that
    // the old content was replaced and not overwritten in place with a tail left behind.
    ASSERT_TRUE(zelvocal::write_result_file(path.c_str(), std::string(5000, 'x')).written);
    const zelvocal::ResultFileWrite outcome =
        zelvocal::write_result_file(path.c_str(), zelvocal::result_file_text(58, 1947, 1977, 28));
    ASSERT_TRUE(outcome.written) << outcome.failure;
    EXPECT_EQ(outcome.failure, "");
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
    const zelvocal::ResultFileWrite outcome = zelvocal::write_result_file(path.c_str(), WORKED_EXAMPLE_FILE);
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(outcome.failure, "not a regular file");
    EXPECT_EQ(read_file(target), "precious");
    struct stat info;
    // lstat, not stat: the link itself must still be at the path.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// Something other than a regular file at the result path, with the descriptors that keep it alive.
struct Planted {
    std::string path;
    // Each descriptor here is asserted open before the write and closed only after
    // expect_untouched has looked through it.
    std::vector<int> held;  // closed at the end of the test
};

struct PlantedCase {
    const char* name;
    std::function<Planted(const std::string& dir)> plant;
    std::function<void(const Planted&)> expect_untouched;
    // This text must equal the ResultFileWrite failure exactly.
    const char* failure;  // what the program tells the user
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.name; }

bool is_fifo(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// A zero timeout: true only if bytes are already waiting, with no wait for any that are late.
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
         [](const Planted& p) { EXPECT_TRUE(is_fifo(p.path)); }, "not a regular file"},
        {"FifoWithReader",
         [](const std::string& dir) {
             const std::string path = dir + "/result";
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             // The reader is opened without waiting for a writer. With a reader present, an open
             // for writing could succeed, so this row shows that the refusal does not rest on the
             // missing reader.
             return Planted{path, {open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)}};
         },
         [](const Planted& p) {
             EXPECT_TRUE(is_fifo(p.path));
             EXPECT_FALSE(has_input(p.held[0])) << "bytes were written into the FIFO";
         },
         "not a regular file"},
        // A character device node: the terminal side of a pseudo-terminal, both sides held open so that whatever
        // is written there waits on the controller side.
        {"TerminalDevice",
         [](const std::string&) {
             const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             EXPECT_TRUE(controller >= 0 && grantpt(controller) == 0 && unlockpt(controller) == 0);
             const std::string path = ptsname(controller);
             // held[0] is the controller side: bytes written to the terminal path would be
             // readable there, which is what has_input checks.
             return Planted{path, {controller, open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)}};
         },
         [](const Planted& p) { EXPECT_FALSE(has_input(p.held[0])) << "bytes were written to the terminal"; },
         "not a regular file"},
        {"Directory",
         [](const std::string& dir) {
             const std::string path = dir + "/result";
             EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
             // A file inside the directory shows that the directory's content survives, not only
             // its name.
             std::ofstream(path + "/inside") << "kept";
             return Planted{path, {}};
         },
         [](const Planted& p) { EXPECT_EQ(read_file(p.path + "/inside"), "kept"); }, "not a regular file"},
    };
}

class ResultFileKinds : public testing::TestWithParam<PlantedCase> {};

TEST_P(ResultFileKinds, AnythingButARegularFileIsLeftUntouchedAtOnce)
{
    const PlantedCase& c = GetParam();
    TempDir temp;
    const Planted planted = c.plant(temp.path());
    for (int fd : planted.held) ASSERT_GE(fd, 0);
    const zelvocal::ResultFileWrite outcome = zelvocal::write_result_file(planted.path.c_str(), WORKED_EXAMPLE_FILE);
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(outcome.failure, c.failure);
    c.expect_untouched(planted);
    // Closed only after the checks, so a FIFO reader or terminal stays open for the whole attempt.
    for (int fd : planted.held) close(fd);
}

INSTANTIATE_TEST_SUITE_P(ResultFile, ResultFileKinds, testing::ValuesIn(planted_cases()),
                         [](const testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

TEST_F(ResultFile, UnwritablePathIsSkipped)
{
    const zelvocal::ResultFileWrite outcome =
        zelvocal::write_result_file((dir + "/missing/result").c_str(), WORKED_EXAMPLE_FILE);
    EXPECT_FALSE(outcome.written);
    // The failure is the system's error text for the missing directory.
    EXPECT_EQ(outcome.failure, "No such file or directory");
    // The read-only case runs only for other users, since root writes through permission bits and
    // would succeed.
    if (geteuid() != 0) {  // root writes through permission bits
        std::ofstream(path) << "kept";
        chmod(path.c_str(), 0444);
        EXPECT_FALSE(zelvocal::write_result_file(path.c_str(), WORKED_EXAMPLE_FILE).written);
        EXPECT_EQ(read_file(path), "kept");
    }
}

// Runs write_result_file in a child process that `set_up` has prepared (a file-size limit, another user), which the
// test's own process must not take on. Answers "written", "not written: REASON", or what went wrong in the child.
std::string write_in_child(const std::string& path, const std::function<bool()>& set_up)
{
    int answer[2];
    if (pipe(answer) != 0) return "no pipe";
    const pid_t child = fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        close(answer[0]);
        std::string reply = "the child could not be set up";
        if (set_up()) {
            const zelvocal::ResultFileWrite outcome = zelvocal::write_result_file(path.c_str(), WORKED_EXAMPLE_FILE);
            reply = outcome.written ? "written" : "not written: " + outcome.failure;
        }
        (void)!write(answer[1], reply.data(), reply.size());
        // _exit skips the atexit handlers and stdio flushing that the forked copy of the test
        // process would otherwise run a second time.
        _exit(0);
    }
    // The parent must close its write end. Otherwise the read loop below would never see end of
    // file after the child exits.
    close(answer[1]);
    std::string reply;
    char chunk[256];
    for (ssize_t n; (n = read(answer[0], chunk, sizeof chunk)) > 0;) reply.append(chunk, size_t(n));
    close(answer[0]);
    // Reaps the child so that no zombie stays behind between cases.
    waitpid(child, nullptr, 0);
    return reply;
}

bool exists(const std::string& path)
{
    struct stat info;
    // lstat, so a link left at the path also counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

TEST_F(ResultFile, FileThatCannotBeWrittenWholeIsRemoved)
{
    // A file-size limit stands in for a full file system: with SIGXFSZ ignored the write fails as on a full disk,
    // after none or part of the text has gone into the file.
    struct LimitCase {
        rlim_t bytes;
        bool earlier_result;  // a file from an earlier calibration stands at the path
    };
    // Limit 0 lets no byte in, while 100 lets part of the text in. In every row the path must end
    // up absent, including a row where the earlier result was there before the write.
    for (const LimitCase& c : {LimitCase{0, true}, LimitCase{100, false}, LimitCase{100, true}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.bytes << (c.earlier_result ? ", earlier result" : ""));
        if (c.earlier_result) std::ofstream(path) << "earlier result";
        const std::string reply = write_in_child(path, [&] {
            const rlimit limit{c.bytes, c.bytes};
            // Both the soft and hard limits are set. With SIGXFSZ ignored, the oversized write
            // fails with EFBIG ("File too large") instead of killing the child.
            return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
        });
        EXPECT_EQ(reply, "not written: File too large");
        EXPECT_FALSE(exists(path)) << "left: \"" << read_file(path) << "\"";
        // Clears the path even after a failed case, so the next row starts from only what it
        // plants itself.
        unlink(path.c_str());
    }
}

TEST_F(ResultFile, FileOfAnotherUserThatCannotBeOpenedKeepsItsContent)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to play an ordinary user beside root's file";
    // The directory must let the ordinary user reach the file but not create files in the
    // directory.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::ofstream(path) << "earlier result";
    // Readable but not writable for the ordinary user, so the program's open for writing is
    // refused.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string reply = write_in_child(path, [] {
        const uid_t nobody = 65534;
        // The supplementary groups and gid are dropped before the uid, since once the uid is
        // unprivileged the process can no longer change them.
        return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
    });
    EXPECT_EQ(reply, "not written: Permission denied");
    EXPECT_EQ(read_file(path), "earlier result");
}

}  // namespace
