// The host with the real driver module and the controller simulator on a real pseudo-terminal.
#include "child_process.h"
#include "pty_device.h"
#include "test_files.h"
#include "x_pointer.h"
#include "x_server_control.h"
#include "x_session.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::function<bool(const std::string &)> line_is(const std::string &expected)
{
    return [expected](const std::string &l) { return l == expected; };
}

std::function<bool(const std::string &)> line_has(const std::string &part)
{
    return [part](const std::string &l) { return contains(l, part); };
}

size_t count_lines_with(const std::string &text, const std::string &part)
{
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        count += contains(line, part) ? 1 : 0;
    return count;
}

std::string config_text(const Options &options, const std::string &driver = "zelvotouch")
{
    std::string text = "# written by the test\nSection \"InputDevice\"\n    Identifier \"touch\"\n    Driver \"" +
                       driver + "\"\n";
    for (const auto &[key, value] : options)
        text += "    Option \"" + key + "\" \"" + value + "\"\n";
    return text + "EndSection\n";
}

// How the host's own lines name a device: its section's Identifier and its port.
std::string label(const std::string &identifier, const std::string &port)
{
    return "\"" + identifier + "\" (" + port + ")";
}

// The host's warning after a device's label when the device's port hangs up.
const std::string kHungUp =
    ": the serial port hung up or failed; switching the device off and trying the port again every second";

// The fake modules by name, as the build lists them: "name=path,name=path".
std::map<std::string, std::string> fake_modules()
{
    std::map<std::string, std::string> modules;
    std::istringstream list(ZELVO_FAKE_MODULES);
    for (std::string entry; std::getline(list, entry, ',');)
        modules[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    return modules;
}

// A move to raw (1999, 1999) posts motion from wherever the finger was: once its motion line is read,
// every event of the script before it has been read too. With the default borders it lands on (1023, 767).
const char *const kSentinelScript = "move 1999 1999";
const char *const kDefaultSentinelEvent = "motion 1023 767";

// A controller simulator on a pseudo-terminal, handed to the host through a link in the test's own folder. The
// host tries a port that hung up again every second; once the link is gone (or names another terminal), such a
// try cannot reach the old terminal's number, which the kernel hands to the next terminal anyone opens.
struct Controller {
    explicit Controller(bool fast = true)
        : sim(fast ? std::vector<std::string>{ZELVO_SIM, "--fast"} : std::vector<std::string>{ZELVO_SIM})
    {
    }
    ChildProcess sim;
    std::string tty = sim.next_line(ChildProcess::Out).value_or("");
    TempDir dir;
    TerminalLink link{dir.path(), tty};

    // The Device path to configure: the link.
    const std::string &port() const { return link.path(); }
    void play(const std::string &script) { sim.write_input(script + "\n"); }
};

// The simulator on a pseudo-terminal and the host running the module on its terminal side.
class Session {
public:
    explicit Session(bool fast = true) : controller_(fast) {}

    const std::string &tty() const { return controller_.tty; }
    // The Device path the host is given; the link is removed once the host has switched the device on.
    const std::string &port() const { return controller_.port(); }
    TerminalLink &link() { return controller_.link; }
    ChildProcess &host() { return *host_; }
    ChildProcess &sim() { return controller_.sim; }
    const TempDir &dir() const { return dir_; }

    // The host is started through this command (nohup, say), which runs the host in its own process.
    void run_under(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Starts the host on a configuration of the port and `options`; answers whether it switched the device on.
    bool start(const Options &options, const std::vector<std::string> &host_args = {"-screen", "1024x768"})
    {
        Options all{{"Device", port()}};
        all.insert(all.end(), options.begin(), options.end());
        return start_with_config(config_text(all), host_args);
    }

    bool start_with_config(const std::string &config,
                           std::vector<std::string> host_args = {"-screen", "1024x768"})
    {
        std::vector<std::string> args = launcher_;
        args.insert(args.end(), {ZELVO_HOST, "-config", dir_.file("zelvotouch.conf", config), "-module",
                                 ZELVO_MODULE});
        args.insert(args.end(), host_args.begin(), host_args.end());
        host_.emplace(args);
        const auto on = host_->wait_for_line(ChildProcess::Err, [](const std::string &line) {
            return contains(line, ": switched on") || contains(line, "no input device could be switched on");
        });
        // The host has the terminal open by now: whatever it tries later does not reach the terminal.
        controller_.link.remove();
        return on && contains(*on, ": switched on");
    }

    // The data format the simulator was told at pre-initialisation.
    std::optional<std::string> format_command_seen()
    {
        return sim().wait_for_line(ChildProcess::Out, [](const std::string &l) { return contains(l, "format"); });
    }

    void play(const std::string &script) { controller_.play(script); }

    // Plays the script and then the sentinel touch; answers the event lines the script caused.
    Lines events_of(const std::string &script, const std::string &sentinel_event = kDefaultSentinelEvent)
    {
        play(script + "; " + kSentinelScript);
        Lines events;
        while (auto line = host_->next_line(ChildProcess::Out)) {
            if (*line == sentinel_event)
                return events;
            events.push_back(*line);
        }
        ADD_FAILURE() << "no sentinel event; host log:\n" << host_->text(ChildProcess::Err);
        return events;
    }

    // Ends the host with the signal; it must switch the device off and exit 0.
    void finish(int signal_number = SIGTERM)
    {
        EXPECT_EQ(host_->stop(signal_number), 0);
        const std::string log = host_->text(ChildProcess::Err);
        EXPECT_TRUE(contains(log, "switched off")) << log;
        EXPECT_FALSE(contains(log, "does not provide the symbol")) << log;
    }

private:
    TempDir dir_;
    Controller controller_;
    std::vector<std::string> launcher_;
    std::optional<ChildProcess> host_;
};

} // namespace

TEST(HostEndToEnd, TouchAt1000x500MovesAndClicksInDragMode)
{
    Session s(/*fast=*/false); // paced as a 9600-baud line
    ASSERT_FALSE(s.tty().empty());
    ASSERT_TRUE(s.start({})) << s.host().text(ChildProcess::Err);
    EXPECT_EQ(s.format_command_seen(), "format 0");
    EXPECT_EQ(s.events_of("down 1000 500; up"),
              (Lines{"motion 512 192", "button 1 press 512 192", "button 1 release 512 192"}));
    s.finish(SIGINT);
}

TEST(HostEndToEnd, ExampleConfigurationWorksAsItIs)
{
    std::ifstream in(ZELVO_EXAMPLE_CONF);
    std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string port = "\"/dev/ttyS0\"";
    ASSERT_TRUE(contains(example, port));
    Session s;
    example.replace(example.find(port), port.size(), "\"" + s.port() + "\"");
    ASSERT_TRUE(s.start_with_config(example)) << s.host().text(ChildProcess::Err);
    EXPECT_EQ(s.events_of("down 1000 500; up"),
              (Lines{"motion 512 192", "button 1 press 512 192", "button 1 release 512 192"}));
    s.finish();
}

// The calibrator's four lines, pasted at the end of the section that already holds the four borders, override them.
TEST(HostEndToEnd, CalibratorLinesPastedAtTheEndOfTheExampleTakeEffect)
{
    std::ifstream in(ZELVO_EXAMPLE_CONF);
    std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Session s;
    example.replace(example.find("\"/dev/ttyS0\""), 12, "\"" + s.port() + "\"");
    const std::string calibrated = "    Option  \"BorderLeft\"    \"1900\"\n"
                                   "    Option  \"BorderRight\"   \"100\"\n"
                                   "    Option  \"BorderTop\"    \"1800\"\n"
                                   "    Option  \"BorderBottom\"  \"200\"\n";
    const size_t end = example.rfind("EndSection");
    ASSERT_NE(end, std::string::npos);
    example.insert(end, calibrated);
    ASSERT_TRUE(s.start_with_config(example)) << s.host().text(ChildProcess::Err);
    // Both pairs falling: raw (100, 200) is the bottom-right corner, and the sentinel lands on the top left.
    const Lines events = s.events_of("down 100 200; up", "motion 0 0");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "motion 1024 768");
    EXPECT_TRUE(contains(s.host().text(ChildProcess::Err), "(**) Option \"BorderLeft\" \"1900\""));
    s.finish();
}

