// The host and the real module facing faults: a port that vanishes, ports whose reads fail, bad option values.
#include "child_process.h"
#include "pty_device.h"
#include "test_files.h"
#include "x_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

constexpr int kWidth = 1024, kHeight = 768;

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string section(const std::string &identifier, const Options &options) {
    std::string text = "Section \"InputDevice\"\n    Identifier \"" + identifier + "\"\n    Driver \"zelvotouch\"\n";
    for (const auto &[key, value] : options)
        text += "    Option \"" + key + "\" \"" + value + "\"\n";
    return text + "EndSection\n";
}

// A controller simulator on its own pseudo-terminal.
struct Controller {
    ChildProcess sim{{ZELVO_SIM, "--fast"}};
    std::string tty = sim.next_line(ChildProcess::Out).value_or("");

    // Plays the script and waits until the simulator has sent all of it.
    void play(const std::string &script) {
        sim.write_input(script + "; echo played\n");
        ASSERT_TRUE(sim.wait_for_line(ChildProcess::Out, [](const std::string &l) { return l == "played"; }));
    }
};

// The host on a configuration file, with one 1024x768 screen.
struct Host {
    TempDir dir;
    std::optional<ChildProcess> process;

    // Starts the host; answers its log line that tells whether a device was switched on.
    std::string start(const std::string &config) {
        process.emplace(std::vector<std::string>{ZELVO_HOST, "-config", dir.file("host.conf", config), "-module",
                                                 ZELVO_MODULE, "-screen", "1024x768"});
        return process->wait_for_line(ChildProcess::Err, [](const std::string &l) {
                          return contains(l, ": switched on") || contains(l, "no input device could be switched on");
                      })
            .value_or("");
    }
    std::string log() { return process->text(ChildProcess::Err); }

    // The event lines that arrive until the host has been quiet for a while.
    std::vector<std::string> events() {
        std::vector<std::string> lines;
        while (auto line = process->next_line(ChildProcess::Out, std::chrono::milliseconds(500)))
            lines.push_back(*line);
        return lines;
    }

    void wait_for_warning(const std::string &part) {
        ASSERT_TRUE(process->wait_for_line(ChildProcess::Err, [&](const std::string &l) {
            return contains(l, "(WW)") && contains(l, part);
        })) << log();
    }

    // A host that polled a dead descriptor would spend this whole second on the CPU.
    void expect_idle() {
        const long before = process->cpu_ticks();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(process->cpu_ticks() - before, sysconf(_SC_CLK_TCK) / 5) << "the host is busy while idle";
    }

    void expect_clean_exit() {
        ASSERT_TRUE(process->running()) << log();
        EXPECT_EQ(process->stop(SIGTERM), 0) << log();
    }
};

// Every event line lies on the screen: "motion X Y" or "button N press|release X Y", 0 <= X <= W, 0 <= Y <= H.
void expect_on_screen(const std::vector<std::string> &events) {
    for (const std::string &line : events) {
        int button = 0, x = -1, y = -1;
        char what[16] = {};
        bool parsed = std::sscanf(line.c_str(), "motion %d %d", &x, &y) == 2 ||
                      (std::sscanf(line.c_str(), "button %d %15s %d %d", &button, what, &x, &y) == 4 &&
                       (button == 1 || button == 3));
        EXPECT_TRUE(parsed) << line;
        EXPECT_TRUE(x >= 0 && x <= kWidth && y >= 0 && y <= kHeight) << line;
    }
}

const char *const kTouch = "down 1000 500; up";
const std::vector<std::string> kTouchEvents = {"motion 512 192", "button 1 press 512 192",
                                               "button 1 release 512 192"};

TEST(HostFaults, PortVanishingMidPacketLeavesTheOtherDeviceRunning) {
    Controller a, b;
    Host host;
    TerminalLink port_a(host.dir.path(), a.tty);
    ASSERT_TRUE(contains(host.start(section("a", {{"Device", port_a.path()}, {"DeviceName", "touch A"}}) +
                                    section("b", {{"Device", b.tty}, {"DeviceName", "touch B"}})),
                         "switched on"))
        << host.log();
    port_a.remove(); // the hang-up frees the terminal's number while the host runs on
    a.play("raw 55 54 82 E8 03; hangup");
    host.wait_for_warning("\"a\" (" + port_a.path() + "): the serial port hung up or failed");
    host.expect_idle();

    b.play(kTouch);
    EXPECT_EQ(host.events(), kTouchEvents);
    EXPECT_FALSE(contains(host.log(), "\"b\" (" + b.tty + "): the serial port")) << host.log();
    host.expect_clean_exit();
}

// A touch as the controller sends it: pressed at raw (1000, 500), then lifted there.
const unsigned char kTouchPackets[] = {0x55, 0x54, 0x81, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB4,
                                       0x55, 0x54, 0x84, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB7};

struct FailingPort {
    const char *name;
    bool touch_first;                // the controller sends a touch before it goes away
    std::vector<std::string> events; // read before the port fails
};

class FailingReads : public ::testing::TestWithParam<FailingPort> {};

