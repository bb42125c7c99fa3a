// The real zelvotouchcalX on Xvfb at 1024x768, its device a pseudo-terminal: whole calibrations as a user runs them.
#include "child_process.h"
#include "packets.h"
#include "pty_device.h"
#include "test_files.h"
#include "x_session.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace caltest;
using namespace testing_support;

namespace {

const char* const USAGE =
    "\nUsage: zelvotouchcalX /dev/ttySx  (x=0,1,2,3... for example:zelvotouchcalX /dev/ttyS0)\n"
    "        If it seems dead for long, press Ctrl+c to kill it.\n"
    "\nAbout:"
    "\n      This zelvotouchcalX(Version:1.2.1) is an X calibration program of ZelvoTouch Screen of RS232 interface "
    "for Linux.\n";

const char* const RESULT_FILE = "/tmp/zelvotouchcalX.tmp";

// Removes a variable from the test's environment, which children inherit, for the life of the object.
class VariableUnset {
public:
    explicit VariableUnset(const char* name) : name_(name)
    {
        if (const char* value = std::getenv(name)) value_ = value;
        unsetenv(name);
    }
    ~VariableUnset()
    {
        if (value_) setenv(name_, value_->c_str(), 1);
    }

private:
    const char* name_;
    std::optional<std::string> value_;
};

std::string result_lines(int left, int right, int top, int bottom)
{
    return "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X.\n"
           "    Option  \"BorderLeft\"    \"" + std::to_string(left) + "\"\n"
           "    Option  \"BorderRight\"   \"" + std::to_string(right) + "\"\n"
           "    Option  \"BorderTop\"    \"" + std::to_string(top) + "\"\n"
           "    Option  \"BorderBottom\"  \"" + std::to_string(bottom) + "\"\n";
}

bool marker_at(const Screenshot& shot, int cx, int cy) { return is_marker_at(shot.marker(), cx, cy); }

bool result_screen(const Screenshot& shot)
{
    // No marker; ink on the heading's and the BorderLeft line's baselines.
    return shot.count_red() == 0 && shot.count_ink(82, 105, 300, 16) > 50 && shot.count_ink(152, 140, 150, 16) > 50;
}

bool open_error_screen(const Screenshot& s)
{
    // err_msg at (204, 192) and the exit hint at (341, 384); no marker
    return s.count_red() == 0 && s.count_ink(204, 179, 300, 16) > 50 && s.count_ink(341, 371, 200, 16) > 50;
}

bool read_error_screen(const Screenshot& s)
{
    // err_msg at (204, 256) and the read-error text at (256, 384); no marker
    return s.count_red() == 0 && s.count_ink(204, 243, 300, 16) > 50 && s.count_ink(256, 371, 300, 16) > 50;
}

bool says_the_result_file_was_not_written(const Screenshot& s)
{
    // Line 7 at (82, 308) runs on past x 700, where the hint naming a written file has long ended.
    return result_screen(s) && s.count_ink(700, 295, 150, 16) > 50;
}

bool exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// One run of the program on its own display, with a /tmp of its own.
class Calibrator : public testing::Test {
protected:
    TempDir temp;
    VirtualDisplay xvfb{1024, 768};
    PtyDevice pty;
    PrivateTmp tmp{{temp.path(), pty.folder()}};
    const std::string result_file = tmp.outside(RESULT_FILE);
    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<XUser> user;