TEST(HostEndToEnd, EachMouseModeClicksAsConfigured)
{
    struct Case {
        const char *mode;
        Lines events;
    };
    const Case cases[] = {
        {"1", {"motion 512 192", "button 1 press 512 192", "motion 614 230", "button 1 release 614 230"}},
        {"2", {"motion 512 192", "button 1 press 512 192", "button 1 release 512 192", "motion 614 230"}},
        {"3", {"motion 512 192", "motion 614 230", "button 1 press 614 230", "button 1 release 614 230"}},
        {"4",
         {"motion 512 192", "button 1 press 512 192", "motion 614 230", "button 1 release 614 230",
          "button 1 press 614 230", "button 1 release 614 230", "button 1 press 614 230",
          "button 1 release 614 230"}},
        {"9", {"motion 512 192", "button 1 press 512 192", "motion 614 230", "button 1 release 614 230"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("MouseMode ") + c.mode);
        Session s;
        ASSERT_TRUE(s.start({{"MouseMode", c.mode}})) << s.host().text(ChildProcess::Err);
        EXPECT_EQ(s.events_of("down 1000 500; move 1200 600; up"), c.events);
        s.finish();
    }
}

TEST(HostEndToEnd, DataFormatOneSwitchesTheControllerToBinaryPackets)
{
    Session s;
    ASSERT_TRUE(s.start({{"ZELVODATA", "1"}})) << s.host().text(ChildProcess::Err);
    ASSERT_EQ(s.format_command_seen(), "format 1");
    // Binary packets: a touched packet presses, an untouched one releases, repeats post no button.
    EXPECT_EQ(s.events_of("down 1000 500; move 1200 600; up; up"),
              (Lines{"motion 512 192", "button 1 press 512 192", "motion 614 230", "button 1 release 614 230"}));
    s.finish();
}

TEST(HostEndToEnd, LongPressClicksTheRightButtonOnce)
{
    Session s;
    ASSERT_TRUE(s.start({{"RBDelay", "1"}})) << s.host().text(ChildProcess::Err);
    // 85 still packets: the long press comes at the 80th, once; the lift-off releases button 1.
    EXPECT_EQ(s.events_of("jitter 0; down 1000 500; hold 85; up"),
              (Lines{"motion 512 192", "button 1 press 512 192", "button 1 release 512 192",
                     "button 3 press 512 192", "button 3 release 512 192", "button 1 release 512 192"}));
    s.finish();
}

TEST(HostEndToEnd, BordersFromTheConfigurationMapTheTouch)
{
    struct Case {
        Options borders;
        const char *touch;
        const char *motion;
        const char *sentinel; // where raw (1999, 1999) lands with these borders
    };
    const Case cases[] = {
        {{{"BorderLeft", "150"}, {"BorderRight", "1850"}, {"BorderTop", "120"}, {"BorderBottom", "1880"}},
         "down 1000 1000", "motion 512 384", "motion 1024 768"},
        // Both pairs falling: both axes run the other way.
        {{{"BorderLeft", "1900"}, {"BorderRight", "100"}, {"BorderTop", "1800"}, {"BorderBottom", "200"}},
         "down 100 200", "motion 1024 768", "motion 0 0"},
        // Only the left-right pair falling: the axes are exchanged.
        {{{"BorderLeft", "1900"}, {"BorderRight", "100"}, {"BorderTop", "200"}, {"BorderBottom", "1800"}},
         "down 1500 500", "motion 192 170", "motion 1024 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.touch);
        Session s;
        ASSERT_TRUE(s.start(c.borders)) << s.host().text(ChildProcess::Err);
        const Lines events = s.events_of(std::string(c.touch) + "; up", c.sentinel);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), c.motion);
        s.finish();
    }
}