// The controller goes away at once, or after some packets: the port stays readable but its reads end. The host
// reads what there is, switches the device off with a warning and stays up without spinning.
TEST_P(FailingReads, SwitchTheDeviceOffWithAWarningAndNoBusyLoop) {
    const FailingPort &port = GetParam();
    PtyDevice pty;
    Host host;
    ASSERT_TRUE(contains(host.start(section("t", {{"Device", pty.path()}})), "switched on")) << host.log();
    std::vector<std::string> events;
    if (port.touch_first) {
        pty.send(kTouchPackets, sizeof kTouchPackets);
        events = host.events(); // read by the host before the controller goes away
    }
    pty.unplug();
    host.wait_for_warning("\"t\" (" + pty.path() + "): the serial port hung up or failed; switching the device off");
    const std::vector<std::string> rest = host.events();
    events.insert(events.end(), rest.begin(), rest.end());
    EXPECT_EQ(events, port.events);
    host.expect_idle();
    host.expect_clean_exit();
}

INSTANTIATE_TEST_SUITE_P(Ports, FailingReads,
                         ::testing::Values(FailingPort{"HangUpAtOnce", false, {}},
                                           FailingPort{"HangUpAfterATouch", true, kTouchEvents}),
                         [](const auto &info) { return std::string(info.param.name); });

// The port must be something a serial line can be: the format command written into a file named by mistake
// would destroy its data. Refused before anything is written, the file left as it was.
TEST(HostFaults, RegularFileOrDirectoryAsTheDeviceIsRefusedUntouched) {
    Host host;
    const std::string content = "precious data\n" + std::string(5000, 'x');
    const std::string file = host.dir.file("notes.txt", content);
    const std::string directory = host.dir.path() + "/folder";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    struct stat before{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {file, "(EE) xf86OpenSerial: " + file + " is a regular file, not a serial line"},
        {directory, "(EE) xf86OpenSerial: cannot open " + directory + ": Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(contains(host.start(section("t", {{"Device", c.path}})), "no input device could be switched on"));
        EXPECT_EQ(host.process->wait_exit(), 1);
        EXPECT_TRUE(contains(host.log(), c.line)) << host.log();
    }
    EXPECT_EQ(read_file(file), content);
    struct stat after{};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A character device that is no terminal is no serial line either: /dev/zero would feed endless bytes, /dev/urandom
// random touches. Refused before anything is read or written.
TEST(HostFaults, CharacterDevicesThatAreNoTerminalAreRefused) {
    for (const std::string device : {"/dev/zero", "/dev/urandom", "/dev/null", "/dev/full"}) {
        SCOPED_TRACE(device);
        Host host;
        EXPECT_TRUE(contains(host.start(section("t", {{"Device", device}})), "no input device could be switched on"))
            << host.log();
        EXPECT_EQ(host.process->wait_exit(), 1);
        EXPECT_TRUE(contains(host.log(), "(EE) xf86OpenSerial: " + device +
                                             " is a character device that is not a terminal, not a serial line"))
            << host.log();
    }
}

// What can be a serial line stays accepted: a named pipe carries the controller's packets.
TEST(HostFaults, NamedPipeAsTheDeviceCarriesTouches) {
    Host host;
    const std::string fifo = host.dir.path() + "/port";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(contains(host.start(section("t", {{"Device", fifo}})), "switched on")) << host.log();
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, kTouchPackets, sizeof kTouchPackets), static_cast<ssize_t>(sizeof kTouchPackets));
    EXPECT_EQ(host.events(), kTouchEvents);
    close(writer);
    host.expect_clean_exit();
}

class StopSignals : public ::testing::TestWithParam<int> {};

