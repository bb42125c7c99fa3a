// The real controller simulator: its pace and CPU use, the end of a script beside the real host, memory on long
// scripts, and the arguments and scripts it refuses.
#include "child_process.h"
#include "pty_device.h"
#include "controller_packets.h"
#include "test_files.h"
#include "touch_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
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
        const std::string config = "Section \"InputDevice\"\n    Identifier \"touch\"\n    Driver \"zelvotouch\"\n"
                                   "    Option \"Device\" \"" + *tty + "\"\nEndSection\n";
        ChildProcess host({ZELVO_HOST, "-config", dir.file("zelvotouch.conf", config), "-module", ZELVO_MODULE,
                           "-screen", "1024x768"});
        ASSERT_TRUE(host.wait_for_line(ChildProcess::Err,
                                       [](const std::string &l) { return contains(l, ": switched on"); }))
            << host.text(ChildProcess::Err);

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
    const int reader = open(tty->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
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
    const int reader = open(tty->c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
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