// A port that hung up is switched off and tried again every second, until it is back (the link to the terminal is
// gone, as a re-plugged adapter's name is while it is out): why it cannot be opened is said once, not at every try,
// and the waiting costs no CPU. A stop signal ends the host at once.
TEST(HostEndToEnd, AHungUpPortIsTriedAgainQuietlyWithoutBurningCpu)
{
    Session s;
    ASSERT_TRUE(s.start({})) << s.host().text(ChildProcess::Err);
    ASSERT_EQ(s.events_of("down 1000 500; up").size(), 3u);
    s.play("hangup");
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Err, line_is("(WW) " + label("touch", s.port()) + kHungUp)))
        << s.host().text(ChildProcess::Err);
    const std::string why = "(EE) xf86OpenSerial: cannot open " + s.port() + ": No such file or directory";
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Err, line_is(why))) << s.host().text(ChildProcess::Err);

    // A host that polled the dead descriptor, or tried the port without pause, would spend these seconds on the
    // CPU. They hold further tries, each of which would repeat the lines above if the tries were not quiet.
    const long before = s.host().cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = s.host().cpu_ticks() - before;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, ticks_per_second / 5) << "CPU ticks used while idle: " << used;

    ASSERT_TRUE(s.host().running());
    EXPECT_EQ(s.host().stop(SIGTERM, std::chrono::seconds(5)), 0);
    const std::string log = s.host().text(ChildProcess::Err);
    EXPECT_EQ(count_lines_with(log, why), 1u) << log;
    EXPECT_EQ(count_lines_with(log, "(WW) ZelvoTouch TouchScreen: cannot open input device"), 1u) << log;
    EXPECT_FALSE(contains(log, ": switched off")) << "switched off twice:\n" << log;
}

TEST(HostEndToEnd, RefusesAnUnknownSerialSetting)
{
    Session s;
    EXPECT_FALSE(s.start({{"BaudRate", "1234"}}));
    EXPECT_EQ(s.host().wait_exit(), 1);
    const std::string log = s.host().text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, "(EE) xf86OpenSerial: " + s.port() + ": invalid BaudRate value \"1234\"")) << log;
    EXPECT_TRUE(contains(log, "ZelvoTouch driver unable to open device")) << log;
}

TEST(HostEndToEnd, VerbosityThresholdSelectsTheDriversDetailLines)
{
    for (const char *level : {"5", "6"}) {
        Session s;
        ASSERT_TRUE(s.start({}, {"-screen", "1024x768", "-verbose", level})) << s.host().text(ChildProcess::Err);
        s.finish();
        const bool shown = contains(s.host().text(ChildProcess::Err), "tty port opened successfully");
        EXPECT_EQ(shown, std::string(level) == "6") << "verbosity " << level;
    }
}

TEST(HostEndToEnd, BadConfigurationFileIsReportedWithItsLine)
{
    TempDir dir;
    const std::string path = dir.file("bad.conf", "Section \"InputDevice\"\n  Identifier \"touch\"\n"
                                                  "  Driver \"zelvotouch\"\n  Option \"Device\" /dev/null\nEndSection\n");
    ChildProcess host({ZELVO_HOST, "-config", path, "-module", ZELVO_MODULE});
    EXPECT_EQ(host.wait_exit(), 1);
    const std::string log = host.text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, "(EE) " + path + ":4: ")) << log;

    ChildProcess missing({ZELVO_HOST, "-config", dir.path() + "/none.conf", "-module", ZELVO_MODULE});
    EXPECT_EQ(missing.wait_exit(), 1);
    EXPECT_TRUE(contains(missing.text(ChildProcess::Err), "cannot read the configuration file"));
}

TEST(HostEndToEnd, ModulesOfAnotherInterfaceAreRefused)
{
    struct Case {
        const char *module;
        const char *message;
    };
    const Case cases[] = {
        {"fakeabi3", "it was built for XInput driver interface 3.0; this server provides 2.0"},
        {"fakeclass", "its ABI class is \"X.Org Video Driver\", not \"X.Org XInput driver\""},
        {"fakemagic", "its version record has the wrong magic numbers"},
        {"fakerecord", "it has no fakerecordModuleData record"},
    };
    const auto modules = fake_modules();
    TempDir dir;
    const std::string config = dir.file("z.conf", config_text({{"Device", "/dev/null"}}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        ASSERT_EQ(modules.count(c.module), 1u);
        ChildProcess host({ZELVO_HOST, "-config", config, "-module", modules.at(c.module)});
        EXPECT_EQ(host.wait_exit(), 1);
        const std::string log = host.text(ChildProcess::Err);
        EXPECT_TRUE(contains(log, "(EE) module " + modules.at(c.module) + ": " + c.message)) << log;
    }
}

TEST(HostEndToEnd, SymbolsTheServerLacksAreWarnedAbout)
{
    TempDir dir;
    ChildProcess host({ZELVO_HOST, "-config", dir.file("z.conf", config_text({{"Device", "/dev/null"}})), "-module",
                       fake_modules().at("fakesymbols")});
    EXPECT_EQ(host.wait_exit(), 1); // it registers no driver, so no device can be switched on
    const std::string log = host.text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, "(WW) fakesymbols: this server does not provide the symbol \"xf86NoSuchOperation\""))
        << log;
    EXPECT_FALSE(contains(log, "\"xf86Msg\"")) << log;
    EXPECT_TRUE(contains(log, "(EE) No input driver matching `zelvotouch'")) << log;
}