    // Starts the program with the arguments, behind `wrapper` (a command that ends by running its arguments).
    void start(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {})
    {
        std::vector<std::string> argv = wrapper;
        argv.push_back(ZELVOTOUCHCALX);
        argv.insert(argv.end(), args.begin(), args.end());
        program = std::make_unique<ChildProcess>(
            argv, Environment{{"DISPLAY", xvfb.name()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", temp.path()}},
            -1, &tmp);
        user = std::make_unique<XUser>(xvfb.name());
        ASSERT_TRUE(user->wait_for_window(30)) << "no full-screen window";
    }

    void expect_first_marker()
    {
        EXPECT_TRUE(user->wait_for_screen([](const Screenshot& s) { return marker_at(s, 255, 191); }, 30))
            << "first marker not centred at (255, 191)";
    }

    void expect_second_marker()
    {
        EXPECT_TRUE(user->wait_for_screen([](const Screenshot& s) { return marker_at(s, 767, 575); }, 30))
            << "second marker not centred at (767, 575)";
    }

    void expect_result(const std::string& lines)
    {
        EXPECT_TRUE(eventually([&] { return read_file(result_file) == lines; }, 30)) << read_file(result_file);
        EXPECT_TRUE(user->wait_for_screen(result_screen, 30)) << "no result screen";
    }

    void expect_exit_zero_after_esc()
    {
        user->key("Escape");
        const auto status = program->wait_exit(std::chrono::seconds(30));
        ASSERT_TRUE(status) << "still running after Esc";
        EXPECT_EQ(*status, 0);
    }

    // Return and a touch at the first marker, keypad Enter and a touch at the second. The Enter is handled right
    // after the first reading, so the second reading waits for its touch: the second screen must be on the display
    // before that reading blocks.
    void take_readings_by_keys(int x0, int y0, int x1, int y1)
    {
        user->key("Return");
        pty.send(touch(x0, y0));
        user->key("KP_Enter");
        expect_second_marker();
        pty.send(touch(x1, y1));
    }

    void calibrate_by_keys(int x0, int y0, int x1, int y1, const std::string& expected_lines)
    {
        take_readings_by_keys(x0, y0, x1, y1);
        expect_result(expected_lines);
    }
};

TEST_F(Calibrator, ReturnAndTouchAtBothMarkersGiveTheResult)
{
    start({pty.path()});
    expect_first_marker();
    calibrate_by_keys(530, 1490, 1475, 515, result_lines(58, 1947, 1977, 28));
    EXPECT_FALSE(says_the_result_file_was_not_written(user->screenshot())) << "the written file is not named";
    expect_exit_zero_after_esc();
}

TEST_F(Calibrator, ClicksTakeTheReadingsAndDoubleClickEnds)
{
    start({pty.path()});
    expect_first_marker();
    user->click(255, 191);
    pty.send(touch(400, 300));
    expect_second_marker();
    user->click(767, 575, 3);  // any button counts
    pty.send(touch(1200, 900));
    expect_result(result_lines(0, 1600, 0, 1200));
    user->double_click(500, 500);
    const auto status = program->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running after a double click";
    EXPECT_EQ(*status, 0);
}

TEST_F(Calibrator, RStartsOverFromTheResultScreen)
{
    start({pty.path()});
    expect_first_marker();
    calibrate_by_keys(1000, 1000, 1010, 1020, result_lines(995, 1015, 990, 1030));
    user->key("r");
    expect_first_marker();
    EXPECT_EQ(read_file(result_file), result_lines(995, 1015, 990, 1030));  // kept until the next result
    calibrate_by_keys(300, 200, 900, 600, result_lines(0, 1200, 0, 800));
    expect_exit_zero_after_esc();
}

TEST_F(Calibrator, DeviceThatDisappearsGivesTheReadErrorScreen)
{
    start({pty.path()});
    expect_first_marker();
    pty.unplug();  // its path goes first: the reading's open fails, and never finds the terminal's next owner
    user->key("Return");
    EXPECT_TRUE(user->wait_for_screen(read_error_screen, 30)) << "no read-error screen";
    expect_exit_zero_after_esc();
}

TEST_F(Calibrator, UncoveredOpenErrorScreenTriesTheDeviceAgain)
{
    const std::string device = temp.path() + "/device";
    start({device});
    EXPECT_TRUE(user->wait_for_screen(open_error_screen, 30)) << "no open-error screen";
    std::fclose(std::fopen(device.c_str(), "w"));
    {
        // Another window over the whole screen, then gone: the uncovered window paints, and that paint in the
        // start-up state tries the device again.
        ChildProcess cover({"xlogo", "-bg", "red", "-geometry", "1024x768+0+0"}, {{"DISPLAY", xvfb.name()}});
        EXPECT_TRUE(user->wait_for_screen([](const Screenshot& s) { return s.count_red() > 1024 * 768 / 2; }, 30))
            << "the covering window did not show";
    }
    expect_first_marker();
    expect_exit_zero_after_esc();
}

TEST_F(Calibrator, FifoAtTheResultPathIsLeftAloneAndTheResultShows)
{
    // Opening a FIFO for writing would wait for a reader that never comes.
    ASSERT_EQ(mkfifo(result_file.c_str(), 0600), 0);
    start({pty.path()});
    expect_first_marker();
    take_readings_by_keys(530, 1490, 1475, 515);
    EXPECT_TRUE(user->wait_for_screen(says_the_result_file_was_not_written, 30))
        << "no result screen saying that the file was not written";
    struct stat info;
    ASSERT_EQ(lstat(result_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    expect_exit_zero_after_esc();
}

TEST_F(Calibrator, TwoTouchesAtOneSpotAreRefusedAndLeaveTheResultFile)
{
    std::ofstream(result_file) << "earlier result";
    start({pty.path()});
    expect_first_marker();
    // The second touch lands 4 raw units beside the first on X, however far away on Y.
    take_readings_by_keys(1000, 1000, 1004, 2000);
    EXPECT_TRUE(user->wait_for_screen(read_error_screen, 30)) << "no read-error screen";
    EXPECT_EQ(read_file(result_file), "earlier result");
    user->key("r");
    expect_first_marker();
    calibrate_by_keys(1000, 1000, 1010, 2000, result_lines(995, 1015, 500, 2500));
    expect_exit_zero_after_esc();
}

TEST_F(Calibrator, FullFileSystemLeavesNoPartialResultAndTheScreenSaysSo)
{
    // A file-size limit of 100 bytes stands in for a full disk: the five lines do not fit, and with SIGXFSZ ignored
    // the write fails as it would there.
    std::ofstream(result_file) << "earlier result";
    start({pty.path()}, {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=100 \"$@\"", "sh"});
    expect_first_marker();
    take_readings_by_keys(530, 1490, 1475, 515);
    EXPECT_TRUE(user->wait_for_screen(says_the_result_file_was_not_written, 30))
        << "no result screen saying that the file was not written";
    EXPECT_FALSE(exists(result_file)) << "left: \"" << read_file(result_file) << "\"";
    expect_exit_zero_after_esc();
    EXPECT_EQ(program->text(ChildProcess::Err), USAGE);
}

TEST_F(Calibrator, FifoAsTheDeviceShowsTheFirstMarkerAndItsReadingWaitsForAWriter)
{
    const std::string fifo = temp.path() + "/device";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start({fifo});
    expect_first_marker();  // the start-up step's test-open did not wait for a writer
    user->key("Return");
    // The reading opens the FIFO as usual, waiting for a writer; a writer's open succeeds once that reader is there.
    int writer = -1;
    ASSERT_TRUE(eventually([&] { return (writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30))
        << "the reading did not open the FIFO";
    const Bytes bytes = touch(530, 1490);
    EXPECT_EQ(write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    expect_second_marker();
    close(writer);
    expect_exit_zero_after_esc();
}

// ---- Keys that must change nothing ----

enum class Screen { OpenError, FirstMarker, ReadError };

struct IgnoredKeyCase {
    std::string name;
    Screen screen;
    std::vector<std::string> chord;
};

void PrintTo(const IgnoredKeyCase& c, std::ostream* out) { *out << c.name; }

std::vector<IgnoredKeyCase> ignored_key_cases()
{
    const std::pair<const char*, Screen> screens[] = {
        {"OpenError", Screen::OpenError}, {"FirstMarker", Screen::FirstMarker}, {"ReadError", Screen::ReadError}};
    // Tab and Shift+Tab reach Qt's focus chain first; Ctrl+Tab does not; a letter is any key.
    const std::pair<const char*, std::vector<std::string>> chords[] = {
        {"Tab", {"Tab"}}, {"ShiftTab", {"Shift_L", "Tab"}}, {"CtrlTab", {"Control_L", "Tab"}}, {"A", {"a"}}};
    std::vector<IgnoredKeyCase> cases;
    for (const auto& [screen_name, screen] : screens)
        for (const auto& [chord_name, chord] : chords)
            cases.push_back({std::string(screen_name) + "_" + chord_name, screen, chord});
    return cases;
}

class IgnoredKey : public Calibrator, public testing::WithParamInterface<IgnoredKeyCase> {};

TEST_P(IgnoredKey, ChangesNothingAndRStillStartsOver)
{
    const IgnoredKeyCase& c = GetParam();
    // A device file of this test's own: empty, it opens, and a reading from it ends at once with a read error.
    const std::string device = temp.path() + "/device";
    const auto make_device = [&] { std::fclose(std::fopen(device.c_str(), "w")); };
    if (c.screen != Screen::OpenError) make_device();
    start({device});
    const auto first_marker = [](const Screenshot& s) { return marker_at(s, 255, 191); };
    ASSERT_TRUE(user->wait_for_screen(c.screen == Screen::OpenError ? open_error_screen : first_marker, 30))
        << "no start-up screen";
    // A window just shown may still be painted once more as the display settles its size and mapping, which on a
    // loaded machine can come after its first screen is up. Such a paint is the program's own, not the key's: it
    // is let pass before the screen is set up for the key.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    switch (c.screen) {
    case Screen::OpenError:
        make_device();  // openable now: a paint here would run the start-up step and show the first marker
        break;
    case Screen::FirstMarker:
        // Drawn by the start-up step with the blank after "Esc."; a repaint would draw it without.
        break;
    case Screen::ReadError:
        user->key("Return");
        // err_msg is drawn only on entering the screen; a repaint would drop it.
        ASSERT_TRUE(user->wait_for_screen(read_error_screen, 30)) << "no read-error screen";
        break;
    }

    const Screenshot before = user->screenshot();
    user->chord(c.chord);
    // A paint that the key caused shows within milliseconds; the screen is watched for a second.
    int changed = 0;
    user->wait_for_screen([&](const Screenshot& now) { return (changed = now.count_differing(before)) > 0; }, 1);
    EXPECT_EQ(changed, 0) << "pixels changed by the key";

    user->key("r");
    EXPECT_TRUE(user->wait_for_screen([](const Screenshot& s) { return marker_at(s, 255, 191); }, 30))
        << "R did not start over";
    expect_exit_zero_after_esc();
}

INSTANTIATE_TEST_SUITE_P(Calibrator, IgnoredKey, testing::ValuesIn(ignored_key_cases()),
                         [](const testing::TestParamInfo<IgnoredKeyCase>& info) { return info.param.name; });

// ---- The entry: its standard error and the device it takes ----

struct EntryCase {
    const char* name;
    std::vector<std::string> args;  // "DEVICE" stands for the device file, "DISPLAY" for the display name
    bool usage;
    bool uses_device;
    bool runtime_dir = true;  // XDG_RUNTIME_DIR set; without it Qt has its own complaint to make
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class Entry : public testing::TestWithParam<EntryCase> {};

TEST_P(Entry, WritesUsageForAnyArgumentAndTakesTheDeviceFromExactlyOne)
{
    const EntryCase& c = GetParam();
    TempDir temp;
    VirtualDisplay xvfb(1024, 768);
    const PrivateTmp tmp({temp.path()});
    const std::string device = temp.path() + "/device";
    std::fclose(std::fopen(device.c_str(), "w"));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, device.c_str(), IN_OPEN);

    std::vector<std::string> argv = {ZELVOTOUCHCALX};
    for (const std::string& arg : c.args) argv.push_back(arg == "DEVICE" ? device : arg == "DISPLAY" ? xvfb.name() : arg);
    Environment environment{{"DISPLAY", xvfb.name()}, {"QT_QPA_PLATFORM", "xcb"}};
    std::optional<VariableUnset> no_runtime_dir;
    if (c.runtime_dir)
        environment["XDG_RUNTIME_DIR"] = temp.path();
    else
        no_runtime_dir.emplace("XDG_RUNTIME_DIR");
    ChildProcess program(argv, environment, -1, &tmp);
    XUser user(xvfb.name());
    ASSERT_TRUE(user.wait_for_window(30));
    if (c.uses_device) {
        EXPECT_TRUE(user.wait_for_screen([](const Screenshot& s) { return marker_at(s, 255, 191); }, 30));
    }
    user.key("Escape");
    const auto status = program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);

    EXPECT_EQ(program.text(ChildProcess::Err), c.usage ? USAGE : "");
    char events[4096];
    const bool opened = read(watch, events, sizeof events) > 0;
    close(watch);
    EXPECT_EQ(opened, c.uses_device);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Entry,
                         testing::Values(EntryCase{"None", {}, false, false},
                                         EntryCase{"NoneWithoutRuntimeDir", {}, false, false, false},
                                         EntryCase{"OneDevice", {"DEVICE"}, true, true},
                                         EntryCase{"TwoArguments", {"DEVICE", "DEVICE"}, true, false},
                                         EntryCase{"ToolkitOption", {"-display", "DISPLAY"}, true, false}),
                         [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

TEST(CalibratorLosingItsDisplay, SaysWhyOnStandardErrorAndFails)
{
    TempDir temp;
    std::optional<VirtualDisplay> display(std::in_place);  // the test's own, to take away under the program
    const std::string device = temp.path() + "/device";
    std::fclose(std::fopen(device.c_str(), "w"));
    const PrivateTmp tmp({temp.path()});
    ChildProcess program({ZELVOTOUCHCALX, device},
                         {{"DISPLAY", display->name()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_RUNTIME_DIR", temp.path()}},
                         -1, &tmp);
    {
        XUser user(display->name());  // gone before the display is, or its own connection would break too
        ASSERT_TRUE(user.wait_for_window(30)) << "no full-screen window";
        ASSERT_TRUE(user.wait_for_screen([](const Screenshot& s) { return marker_at(s, 255, 191); }, 30));
    }
    display.reset();
    const auto status = program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running without its display";
    EXPECT_NE(*status, 0);
    const std::string err = program.text(ChildProcess::Err);
    ASSERT_EQ(err.substr(0, std::strlen(USAGE)), USAGE);
    // The toolkit's own reason after the usage text.
    EXPECT_THAT(err.substr(std::strlen(USAGE)), ::testing::HasSubstr("X11 connection broke"));
}

TEST(CalibratorWithoutDisplay, SaysWhyOnStandardErrorAndFails)
{
    // An empty DISPLAY names no display to connect to.
    const PrivateTmp tmp;
    ChildProcess program({ZELVOTOUCHCALX}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}, -1, &tmp);
    const auto status = program.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running without a display";
    EXPECT_NE(*status, 0);
    // The toolkit's own reason, not only that it failed.
    EXPECT_THAT(program.text(ChildProcess::Err), ::testing::HasSubstr("could not connect to display"));
}

}  // namespace
