// The real controller simulator: its pace and CPU use, the end of a script beside the real host, memory on long
// scripts, the arguments and scripts it refuses, full terminals, hangups and closed standard descriptors.
#include "child_process.h"
#include "pty_device.h"
#include "controller_packets.h"
#include "test_files.h"
#include "touch_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The most resident memory the process has had, in KiB; -1 when it cannot be read.
long peak_memory_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A reader on one of the simulator's terminals. Readers here often come after the end of the script or a hangup,
// when the simulator may already have closed the terminal and its number gone to another: the open never reaches
// that one, and throws instead.
int open_terminal(const ChildProcess &sim, const std::string &path, bool exclusive = false)
{
    const int fd = open_terminal_held_by(sim.pid(), path, O_RDONLY | O_NONBLOCK);
    if (exclusive)
        ioctl(fd, TIOCEXCL);
    return fd;
}

} // namespace

// Waiting for a byte's time slot sleeps: the line itself always takes bytes, so waiting on it would spin.
TEST(Simulator, PacedPlaySleepsBetweenBytes)
{
    const auto start = Clock::now();
    ChildProcess sim({ZELVO_SIM, "down 1 1", "hold 300", "echo sent", "sleep 600000"});
    ASSERT_TRUE(sim.wait_for_line(ChildProcess::Out, [](const std::string &l) { return l == "sent"; }))
        << sim.text(ChildProcess::Err);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = double(sim.cpu_ticks()) / double(sysconf(_SC_CLK_TCK));
    // 301 packets of 10 bytes at 960 bytes a second: the last byte leaves 3009 byte times after the first.
    EXPECT_GE(wall, 3009.0 / 960.0);
    EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s";
}

// The host with the module on the port, on a 1024x768 screen without a display.
ChildProcess host_on(const std::string &port, TempDir &dir)
{
    const std::string config = "Section \"InputDevice\"\n    Identifier \"touch\"\n    Driver \"zelvotouch\"\n"
                               "    Option \"Device\" \"" + port + "\"\nEndSection\n";
    return ChildProcess({ZELVO_HOST, "-config", dir.file("zelvotouch.conf", config), "-module", ZELVO_MODULE,
                         "-screen", "1024x768"});
}

// At the end of a script the line is hung up only once the host has read the last packets, which a hang-up throws
// away: the lift-off's release arrives every time.
TEST(Simulator, FastScriptsLastPacketsReachTheHost)
{
    TempDir dir;
    const Lines expected{"motion 512 192", "button 1 press 512 192", "motion 614 230", "button 1 release 614 230"};
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess sim({ZELVO_SIM, "--fast"});
        const auto tty = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(tty.has_value()) << sim.text(ChildProcess::Err);
        TerminalLink port(dir.path(), *tty);
        ChildProcess host = host_on(port.path(), dir);
        ASSERT_TRUE(host.wait_for_line(ChildProcess::Err,
                                       [](const std::string &l) { return contains(l, ": switched on"); }))
            << host.text(ChildProcess::Err);
        port.remove(); // the simulator's end frees the terminal's number while the host still runs

        sim.write_input("down 1000 500; move 1200 600; up\n");
        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
        Lines events;
        while (events.size() < expected.size())
            if (auto line = host.next_line(ChildProcess::Out))
                events.push_back(*line);
            else
                break;
        EXPECT_EQ(events, expected) << host.text(ChildProcess::Err);
    }
}

// A reader that holds the line open and never reads keeps the simulator only for a bounded time.
TEST(Simulator, ScriptEndWaitsForAReaderOnlySoLong)
{
    ChildProcess sim({ZELVO_SIM, "--fast"});
    const auto tty = sim.next_line(ChildProcess::Out);
    ASSERT_TRUE(tty.has_value()) << sim.text(ChildProcess::Err);
    const int reader = open_terminal(sim, *tty);
    sim.write_input("down 1 1; up\n");
    sim.close_input();
    EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
    close(reader);
}