TEST(HostEndToEnd, TouchMovesAndClicksTheRealPointerOnAnXDisplay)
{
    VirtualDisplay x;
    ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";

    Session s;
    ASSERT_TRUE(s.start({}, {"-display", x.name()})) << s.host().text(ChildProcess::Err);
    EXPECT_TRUE(contains(s.host().text(ChildProcess::Err), "(--) screen 0: 1024x768 pixels"));
    s.play("down 1000 500");
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Out, [](const std::string &l) { return contains(l, "press"); }));
    EXPECT_EQ(query_pointer(x.name()), (PointerState{512, 192, 1u}));
    s.play("move 1200 600; up");
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Out, [](const std::string &l) { return contains(l, "release"); }));
    EXPECT_EQ(query_pointer(x.name()), (PointerState{614, 230, 0u}));
    s.finish();
}

namespace {

bool pointer_buttons_are(const std::string &display, unsigned buttons)
{
    const auto state = query_pointer(display);
    return state && state->buttons == buttons;
}

// A touch held down on the display: its press has reached the display and its event lines are read.
void hold_a_touch(Session &s, const std::string &display)
{
    s.play("down 1000 500");
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Out, [](const std::string &l) { return contains(l, "press"); }))
        << s.host().text(ChildProcess::Err);
    ASSERT_TRUE(pointer_buttons_are(display, 1u));
}

} // namespace

// The display does not reset between clients (as a desktop does not): a button the host pressed stays pressed
// there after the host is gone unless the host releases it.
TEST(HostEndToEnd, NoButtonStaysHeldOnTheDisplayOnceTheDeviceIsOff)
{
    struct Case {
        const char *name;
        int signal_number; // 0: the controller hangs the line up instead
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"hang-up", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        Session s;
        ASSERT_TRUE(s.start({}, {"-display", x.name()})) << s.host().text(ChildProcess::Err);
        hold_a_touch(s, x.name());
        if (c.signal_number != 0) {
            EXPECT_EQ(s.host().stop(c.signal_number), 0);
            EXPECT_TRUE(contains(s.host().text(ChildProcess::Err), ": switched off"));
        } else {
            s.play("hangup");
            EXPECT_TRUE(s.host().wait_for_line(ChildProcess::Err, [](const std::string &l) {
                return contains(l, "(WW)") && contains(l, "hung up");
            }));
        }
        EXPECT_TRUE(eventually([&] { return pointer_buttons_are(x.name(), 0u); }, 10)) << "button 1 stays held";
        // The release on the display is the host's own: no event line of the driver's says it.
        EXPECT_FALSE(contains(s.host().text(ChildProcess::Out), "release")) << s.host().text(ChildProcess::Out);
        if (c.signal_number == 0) {
            EXPECT_EQ(s.host().stop(SIGTERM), 0);
        }
    }
}

TEST(HostEndToEnd, LosingTheDisplayDuringATouchEndsTheHostAtOnceWithTheDevicesOff)
{
    std::optional<VirtualDisplay> x(std::in_place);
    const std::string name = x->name();
    Session s;
    ASSERT_TRUE(s.start({}, {"-display", name})) << s.host().text(ChildProcess::Err);
    hold_a_touch(s, name);
    x.reset(); // the X server ends

    // Generous: the host is to notice the closed connection at once, not at the next touch.
    const auto status = s.host().wait_exit(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the host did not notice; log:\n" << s.host().text(ChildProcess::Err);
    EXPECT_EQ(*status, 1);
    const std::string log = s.host().text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, "(EE) the X display \"" + name + "\" closed the connection")) << log;
    EXPECT_TRUE(contains(log, label("touch", s.port()) + ": switched off")) << log;
    EXPECT_EQ(s.host().text(ChildProcess::Out), "motion 512 192\nbutton 1 press 512 192\n");
}

// Started as a service may be, with standard output and error closed: the X connection must not take their
// numbers, or the event lines would be written into the X protocol stream.
TEST(HostEndToEnd, RunsWithItsStandardOutputAndErrorClosed)
{
    VirtualDisplay x;
    Session s;
    ChildProcess host({"/bin/sh", "-c", "exec \"$@\" >&- 2>&-", "sh", ZELVO_HOST, "-config",
                       s.dir().file("z.conf", config_text({{"Device", s.tty()}})), "-module", ZELVO_MODULE,
                       "-display", x.name()});
    // The host says nothing: the touch is played again until the display shows it, since the device is
    // switched on unseen.
    EXPECT_TRUE(eventually(
        [&] {
            s.play("down 1000 500");
            return query_pointer(x.name()) == PointerState{512, 192, 1u};
        },
        15));
    EXPECT_TRUE(host.running());
    EXPECT_EQ(host.stop(SIGTERM), 0);
    EXPECT_EQ(query_pointer(x.name()), (PointerState{512, 192, 0u}));
}