// Standard output is a pipe that nobody reads, filled by a stream of touches: the host is blocked writing its
// event lines, yet a stop signal ends it at once, with its device switched off.
TEST_P(StopSignals, EndTheHostWhileItsOutputIsAFullPipe) {
    const int signal_number = GetParam();
    Controller controller;
    TempDir dir;
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    fcntl(output[1], F_SETPIPE_SZ, 8192); // fills sooner
    const std::string redirect = "exec \"$@\" >&" + std::to_string(output[1]) + " " + std::to_string(output[1]) + ">&-";
    ChildProcess host({"/bin/sh", "-c", redirect, "sh", ZELVO_HOST, "-config",
                       dir.file("host.conf", section("t", {{"Device", controller.tty}})), "-module", ZELVO_MODULE,
                       "-screen", "1024x768"},
                      {}, output[1]);
    close(output[1]);
    ASSERT_TRUE(host.wait_for_line(ChildProcess::Err, [](const std::string &l) { return contains(l, "switched on"); }))
        << host.text(ChildProcess::Err);
    controller.sim.write_input("down 0 0; move 1999 1999 1000; move 0 0 1000; move 1999 1999 1000\n");
    ASSERT_TRUE(wait_for_backed_up_pipe(output[0])); // the host's next lines wait for a reader

    // Generous: the host is to end at once.
    EXPECT_EQ(host.stop(signal_number, std::chrono::seconds(5)), 0) << host.text(ChildProcess::Err);
    const std::string log = host.text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, "\"t\" (" + controller.tty + "): switched off")) << log;
    close(output[0]);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) {
                             return std::string(info.param == SIGTERM  ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

// Loading takes time in proportion to the configuration's size: a section of 300,000 options is read and its
// device switched on in about half a second (it took over ten minutes when each option was looked up among all
// those before it). The bound is generous. The configuration, about 10 MiB, stays within what the host reads.
TEST(HostFaults, HugeSectionLoadsInSeconds) {
    PtyDevice pty;
    std::string config = "Section \"InputDevice\"\n Identifier \"t\"\n Driver \"zelvotouch\"\n";
    for (int i = 0; i < 300000; ++i)
        config += " Option \"Unused" + std::to_string(i) + "\" \"" + std::to_string(i) + "\"\n";
    config += " Option \"Device\" \"" + pty.path() + "\"\nEndSection\n";
    TempDir dir;
    // Level 0 keeps the option report out of the log: the test measures the load, not the logging. The device
    // says nothing when it is on: a touch is sent again until its event line comes.
    ChildProcess host({ZELVO_HOST, "-config", dir.file("huge.conf", config), "-module", ZELVO_MODULE, "-screen",
                       "1024x768", "-verbose", "0"});
    bool loaded = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !loaded && std::chrono::steady_clock::now() < deadline && host.running();) {
        pty.send(kTouchPackets, sizeof kTouchPackets);
        loaded = host.next_line(ChildProcess::Out, std::chrono::milliseconds(200)).has_value();
    }
    EXPECT_TRUE(loaded) << "not switched on within a minute\n" << host.text(ChildProcess::Err);
    EXPECT_EQ(host.stop(SIGTERM), 0);
}

struct BadOption {
    const char *name;
    Options options;
    bool switched_on;
    std::string log_line;         // a line the host's log must hold
    const char *top_raw = "65535"; // the largest raw coordinate of the data format the driver asks for
};

class BadOptions : public ::testing::TestWithParam<BadOption> {};

// Out-of-range or non-numeric values: the host either refuses the device with a clear line and exits 1, or runs
// it, and then every touch, at the raw extremes too, lands on the screen.
TEST_P(BadOptions, AreRefusedClearlyOrKeepEveryEventOnTheScreen) {
    const BadOption &c = GetParam();
    Controller controller;
    Host host;
    Options options{{"Device", controller.tty}};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const std::string status = host.start(section("t", options));
    EXPECT_TRUE(contains(host.log(), c.log_line)) << host.log();
    if (!c.switched_on) {
        EXPECT_TRUE(contains(status, "no input device could be switched on")) << host.log();
        EXPECT_EQ(host.process->wait_exit(), 1);
        return;
    }
    ASSERT_TRUE(contains(status, "switched on")) << host.log();
    const std::string top = c.top_raw;
    controller.play("down 0 0; move " + top + " " + top + "; up; down " + top + " 0; move 0 " + top +
                    "; up; down 1000 500; up");
    const std::vector<std::string> events = host.events();
    EXPECT_GE(events.size(), 3u) << host.log();
    expect_on_screen(events);
    host.expect_clean_exit();
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    ::testing::Values(
        BadOption{"NonNumericMoveStep", {{"MoveStep", "abc"}}, true, "Option \"MoveStep\" requires an integer value"},
        BadOption{"NegativeMoveStep", {{"MoveStep", "-5"}}, true, "moving within 0 ."},
        BadOption{"BorderBeyond32Bits", {{"BorderLeft", "99999999999"}}, true,
                  "Option \"BorderLeft\" requires an integer value"},
        BadOption{"ExtremeBorders",
                  {{"BorderLeft", "2147483647"}, {"BorderRight", "-2147483648"}, {"BorderTop", "-2147483648"},
                   {"BorderBottom", "2147483647"}},
                  true, "ZelvoTouch X BorderRight : -2147483648"},
        BadOption{"ScreenBeyondTheServer", {{"ScreenNumber", "7"}}, true, "associated screen: 7"},
        BadOption{"NegativeScreen", {{"ScreenNumber", "-1"}}, true, "associated screen: -1"},
        BadOption{"UnknownMouseMode", {{"MouseMode", "-3"}}, true, "MouseMode: Drag."},
        BadOption{"MostNegativeRBDelay", {{"RBDelay", "-2147483648"}}, true, "RightButton Delay is -2147483648 ."},
        // Any format but 0 is taken as the binary format 1, whose coordinates have 14 bits.
        BadOption{"UnknownDataFormat", {{"ZELVODATA", "7"}}, true, "Data format is ZELVo 7 .", "16383"},
        BadOption{"NegativeHistorySize", {{"HistorySize", "-1"}}, true, "switched on"},
        BadOption{"NonNumericBaudRate", {{"BaudRate", "fast"}}, false, "invalid BaudRate value \"fast\""},
        BadOption{"VminBeyondAByte", {{"Vmin", "256"}}, false, "invalid Vmin value \"256\""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