// Ten million reports on one line: they are made as they are played, so the first packet goes out at once and the
// simulator stays small.
TEST(Simulator, LongScriptsPlayInBoundedMemory)
{
    std::string line = "down 1 1";
    for (int i = 0; i < 10; ++i)
        line += "; hold 1000000";
    ChildProcess sim({ZELVO_SIM, "--fast", line});
    const auto tty = sim.next_line(ChildProcess::Out);
    ASSERT_TRUE(tty.has_value()) << sim.text(ChildProcess::Err);
    const int reader = open_terminal(sim, *tty);
    const auto down = zelvosim::controller_packet(zelvosim::Kind::Down, 1, 1);
    EXPECT_EQ(read_bytes(reader, down.size()), std::vector<uint8_t>(down.begin(), down.end()));
    close(reader);
    const long peak = peak_memory_kib(sim.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "peak resident memory " << peak << " KiB";
}

// Bad arguments and scripts that cannot be read are refused with a message and status 2, before anything plays.
TEST(Simulator, RefusesBadArgumentsAndScripts)
{
    std::signal(SIGPIPE, SIG_IGN); // a simulator that ends early must not end the test with it
    TempDir dir;
    const std::string too_long(zelvosim::TouchScript::kMaxLineLength + 1, 'x');
    struct Case {
        std::vector<std::string> args;
        std::string input; // standard input, closed after it
        int status;
        ChildProcess::Stream stream;
        std::string says;
    };
    const Case cases[] = {
        {{"--seed", "abc"}, "", 2, ChildProcess::Err, "--seed takes a whole number"},
        {{"--seed", "12x"}, "", 2, ChildProcess::Err, "--seed takes a whole number"},
        {{"--seed", "-1"}, "", 2, ChildProcess::Err, "--seed takes a whole number"},
        {{"--seed", "4294967296"}, "", 2, ChildProcess::Err, "--seed takes a whole number"},
        {{"--seed", ""}, "", 2, ChildProcess::Err, "--seed takes a whole number"},
        {{"--seed"}, "", 2, ChildProcess::Err, "--seed needs a value"},
        {{"--format", "2"}, "", 2, ChildProcess::Err, "--format takes 0 or 1"},
        {{"--terminals", "3"}, "", 2, ChildProcess::Err, "--terminals takes 1 or 2"},
        {{"--terminals", "0x2"}, "", 2, ChildProcess::Err, "--terminals takes 1 or 2"},
        {{"--fly"}, "", 2, ChildProcess::Err, "unknown option --fly"},
        {{"--script", dir.path()}, "", 2, ChildProcess::Err, "cannot read " + dir.path() + ": Is a directory"},
        {{"--script", dir.path() + "/none"}, "", 2, ChildProcess::Err, "cannot open " + dir.path() + "/none"},
        {{"--script", ""}, "", 2, ChildProcess::Err, "cannot open"},
        {{"--script", dir.file("both", "up\n"), "up"}, "", 2, ChildProcess::Err, "not both"},
        {{"--script", dir.file("bad", "down 1 1\ndown 1\n")}, "", 2, ChildProcess::Err, "bad:2: expected"},
        {{too_long}, "", 2, ChildProcess::Err, "<command line>:1: line longer than"},
        {{}, "up\n" + too_long, 2, ChildProcess::Err, "<stdin>:2: line longer than"},
        // Good values play.
        {{"--seed", "4294967295", "jitter 5; down 9 9; echo ok"}, "", 0, ChildProcess::Out, "ok"},
        {{"--seed", "0", "--format", "1", "--terminals", "2", "echo ok"}, "", 0, ChildProcess::Out, "ok"},
        {{"--script", dir.file("good", "down 1 1\necho ok")}, "", 0, ChildProcess::Out, "ok"},
        {{}, "down 1 1\necho ok", 0, ChildProcess::Out, "ok"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{ZELVO_SIM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string shown = argv.size() > 1 ? argv[1].substr(0, 40) + (argv.size() > 2 ? " " + argv[2] : "")
                                                  : "stdin " + c.input.substr(0, 20);
        SCOPED_TRACE(shown);
        ChildProcess sim(argv);
        sim.write_input(c.input);
        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), c.status);
        EXPECT_TRUE(contains(sim.text(c.stream), c.says)) << sim.text(ChildProcess::Err);
    }
}

namespace {

// The bytes of "down X Y; hold N; up" at one point, as the simulator sends them in data format 0.
std::vector<uint8_t> touch_bytes(int x, int y, int holds)
{
    std::vector<uint8_t> bytes;
    auto add = [&](zelvosim::Kind kind) {
        const auto p = zelvosim::controller_packet(kind, uint16_t(x), uint16_t(y));
        bytes.insert(bytes.end(), p.begin(), p.end());
    };
    add(zelvosim::Kind::Down);
    for (int i = 0; i < holds; ++i)
        add(zelvosim::Kind::Move);
    add(zelvosim::Kind::Up);
    return bytes;
}

std::string touch_script(int x, int y, int holds)
{
    return "down " + std::to_string(x) + " " + std::to_string(y) + "; hold " + std::to_string(holds) + "; up";
}

// Everything each terminal delivers, read side by side, until the line hangs up (or the time runs out).
std::vector<std::vector<uint8_t>> read_until_hangup(const std::vector<int> &fds, milliseconds timeout = kPatience)
{
    std::vector<std::vector<uint8_t>> bytes(fds.size());
    std::vector<pollfd> open;
    for (int fd : fds)
        open.push_back({fd, POLLIN, 0});
    const auto deadline = Clock::now() + timeout;
    size_t ended = 0;
    while (ended < fds.size() && Clock::now() < deadline) {
        if (poll(open.data(), open.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || open[i].revents == 0)
                continue;
            uint8_t buf[4096];
            const ssize_t n = read(open[i].fd, buf, sizeof buf);
            if (n > 0) {
                bytes[i].insert(bytes[i].end(), buf, buf + n);
            } else if (n == 0 || errno != EAGAIN) { // end of file or EIO: hung up
                open[i].fd = -1;
                ++ended;
            }
        }
    }
    return bytes;
}

std::vector<uint8_t> read_until_hangup(int fd, milliseconds timeout = kPatience)
{
    return read_until_hangup(std::vector<int>{fd}, timeout)[0];
}

// How a terminal's bytes differ from the expected ones: empty when they are equal, else their sizes and the first
// differing byte (long byte lists say little).
std::string difference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
    if (got == want)
        return "";
    const size_t at = size_t(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(at);
}

// The simulator's command line, run as an ordinary user when the tests run as root: root opens a terminal that
// another process holds in exclusive mode, an ordinary user does not.
std::vector<std::string> simulator_as_user(std::vector<std::string> args)
{
    std::vector<std::string> argv;
    if (geteuid() == 0)
        argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.push_back(ZELVO_SIM);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

// Paced play keeps the wire's clock: the driver's terminal, which nobody reads, fills and loses what does not fit,
// while the second terminal's reader gets every byte and the script ends by itself, telling how many were dropped.
TEST(Simulator, PacedPlayDropsWhatAnUnreadTerminalCannotHold)
{
    const int holds = 2200; // 22 020 bytes: more than a terminal holds, 23 s at 9600 baud
    ChildProcess sim({ZELVO_SIM, "--terminals", "2"});
    const auto first = sim.next_line(ChildProcess::Out), second = sim.next_line(ChildProcess::Out);
    ASSERT_TRUE(first && second) << sim.text(ChildProcess::Err);
    const int reader = open_terminal(sim, *second);
    sim.write_input(touch_script(7, 9, holds) + "\n");
    sim.close_input();
    EXPECT_EQ(difference(read_until_hangup(reader, milliseconds(40000)), touch_bytes(7, 9, holds)), "");
    close(reader);
    EXPECT_EQ(sim.wait_exit(), 0);
    const std::string err = sim.text(ChildProcess::Err);
    EXPECT_TRUE(contains(err, "bytes dropped because nobody took them from a full terminal: ")) << err;
    EXPECT_FALSE(contains(err, ": 0 on " + *first)) << err;
    EXPECT_TRUE(contains(err, ", 0 on " + *second)) << err;
}

// --fast play waits for a reader, but not without end for a terminal that nobody reads: with a reader on either
// terminal, both or none, the script ends, and the readers get every byte.
TEST(Simulator, FastPlayEndsWhoeverReads)
{
    const int holds = 3000; // 30 020 bytes: more than a terminal holds
    const std::vector<uint8_t> all = touch_bytes(3, 4, holds);
    struct Case {
        const char *name;
        bool read_first, read_second;
    };
    for (const Case c : {Case{"nobody", false, false}, Case{"terminal 2 only", false, true},
                         Case{"terminal 1 only", true, false}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.name);
        ChildProcess sim({ZELVO_SIM, "--fast", "--terminals", "2"});
        const auto first = sim.next_line(ChildProcess::Out), second = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(first && second) << sim.text(ChildProcess::Err);
        const int reader1 = c.read_first ? open_terminal(sim, *first) : -1;
        const int reader2 = c.read_second ? open_terminal(sim, *second) : -1;
        sim.write_input(touch_script(3, 4, holds) + "\n");
        sim.close_input();
        std::vector<int> readers;
        for (int fd : {reader1, reader2})
            if (fd >= 0)
                readers.push_back(fd);
        for (const auto &got : read_until_hangup(readers))
            EXPECT_EQ(difference(got, all), "");
        EXPECT_EQ(sim.wait_exit(), 0);
        const std::string err = sim.text(ChildProcess::Err);
        EXPECT_EQ(contains(err, "dropped"), !c.read_first) << err;
        for (int fd : {reader1, reader2})
            if (fd >= 0)
                close(fd);
    }
}

// At the end of a script with the second terminal open and unread and the first never opened, the wait for the
// readers sleeps.
// Unread bytes at the end keep the simulator waiting for their reader; that wait sleeps, paced or fast, with the
// unread terminal the first or the second.
TEST(Simulator, EndOfScriptWaitSleeps)
{
    struct WaitCase {
        const char *name;
        std::vector<std::string> args;
        size_t unread; // the terminal whose reader leaves the bytes unread
    };
    for (const WaitCase &c : {WaitCase{"paced, nobody reads", {}, 0},
                              WaitCase{"fast, second terminal unread", {"--fast", "--terminals", "2"}, 1}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {ZELVO_SIM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess sim(argv);
        std::optional<std::string> path;
        for (size_t i = 0; i <= c.unread; ++i)
            path = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(path) << sim.text(ChildProcess::Err);
        const int reader = c.unread > 0 ? open_terminal(sim, *path) : -1;
        const auto start = Clock::now();
        sim.write_input("sleep 300; down 100 100; up\n");
        sim.close_input();
        long ticks = 0; // the last reading before the end: the counts go with the process
        const auto deadline = start + kPatience;
        while (sim.running() && Clock::now() < deadline) {
            ticks = std::max(ticks, sim.cpu_ticks());
            usleep(20000);
        }
        EXPECT_EQ(sim.wait_exit(), 0);
        const double wall = seconds_since(start);
        const double cpu = double(ticks) / double(sysconf(_SC_CLK_TCK));
        EXPECT_GE(wall, 3.0); // the unread bytes had their time
        EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s";
        if (reader >= 0)
            close(reader);
    }
}

// The last bytes of a script wait for their reader: one in exclusive mode, as serial programs open a port, one who
// opens the terminal only after the script has been played, and one who closes it and opens it again.
TEST(Simulator, LastBytesWaitForExclusiveLateAndReopeningReaders)
{
    const int holds = 500; // 5020 bytes
    const std::vector<uint8_t> all = touch_bytes(5, 6, holds);
    const std::string script = touch_script(5, 6, holds) + "; echo played\n";
    auto played = [](ChildProcess &sim) {
        return sim.wait_for_line(ChildProcess::Out, [](const std::string &l) { return l == "played"; }).has_value();
    };
    for (const int terminal : {1, 2}) {
        SCOPED_TRACE("exclusive reader on terminal " + std::to_string(terminal));
        ChildProcess sim(simulator_as_user({"--fast", "--terminals", std::to_string(terminal)}));
        std::optional<std::string> tty;
        for (int i = 0; i < terminal; ++i)
            tty = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(tty) << sim.text(ChildProcess::Err);
        const int reader = open_terminal(sim, *tty, /*exclusive=*/true);
        sim.write_input(script);
        sim.close_input();
        EXPECT_EQ(difference(read_until_hangup(reader), all), "");
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
        close(reader);
    }
    {
        SCOPED_TRACE("reader opening after the play");
        ChildProcess sim({ZELVO_SIM, "--fast"});
        const auto tty = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(tty) << sim.text(ChildProcess::Err);
        sim.write_input(script);
        sim.close_input();
        ASSERT_TRUE(played(sim));
        const int reader = open_terminal(sim, *tty);
        EXPECT_EQ(difference(read_until_hangup(reader), all), "");
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
        close(reader);
    }
    {
        SCOPED_TRACE("reader closing and opening again");
        ChildProcess sim({ZELVO_SIM, "--fast"});
        const auto tty = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(tty) << sim.text(ChildProcess::Err);
        int reader = open_terminal(sim, *tty);
        sim.write_input(script);
        sim.close_input();
        std::vector<uint8_t> got = read_bytes(reader, 100);
        ASSERT_TRUE(played(sim));
        close(reader);
        reader = open_terminal(sim, *tty);
        const std::vector<uint8_t> rest = read_until_hangup(reader);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(difference(got, all), "");
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
        close(reader);
    }
}

// A hangup drops the line once the bytes before it have reached the reader, paced or fast; a partial packet before
// it arrives partial.
TEST(Simulator, HangupComesAfterTheBytesBeforeIt)
{
    const auto down = zelvosim::controller_packet(zelvosim::Kind::Down, 1, 1);
    struct Case {
        bool fast;
        const char *script;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {false, "down 1 1; hangup; echo after", {down.begin(), down.end()}},
        {true, "down 1 1; hangup; echo after", {down.begin(), down.end()}},
        {false, "raw 55 54 82; hangup; echo after", {0x55, 0x54, 0x82}},
        {true, "raw 55 54 82; hangup; echo after", {0x55, 0x54, 0x82}},
    };
    for (const Case &c : cases) {
        for (int run = 1; run <= 5; ++run) {
            SCOPED_TRACE(std::string(c.fast ? "--fast " : "") + c.script + ", run " + std::to_string(run));
            std::vector<std::string> argv{ZELVO_SIM};
            if (c.fast)
                argv.push_back("--fast");
            argv.push_back(c.script);
            ChildProcess sim(argv);
            const auto tty = sim.next_line(ChildProcess::Out);
            ASSERT_TRUE(tty) << sim.text(ChildProcess::Err);
            const int reader = open_terminal(sim, *tty);
            EXPECT_EQ(read_until_hangup(reader), c.bytes);
            EXPECT_EQ(sim.wait_exit(), 0);
            EXPECT_EQ(sim.text(ChildProcess::Out), *tty + "\nhangup\nafter\n");
            close(reader);
        }
    }
}

// The real host on a paced line that hangs up right after a touch: the lift-off's release arrives every time.
TEST(Simulator, HangupAfterATouchLeavesTheHostTheRelease)
{
    TempDir dir;
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess sim({ZELVO_SIM, "wait-format 5000; down 1000 500; up; hangup"});
        const auto tty = sim.next_line(ChildProcess::Out);
        ASSERT_TRUE(tty.has_value()) << sim.text(ChildProcess::Err);
        TerminalLink port(dir.path(), *tty);
        ChildProcess host = host_on(port.path(), dir);
        ASSERT_TRUE(host.wait_for_line(ChildProcess::Err,
                                       [](const std::string &l) { return contains(l, ": switched on"); }))
            << host.text(ChildProcess::Err);
        port.remove(); // the hang-up frees the terminal's number while the host still runs
        EXPECT_TRUE(host.wait_for_line(ChildProcess::Out,
                                       [](const std::string &l) { return l == "button 1 release 512 192"; }))
            << host.text(ChildProcess::Out) << host.text(ChildProcess::Err);
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
    }
}

// Started with standard descriptors closed, the simulator neither reads its script from its own signal pipe nor
// writes the terminal's path into it: it plays the script and ends by itself.
TEST(Simulator, ClosedStandardDescriptorsTakeNothingOver)
{
    const std::string sim = ZELVO_SIM;
    {
        SCOPED_TRACE("standard input closed, script from it");
        ChildProcess closed({"sh", "-c", "exec \"$0\" <&-", sim});
        EXPECT_TRUE(closed.next_line(ChildProcess::Out).has_value());
        EXPECT_EQ(closed.wait_exit(), 0) << closed.text(ChildProcess::Err);
    }
    {
        SCOPED_TRACE("standard input and output closed");
        ChildProcess closed({"sh", "-c", "exec \"$0\" \"$1\" <&- >&-", sim, "sleep 200; down 1 1"});
        // The terminal's path went nowhere; the simulator holds its terminal side open.
        std::string tty;
        const auto deadline = Clock::now() + kPatience;
        while (tty.empty() && Clock::now() < deadline && closed.running()) {
            for (int fd = 0; fd < 16 && tty.empty(); ++fd) {
                char target[256] = {};
                const std::string link = "/proc/" + std::to_string(closed.pid()) + "/fd/" + std::to_string(fd);
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 && contains(target, "/dev/pts/"))
                    tty = target;
            }
            if (tty.empty())
                usleep(10000);
        }
        ASSERT_FALSE(tty.empty()) << "no terminal open; exit status " << closed.wait_exit().value_or(-1);
        const int reader = open_terminal(closed, tty);
        const auto down = zelvosim::controller_packet(zelvosim::Kind::Down, 1, 1);
        EXPECT_EQ(read_until_hangup(reader), std::vector<uint8_t>(down.begin(), down.end()));
        EXPECT_EQ(closed.wait_exit(), 0) << closed.text(ChildProcess::Err);
        close(reader);
    }
}

// Paced play keeps its schedule across actions: time the simulator lost (here stopped for 2 s in the middle of a
// run of reports) is made up, so the script ends when the line's clock says.
TEST(Simulator, PacedPlayMakesUpLostTime)
{
    ChildProcess sim({ZELVO_SIM, "down 1 1; echo started; hold 199; echo done"});
    ASSERT_TRUE(sim.wait_for_line(ChildProcess::Out, [](const std::string &l) { return l == "started"; }))
        << sim.text(ChildProcess::Err);
    const auto started = Clock::now();
    usleep(500000);
    kill(sim.pid(), SIGSTOP);
    usleep(2000000);
    kill(sim.pid(), SIGCONT);
    ASSERT_TRUE(sim.wait_for_line(ChildProcess::Out, [](const std::string &l) { return l == "done"; }));
    // 199 reports after the first: 1990 byte times, 2.07 s; the stop alone lasted 2.5 s from the start.
    const double took = seconds_since(started);
    EXPECT_LT(took, 2.5 + 1.5) << "the 2 s stop was not made up: " << took << " s";
}

// The second terminal drops what a reader left unread when it closes: the next reader starts with what is sent to it.
TEST(Simulator, SecondTerminalForgetsWhatAClosedReaderLeft)
{
    ChildProcess sim({ZELVO_SIM, "--fast", "--terminals", "2"});
    const auto first = sim.next_line(ChildProcess::Out), second = sim.next_line(ChildProcess::Out);
    ASSERT_TRUE(first && second) << sim.text(ChildProcess::Err);
    auto play_all = [&](const std::string &script, const std::string &sent) {
        sim.write_input(script + "; echo " + sent + "\n");
        return sim.wait_for_line(ChildProcess::Out, [&](const std::string &l) { return l == sent; }).has_value();
    };
    int reader = open_terminal(sim, *second);
    ASSERT_TRUE(play_all("down 1 1; hold 20", "left unread"));
    close(reader);
    ASSERT_TRUE(play_all("sleep 50", "closed"));
    reader = open_terminal(sim, *second);
    ASSERT_TRUE(play_all("down 2 2", "sent"));
    const auto down = zelvosim::controller_packet(zelvosim::Kind::Down, 2, 2);
    EXPECT_EQ(read_bytes(reader, down.size()), std::vector<uint8_t>(down.begin(), down.end()));
    int more = 0;
    EXPECT_EQ(ioctl(reader, FIONREAD, &more), 0);
    EXPECT_EQ(more, 0);
    close(reader);
}

// A bad script line is refused before the terminal's path is printed wherever it can be seen then: on the command
// line and in a script file. One that shows only in play, or comes later on standard input, ends the script there:
// what came before it plays, then the simulator ends with status 2.
TEST(Simulator, BadScriptLinesAreRefusedAsEarlyAsTheyShow)
{
    std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string says;
        std::optional<std::vector<uint8_t>> played; // what a reader gets; nothing: the path is never printed
    };
    const auto down = zelvosim::controller_packet(zelvosim::Kind::Down, 1, 1);
    const auto binary_down = zelvosim::binary_packet(true, 16383, 0);
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {{"down 1 1", "raw -0"}, "", "<command line>:2: expected \"raw HEX...\"", none},
        {{"raw +f"}, "", "<command line>:1: expected \"raw HEX...\"", none},
        {{"down +5 +6"}, "", "<command line>:1: expected \"down X Y\"", none},
        {{"sleep -0"}, "", "<command line>:1: expected \"sleep MS\"", none},
        {{"move 1 1 +3"}, "", "<command line>:1: expected \"move X Y [N]\"", none},
        {{"--script", dir.file("bad", "down 1 1\n\nhold 2\njitter -1\n")}, "", "bad:4: expected \"jitter J\"", none},
        {{"-"}, "down 1 1\n# fine\nbogus 2\nup\n", "<stdin>:3: unknown command \"bogus\"", std::vector<uint8_t>(down.begin(), down.end())},
        {{"--format", "1", "down 16383 0; move 65535 0"}, "", "<command line>:1: point (65535, 0) is beyond data format 1",
         std::vector<uint8_t>(binary_down.begin(), binary_down.end())},
        {{"--format", "1", "panel 100 100 0 20000 0 100; down 99 0"}, "", "<command line>:1: point (19900, ",
         std::vector<uint8_t>{}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{ZELVO_SIM, "--fast"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        ChildProcess sim(argv);
        sim.write_input(c.input);
        sim.close_input();
        if (!c.played) {
            EXPECT_EQ(sim.wait_exit(), 2);
            EXPECT_EQ(sim.text(ChildProcess::Out), "");
        } else {
            const auto tty = sim.next_line(ChildProcess::Out);
            ASSERT_TRUE(tty) << sim.text(ChildProcess::Err);
            if (!c.played->empty()) { // the bytes wait for their reader
                const int reader = open_terminal(sim, *tty);
                EXPECT_EQ(read_until_hangup(reader), *c.played);
                close(reader);
            }
            EXPECT_EQ(sim.wait_exit(), 2);
        }
        EXPECT_TRUE(contains(sim.text(ChildProcess::Err), c.says)) << sim.text(ChildProcess::Err);
    }
    // Jitter that wanders past data format 1's edge is held at it, not refused.
    {
        ChildProcess sim({ZELVO_SIM, "--fast", "--format", "1", "jitter 9; down 16383 16383; hold 50; echo ok"});
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
        EXPECT_TRUE(contains(sim.text(ChildProcess::Out), "\nok\n"));
    }
    // "-" and "--script -" read the script from standard input.
    for (const char *stdin_script : {"-", "--script"}) {
        std::vector<std::string> argv{ZELVO_SIM, stdin_script};
        if (std::string(stdin_script) == "--script")
            argv.push_back("-");
        ChildProcess sim(argv);
        sim.write_input("echo from stdin\n");
        sim.close_input();
        EXPECT_EQ(sim.wait_exit(), 0) << sim.text(ChildProcess::Err);
        EXPECT_TRUE(contains(sim.text(ChildProcess::Out), "\nfrom stdin\n")) << stdin_script;
    }
}