// There is no log file to look errors up in: -verbose 0 hides only the lines that carry a level.
TEST(HostEndToEnd, ErrorsAndWarningsPrintAtVerbosityZero)
{
    struct Case {
        std::string module;
        std::vector<std::string> lines;
    };
    TempDir dir;
    const Case cases[] = {
        {dir.path() + "/missing_drv.so", {"(EE) cannot load module " + dir.path() + "/missing_drv.so"}},
        {fake_modules().at("fakesymbols"),
         {"(WW) fakesymbols: this server does not provide the symbol \"xf86NoSuchOperation\"",
          "(EE) No input driver matching `zelvotouch'", "(EE) no input device could be switched on"}},
    };
    const std::string config = dir.file("z.conf", config_text({{"Device", "/dev/null"}}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        ChildProcess host({ZELVO_HOST, "-config", config, "-module", c.module, "-verbose", "0"});
        EXPECT_EQ(host.wait_exit(), 1);
        const std::string log = host.text(ChildProcess::Err);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(contains(log, line)) << log;
        EXPECT_FALSE(contains(log, "(II)")) << log;
    }
}

// Each mistake is named for what it is, not by its consequence.
TEST(HostEndToEnd, MistakesInTheCommandLineAreNamed)
{
    struct Case {
        const char *name;
        std::vector<std::string> args; // after the program
        std::string line;
    };
    TempDir dir;
    const std::string config = dir.file("z.conf", config_text({{"Device", "/dev/null"}}));
    const std::string unterminated = dir.file("unterminated.conf", "Section \"InputDevice\"\n  Identifier \"touch\"\n"
                                                                   "  Driver \"zelvotouch\"\n  Option \"Device\n"
                                                                   "EndSection\n");
    const std::string no_device = dir.file("screens.conf", "Section \"Screen\"\n  Identifier \"s\"\nEndSection\n");
    const Case cases[] = {
        {"configuration is a directory",
         {"-config", dir.path()},
         "(EE) cannot read the configuration file " + dir.path() + ": it is a directory"},
        // A configuration without end is not read on without bound.
        {"configuration never ends",
         {"-config", "/dev/zero"},
         "(EE) cannot read the configuration file /dev/zero: it is larger than 64 MiB"},
        {"syntax error", {"-config", unterminated}, "(EE) " + unterminated + ":4: unterminated quoted string"},
        {"no InputDevice section",
         {"-config", no_device},
         "(EE) the configuration file " + no_device + " has no InputDevice section"},
        {"configuration cannot be read",
         {"-config", "/proc/self/mem"},
         "(EE) cannot read the configuration file /proc/self/mem: Input/output error"},
        {"-xtest without DISPLAY", {"-config", config, "-xtest"}, "(EE) DISPLAY is not set"},
        // A module named without a slash is a file of the current directory, not a library to search for.
        {"module name without a slash",
         {"-config", config, "-module", "libc.so.6"},
         "(EE) cannot load module libc.so.6: ./libc.so.6: cannot open shared object file: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-C", dir.path(), ZELVO_HOST};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess host(argv);
        EXPECT_EQ(host.wait_exit(), 1);
        const std::string log = host.text(ChildProcess::Err);
        EXPECT_TRUE(contains(log, c.line)) << log;
        EXPECT_FALSE(contains(log, "no input device could be switched on")) << log;
    }
}

// The module is found as the README says: beside the program by default (in the build tree too, as installed),
// and by a name in the current directory.
TEST(HostEndToEnd, ModuleIsFoundBesideTheProgramOrInTheCurrentDirectory)
{
    TempDir dir;
    const std::string port = dir.path() + "/port";
    ASSERT_EQ(mkfifo(port.c_str(), 0600), 0);
    const std::string config = dir.file("z.conf", config_text({{"Device", port}}));
    ASSERT_EQ(symlink(ZELVO_MODULE, (dir.path() + "/zelvotouch_drv.so").c_str()), 0);
    const std::string host_dir = std::string(ZELVO_HOST).substr(0, std::string(ZELVO_HOST).rfind('/'));
    struct Case {
        std::vector<std::string> module_args;
        std::string loaded;
    };
    const Case cases[] = {
        {{}, host_dir + "/zelvotouch_drv.so"},
        {{"-module", "zelvotouch_drv.so"}, "zelvotouch_drv.so"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loaded);
        std::vector<std::string> argv{"env", "-C", dir.path(), ZELVO_HOST, "-config", config, "-screen", "1024x768"};
        argv.insert(argv.end(), c.module_args.begin(), c.module_args.end());
        ChildProcess host(argv);
        EXPECT_TRUE(host.wait_for_line(ChildProcess::Err,
                                       [](const std::string &l) { return contains(l, ": switched on"); }))
            << host.text(ChildProcess::Err);
        EXPECT_TRUE(contains(host.text(ChildProcess::Err), "(II) Loading " + c.loaded + ": module zelvotouch"))
            << host.text(ChildProcess::Err);
        EXPECT_EQ(host.stop(SIGTERM), 0);
    }
}

namespace {

// A section for each (Identifier, port), all with the driver's default DeviceName.
std::string sections(const std::vector<std::pair<std::string, std::string>> &devices)
{
    std::string text;
    for (const auto &[identifier, port] : devices)
        text += "Section \"InputDevice\"\n    Identifier \"" + identifier + "\"\n    Driver \"zelvotouch\"\n"
                "    Option \"Device\" \"" + port + "\"\nEndSection\n";
    return text;
}

// Starts the host on a section for each (Identifier, controller), on the display; answers whether the last one's
// device was switched on. The host holds the terminals open then, and the controllers' links are removed.
bool start_host(std::optional<ChildProcess> &host, const TempDir &dir,
                const std::vector<std::pair<std::string, Controller *>> &devices, const std::string &display)
{
    std::vector<std::pair<std::string, std::string>> ports;
    for (const auto &[identifier, controller] : devices)
        ports.emplace_back(identifier, controller->port());
    host.emplace(std::vector<std::string>{ZELVO_HOST, "-config", dir.file("host.conf", sections(ports)), "-module",
                                          ZELVO_MODULE, "-display", display});
    const auto on = host->wait_for_line(ChildProcess::Err, line_has(label(ports.back().first, ports.back().second) +
                                                                    ": switched on"));
    for (const auto &device : devices)
        device.second->link.remove();
    return on.has_value();
}

// Waits until the host has read every byte that the controller wrote to the terminal.
bool host_read_everything(Session &s)
{
    const int fd = open_terminal_held_by(s.sim().pid(), s.tty(), O_RDONLY | O_NONBLOCK);
    const bool drained = eventually(
        [fd] {
            int queued = -1;
            return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
        },
        15);
    close(fd);
    return drained;
}

} // namespace

// One controller streams packets faster than the display takes events: the other controller's tap still comes out
// and a stop signal still ends the host, since each pass gives each port only a share of its bytes.
TEST(HostEndToEnd, APortThatFloodsStarvesNeitherTheOtherPortNorTheStopSignal)
{
    VirtualDisplay x;
    Controller a(/*fast=*/true), b(/*fast=*/false);
    TempDir dir;
    std::optional<ChildProcess> host;
    ASSERT_TRUE(start_host(host, dir, {{"A", &a}, {"B", &b}}, x.name())) << host->text(ChildProcess::Err);
    a.play("down 1000 1000; jitter 50; hold 1000000");
    ASSERT_TRUE(host->wait_for_line(ChildProcess::Out, line_is("button 1 press 512 384")))
        << host->text(ChildProcess::Err);
    b.play("down 100 100; up");
    // Generous: a host that read A until it ran dry would show the tap only at the end of A's stream, hours away.
    EXPECT_TRUE(host->wait_for_line(ChildProcess::Out, line_is("button 1 release 51 38"), std::chrono::seconds(10)))
        << "B's tap did not come out";
    EXPECT_TRUE(a.sim.running()) << "A's stream ended: it did not flood the host";
    EXPECT_EQ(host->stop(SIGTERM, std::chrono::seconds(5)), 0) << host->text(ChildProcess::Err);
    const std::string log = host->text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, label("A", a.port()) + ": switched off")) << log;
    EXPECT_TRUE(contains(log, label("B", b.port()) + ": switched off")) << log;
}

