// The host and the real module facing faults: a port that vanishes, ports whose reads fail, bad option values.
#include "child_process.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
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
    ASSERT_TRUE(contains(host.start(section("a", {{"Device", a.tty}, {"DeviceName", "touch A"}}) +
                                    section("b", {{"Device", b.tty}, {"DeviceName", "touch B"}})),
                         "switched on"))
        << host.log();
    a.play("raw 55 54 82 E8 03; hangup");
    host.wait_for_warning("touch A: the serial port hung up or failed");
    host.expect_idle();

    b.play(kTouch);
    EXPECT_EQ(host.events(), kTouchEvents);
    EXPECT_FALSE(contains(host.log(), "touch B: the serial port")) << host.log();
    host.expect_clean_exit();
}

struct FailingPort {
    const char *name;
    std::string content; // written to a regular file as the port; empty: `path` is the port
    const char *path;
    std::vector<std::string> events; // read before the port fails
};

// The format command of pre-initialisation overwrites the first five bytes of a file used as the port.
std::string file_port_content() {
    const unsigned char touch[] = {0x55, 0x54, 0x81, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB4,
                                   0x55, 0x54, 0x84, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB7};
    return std::string(5, '\0') + std::string(reinterpret_cast<const char *>(touch), sizeof touch);
}

class FailingReads : public ::testing::TestWithParam<FailingPort> {};

// Each port is readable but its reads fail (EIO), end at once, or end after some packets: the host reads what
// there is, switches the device off with a warning and stays up without spinning.
TEST_P(FailingReads, SwitchTheDeviceOffWithAWarningAndNoBusyLoop) {
    const FailingPort &port = GetParam();
    Host host;
    const std::string path = port.content.empty() ? port.path : host.dir.file("port", port.content);
    ASSERT_TRUE(contains(host.start(section("t", {{"Device", path}})), "switched on")) << host.log();
    host.wait_for_warning("ZelvoTouch TouchScreen: the serial port hung up or failed; switching the device off");
    EXPECT_EQ(host.events(), port.events);
    host.expect_idle();
    host.expect_clean_exit();
}

INSTANTIATE_TEST_SUITE_P(Ports, FailingReads,
                         ::testing::Values(FailingPort{"ReadErrors", "", "/proc/self/mem", {}},
                                           FailingPort{"EndOfFileAtOnce", "", "/dev/null", {}},
                                           FailingPort{"EndOfFileAfterATouch", file_port_content(), "",
                                                       kTouchEvents}),
                         [](const auto &info) { return std::string(info.param.name); });

struct BadOption {
    const char *name;
    Options options;
    bool switched_on;
    std::string log_line; // a line the host's log must hold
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
    controller.play("down 0 0; move 65535 65535; up; down 65535 0; move 0 65535; up; down 1000 500; up");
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
        BadOption{"UnknownDataFormat", {{"ZELVODATA", "7"}}, true, "Data format is ZELVo 7 ."},
        BadOption{"NegativeHistorySize", {{"HistorySize", "-1"}}, true, "switched on"},
        BadOption{"NonNumericBaudRate", {{"BaudRate", "fast"}}, false, "invalid BaudRate value \"fast\""},
        BadOption{"VminBeyondAByte", {{"Vmin", "256"}}, false, "invalid Vmin value \"256\""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