// The display stops answering while the host has events for it: stopped as a process, or grabbed by another
// client. A stop signal still ends the host at once; without one, the host gives up on the display by itself.
// Either way it says that the display did not answer, switches its device off and exits 1.
TEST(HostEndToEnd, AStalledDisplayDoesNotKeepTheHostFromEnding)
{
    enum Stall { Stopped, Grabbed };
    struct Case {
        const char *name;
        Stall stall;
        int signal_number; // 0: none is sent
        std::string line;
    };
    const Case cases[] = {
        {"SIGTERM, server stopped", Stopped, SIGTERM, "did not answer: buttons it holds may stay pressed"},
        {"SIGINT, server stopped", Stopped, SIGINT, "did not answer: buttons it holds may stay pressed"},
        {"SIGHUP, server stopped", Stopped, SIGHUP, "did not answer: buttons it holds may stay pressed"},
        {"SIGTERM, server grabbed", Grabbed, SIGTERM, "did not answer: buttons it holds may stay pressed"},
        {"no signal, server stopped", Stopped, 0,
         "did not answer within 10 s: buttons it holds may stay pressed; switching every device off"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        const pid_t server = x_server_pid(x.name());
        ASSERT_GT(server, 0);
        Session s;
        ASSERT_TRUE(s.start({}, {"-display", x.name()})) << s.host().text(ChildProcess::Err);
        hold_a_touch(s, x.name());

        std::optional<ServerGrab> grab;
        if (c.stall == Stopped)
            ASSERT_EQ(kill(server, SIGSTOP), 0);
        else
            ASSERT_TRUE(grab.emplace(x.name()).held());
        // One packet: the host has read all of it before its event waits for the display.
        s.play("move 1500 1500");
        ASSERT_TRUE(host_read_everything(s));

        std::optional<int> status;
        if (c.signal_number != 0) {
            // Generous: the host is to end within about two seconds.
            status = s.host().stop(c.signal_number, std::chrono::seconds(6));
        } else {
            status = s.host().wait_exit(std::chrono::seconds(30));
        }
        if (c.stall == Stopped)
            kill(server, SIGCONT);
        grab.reset();
        ASSERT_TRUE(status.has_value()) << "the host still waits for the display";
        EXPECT_EQ(*status, 1);
        const std::string log = s.host().text(ChildProcess::Err);
        EXPECT_TRUE(contains(log, "(EE) the X display \"" + x.name() + "\" " + c.line)) << log;
        EXPECT_TRUE(contains(log, label("touch", s.port()) + ": switched off")) << log;
    }
}

// As the X server keeps a pointer's button down while any of its devices holds it, the display's button 1 stays
// down until the last of two touching devices lets go, by lifting or by going off. Each device's own event lines
// stay as they are.
TEST(HostEndToEnd, AButtonStaysDownWhileAnyDeviceHoldsIt)
{
    struct Case {
        const char *name;
        const char *a_lets_go; // A's script: lift the finger, or hang the line up
        Lines a_lines;
    };
    const Case cases[] = {
        {"A lifts", "up", {"motion 512 192", "button 1 press 512 192", "button 1 release 512 192"}},
        {"A's line hangs up", "hangup", {"motion 512 192", "button 1 press 512 192"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualDisplay x;
        Controller a, b;
        TempDir dir;
        std::optional<ChildProcess> host;
        ASSERT_TRUE(start_host(host, dir, {{"A", &a}, {"B", &b}}, x.name())) << host->text(ChildProcess::Err);
        Lines lines;
        auto expect_line = [&](const std::string &line) {
            const auto got = host->wait_for_line(ChildProcess::Out, [&](const std::string &l) {
                lines.push_back(l);
                return l == line;
            });
            ASSERT_TRUE(got) << "no \"" << line << "\"; log:\n" << host->text(ChildProcess::Err);
        };

        a.play("down 1000 500");
        expect_line("button 1 press 512 192");
        b.play("down 200 400");
        expect_line("button 1 press 102 153");
        EXPECT_TRUE(pointer_buttons_are(x.name(), 1u));

        a.play(c.a_lets_go);
        if (std::string(c.a_lets_go) == "up")
            expect_line("button 1 release 512 192");
        else
            ASSERT_TRUE(host->wait_for_line(ChildProcess::Err, line_is("(WW) " + label("A", a.port()) + kHungUp)));
        // B moves: once its line is out, whatever A's letting go did has reached the display.
        b.play("move 300 400");
        expect_line("motion 153 153");
        EXPECT_TRUE(pointer_buttons_are(x.name(), 1u)) << "B's touch was released with A's";

        b.play("up");
        expect_line("button 1 release 153 153");
        EXPECT_TRUE(pointer_buttons_are(x.name(), 0u)) << "the last holder's release did not take effect";
        EXPECT_EQ(host->stop(SIGTERM), 0);

        // Each device's lines, picked from the mixed stream by their places.
        Lines a_lines, b_lines;
        for (const std::string &l : lines)
            (contains(l, " 512 192") ? a_lines : b_lines).push_back(l);
        EXPECT_EQ(a_lines, c.a_lines);
        EXPECT_EQ(b_lines, (Lines{"motion 102 153", "button 1 press 102 153", "motion 153 153",
                                  "button 1 release 153 153"}));
    }
}

// A USB serial adapter pulled out mid-touch and plugged in again: its name (a link, as /dev/serial/by-id names are)
// goes away and then names the new terminal. The held button is released while the port is out, and once the port is
// back the device is switched on again by itself: a tap on the new controller reaches the display.
TEST(HostEndToEnd, APortThatComesBackIsSwitchedOnAgain)
{
    VirtualDisplay x;
    Controller replugged; // made first, so that it ends only after the host
    Session s;
    ASSERT_TRUE(s.start({}, {"-display", x.name()})) << s.host().text(ChildProcess::Err);
    const std::string switched_on = "(II) " + label("touch", s.port()) + ": switched on";
    hold_a_touch(s, x.name());
    s.play("hangup");
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Err, line_has("hung up or failed")))
        << s.host().text(ChildProcess::Err);
    EXPECT_TRUE(eventually([&] { return pointer_buttons_are(x.name(), 0u); }, 10)) << "button 1 stays held";

    s.link().point_at(replugged.tty);
    // Generous: the host tries again every second.
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Err, line_is(switched_on))) << s.host().text(ChildProcess::Err);
    s.link().remove();
    replugged.play("down 1500 1500; up");
    ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Out, line_is("button 1 release 768 576")))
        << s.host().text(ChildProcess::Err);
    EXPECT_EQ(query_pointer(x.name()), (PointerState{768, 576, 0u}));
    s.finish();
}

// Two panels with the driver's default name: the host's own lines tell them apart by their sections and ports, while
// the driver's lines stay as the driver writes them.
TEST(HostEndToEnd, TheHostsLinesTellTwoPanelsApart)
{
    VirtualDisplay x;
    Controller left, right;
    TempDir dir;
    std::optional<ChildProcess> host;
    ASSERT_TRUE(start_host(host, dir, {{"Left panel", &left}, {"Right panel", &right}}, x.name()))
        << host->text(ChildProcess::Err);
    right.play("hangup");
    ASSERT_TRUE(host->wait_for_line(ChildProcess::Err, line_has("hung up or failed"))) << host->text(ChildProcess::Err);
    left.play("down 1000 500; up");
    ASSERT_TRUE(host->wait_for_line(ChildProcess::Out, line_is("button 1 release 512 192")))
        << host->text(ChildProcess::Err);
    EXPECT_EQ(host->stop(SIGTERM), 0);

    const std::string log = host->text(ChildProcess::Err);
    const std::string left_panel = label("Left panel", left.port()), right_panel = label("Right panel", right.port());
    for (const std::string &line : {"(II) " + left_panel + ": switched on", "(II) " + right_panel + ": switched on",
                                     "(WW) " + right_panel + kHungUp, "(II) " + left_panel + ": switched off"})
        EXPECT_EQ(count_lines_with(log, line), 1u) << line << "\n" << log;
    EXPECT_FALSE(contains(log, right_panel + ": switched off")) << log;
    EXPECT_EQ(count_lines_with(log, "(II) XINPUT: Adding extended input device \"ZelvoTouch TouchScreen\""), 2u) << log;
}

// Started with SIGHUP ignored (nohup) or SIGINT ignored (a background job of a non-interactive shell), the host keeps
// them ignored and goes on working; SIGTERM still ends it.
TEST(HostEndToEnd, AnIgnoredHangUpOrInterruptStaysIgnored)
{
    struct Case {
        const char *name;
        std::vector<std::string> launcher;
        int ignored;
    };
    const Case cases[] = {
        {"nohup", {"nohup"}, SIGHUP},
        {"SIGINT ignored by the shell", {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"}, SIGINT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.run_under(c.launcher);
        ASSERT_TRUE(s.start({})) << s.host().text(ChildProcess::Err);
        ASSERT_EQ(kill(s.host().pid(), c.ignored), 0);
        // A host that took the signal would end before it read the touch.
        EXPECT_EQ(s.events_of("down 1000 500; up"),
                  (Lines{"motion 512 192", "button 1 press 512 192", "button 1 release 512 192"}));
        EXPECT_FALSE(contains(s.host().text(ChildProcess::Err), "Caught a signal"));
        s.finish(SIGTERM);
    }
}

// On a display of two screens of different sizes, a device with ScreenNumber puts the pointer on its screen, wherever
// the pointer was: both ways round.
TEST(HostEndToEnd, ScreenNumberTakesThePointerToItsScreen)
{
    struct Case {
        const char *screen_number;
        PointerPlace before;
        const char *press;
        PointerPlace after;
    };
    const Case cases[] = {
        {"1", {0, 10, 10}, "button 1 press 480 360", {1, 480, 360}},
        {"0", {1, 10, 10}, "button 1 press 600 450", {0, 600, 450}},
    };
    VirtualDisplay x({{800, 600}, {640, 480}});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("ScreenNumber ") + c.screen_number);
        ASSERT_TRUE(place_pointer(x.name(), c.before));
        ASSERT_EQ(pointer_place(x.name()), c.before);
        Session s;
        ASSERT_TRUE(s.start({{"ScreenNumber", c.screen_number}}, {"-display", x.name()}))
            << s.host().text(ChildProcess::Err);
        s.play("down 1500 1500");
        ASSERT_TRUE(s.host().wait_for_line(ChildProcess::Out, line_is(c.press))) << s.host().text(ChildProcess::Err);
        EXPECT_EQ(pointer_place(x.name()), c.after);
        s.finish();
    }
}

// Event lines that cannot be written are reported once, with the system's reason, and the host goes on.
TEST(HostEndToEnd, AFailingEventOutputIsReportedOnceAndTheHostGoesOn)
{
    struct Case {
        const char *name;
        const char *redirect; // of standard output; empty: a pipe whose reader goes away
        const char *reason;
    };
    const Case cases[] = {
        {"a full device", ">/dev/full", "No space left on device"},
        {"a pipe without a reader", "", "Broken pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        int output[2] = {-1, -1};
        std::string redirect = c.redirect;
        if (redirect.empty()) {
            ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
            redirect = ">&" + std::to_string(output[1]) + " " + std::to_string(output[1]) + ">&-";
        }
        ChildProcess host({"/bin/sh", "-c", "exec \"$@\" " + redirect, "sh", ZELVO_HOST, "-config",
                           s.dir().file("z.conf", config_text({{"Device", s.tty()}})), "-module", ZELVO_MODULE,
                           "-screen", "1024x768"},
                          {}, output[1]);
        if (output[1] >= 0)
            close(output[1]);
        ASSERT_TRUE(host.wait_for_line(ChildProcess::Err, line_has("switched on"))) << host.text(ChildProcess::Err);
        if (output[0] >= 0)
            close(output[0]); // the reader goes away

        s.play("down 1000 500; up");
        EXPECT_TRUE(host.wait_for_line(ChildProcess::Err, line_has("(WW) cannot write event lines to standard output")))
            << host.text(ChildProcess::Err);
        s.play("down 1000 500; up");
        EXPECT_TRUE(host_read_everything(s));
        EXPECT_TRUE(host.running());
        EXPECT_EQ(host.stop(SIGTERM), 0);
        const std::string log = host.text(ChildProcess::Err);
        EXPECT_TRUE(contains(log, std::string("(WW) cannot write event lines to standard output: ") + c.reason)) << log;
        EXPECT_EQ(count_lines_with(log, "(WW)"), 1u) << log;
        EXPECT_TRUE(contains(log, "switched off")) << log;
    }
}

// While the host waits for room on a standard output that nobody reads, the display goes away: the host notices at
// once, as its main loop would.
TEST(HostEndToEnd, LosingTheDisplayWhileTheOutputIsFullEndsTheHost)
{
    std::optional<VirtualDisplay> x(std::in_place);
    const std::string name = x->name();
    Session s;
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    fcntl(output[1], F_SETPIPE_SZ, 8192); // fills sooner
    ChildProcess host({"/bin/sh", "-c",
                       "exec \"$@\" >&" + std::to_string(output[1]) + " " + std::to_string(output[1]) + ">&-", "sh",
                       ZELVO_HOST, "-config", s.dir().file("z.conf", config_text({{"Device", s.tty()}})), "-module",
                       ZELVO_MODULE, "-display", name},
                      {}, output[1]);
    close(output[1]);
    ASSERT_TRUE(host.wait_for_line(ChildProcess::Err, line_has("switched on"))) << host.text(ChildProcess::Err);
    s.play("down 0 0; move 1999 1999 1000; move 0 0 1000; move 1999 1999 1000");
    ASSERT_TRUE(wait_for_backed_up_pipe(output[0])); // the host's next lines wait for a reader
    x.reset(); // the X server ends

    // Generous: the host is to notice at once.
    const auto status = host.wait_exit(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the host did not notice; log:\n" << host.text(ChildProcess::Err);
    EXPECT_EQ(*status, 1);
    const std::string log = host.text(ChildProcess::Err);
    EXPECT_TRUE(contains(log, "(EE) the X display \"" + name + "\" closed the connection")) << log;
    EXPECT_TRUE(contains(log, label("touch", s.tty()) + ": switched off")) << log;
    close(output[0]);
}

// Screen sizes are whole numbers of pixels from 1 to 32767: nothing is wrapped into range.
TEST(HostEndToEnd, ScreenSizesOutOfRangeAreRefused)
{
    TempDir dir;
    const std::string config = dir.file("z.conf", config_text({{"Device", "/dev/null"}}));
    for (const char *size : {"4294967297x4294968064", "1024x4294967297", "0x768", "1024x32768", "-1024x768",
                             "+1024x768", " 1024x768", "1024x768x", "1024X768", "x768"}) {
        SCOPED_TRACE(size);
        ChildProcess host({ZELVO_HOST, "-config", config, "-module", ZELVO_MODULE, "-screen", size});
        EXPECT_EQ(host.wait_exit(), 2);
        EXPECT_TRUE(contains(host.text(ChildProcess::Err),
                             "-screen takes WIDTHxHEIGHT in pixels, each from 1 to 32767, not \"" + std::string(size) +
                                 "\""))
            << host.text(ChildProcess::Err);
    }
    ChildProcess largest({ZELVO_HOST, "-config", config, "-module", ZELVO_MODULE, "-screen", "32767x32767"});
    EXPECT_TRUE(largest.wait_for_line(ChildProcess::Err, line_has("(++) screen 0: 32767x32767 pixels")))
        << largest.text(ChildProcess::Err);
}
