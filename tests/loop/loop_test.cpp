// The whole loop on Xvfb at 1024x768: calibrate a mounted panel with the real zelvotouchcalX, put its four Option
// lines into the host's configuration, and touch a grid: the pointer must land where the finger touched.
#include "borders.h"
#include "child_process.h"
#include "pty_device.h"
#include "controller_packets.h"
#include "panel.h"
#include "test_files.h"
#include "x_pointer.h"
#include "x_session.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <unistd.h>

using namespace testing_support;
using zelvosim::Panel;
using zelvosim::RawPoint;

namespace {

constexpr int kWidth = 1024, kHeight = 768;
// Where the calibrator centres its markers on a 1024x768 screen: (W/4 - 1, H/4 - 1) and ((3W)/4 - 1, (3H)/4 - 1).
constexpr int kMarker1X = 255, kMarker1Y = 191, kMarker2X = 767, kMarker2Y = 575;
constexpr int kTolerance = 2; // pixels on each axis
// Why a calibrated touch may miss: the calibrator extrapolates as if its markers stood at W/4 and 3W/4, but centres
// them one pixel before (W/4 - 1, (3W)/4 - 1); and every division truncates.
const char *const kExpectedErrors =
    "expected error: +1 pixel on each axis, since the marker centres stand one pixel before the quarter points "
    "that the extrapolation assumes, and up to 1 more from truncating the half distance and the driver's scaling";
constexpr int kScreenWait = 30; // seconds; only a hung program reaches it

// Four ways to mount the panel, each with a raw range unlike the driver's default 0 to 2000. The first marker's and
// the second marker's touches reach the uncalibrated driver at points far apart, so that its two presses can never
// look like a double click to the calibrator.
struct Mounting {
    const char *name;
    Panel panel;
};

const Mounting kMountings[] = {
    {"Normal", {kWidth, kHeight, 180, 3890, 240, 3620, false}},
    {"BothAxesFalling", {kWidth, kHeight, 3900, 150, 3700, 300, false}},
    {"ExchangedLeftRightFalling", {kWidth, kHeight, 3800, 260, 200, 3850, true}},
    {"ExchangedTopBottomFalling", {kWidth, kHeight, 220, 3760, 3880, 160, true}},
};

void PrintTo(const Mounting &m, std::ostream *out) { *out << m.name; }

struct Borders {
    int left, right, top, bottom;
};

std::string describe(const Borders &b)
{
    std::ostringstream out;
    out << "left " << b.left << ", right " << b.right << ", top " << b.top << ", bottom " << b.bottom;
    return out.str();
}

std::string describe(const Panel &p)
{
    return describe(Borders{p.left, p.right, p.top, p.bottom}) + (p.x_along_height ? ", raw X along the height" : "");
}

std::string panel_command(const Panel &p)
{
    std::ostringstream out;
    out << "panel " << p.width << ' ' << p.height << ' ' << p.left << ' ' << p.right << ' ' << p.top << ' '
        << p.bottom << (p.x_along_height ? " x-along-height" : " x-along-width");
    return out.str();
}

// What the calibrator must compute from touches on its two marker centres.
Borders expected_calibration(const Panel &p)
{
    const RawPoint first = p.raw_at(kMarker1X, kMarker1Y), second = p.raw_at(kMarker2X, kMarker2Y);
    Borders b{first.x, second.x, first.y, second.y};
    zelvocal::extrapolate_to_corners(b.left, b.right);
    zelvocal::extrapolate_to_corners(b.top, b.bottom);
    return b;
}

std::string option_lines(const Borders &b)
{
    const std::string file = zelvocal::result_file_text(b.left, b.right, b.top, b.bottom);
    return file.substr(file.find('\n') + 1);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Where one touch put the pointer.
struct Landing {
    int touched_x, touched_y;
    int x, y;
    int dx() const { return x - touched_x; }
    int dy() const { return y - touched_y; }
};

// Xvfb, the controller simulator with the panel, and the host and the calibrator on its lines; the calibrator with a
// /tmp of its own.
class Loop : public testing::Test {
protected:
    VirtualDisplay display{kWidth, kHeight};
    TempDir dir;
    PrivateTmp tmp{{dir.path()}};
    const std::string result_file = tmp.outside(zelvocal::RESULT_FILE_PATH);
    std::optional<ChildProcess> sim, host, calibrator;
    std::string driver_line, calibrator_line;

    // The simulator, with a second terminal for the calibrator when the driver reads the first one.
    void start_simulator(const Panel &panel, bool with_driver)
    {
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        std::vector<std::string> argv{ZELVO_SIM};
        if (with_driver)
            argv.insert(argv.end(), {"--terminals", "2"});
        sim.emplace(argv);
        driver_line = sim->next_line(ChildProcess::Out).value_or("");
        calibrator_line = with_driver ? sim->next_line(ChildProcess::Out).value_or("") : driver_line;
        ASSERT_FALSE(calibrator_line.empty()) << sim->text(ChildProcess::Err);
        play(panel_command(panel));
    }

    void play(const std::string &script) { sim->write_input(script + "\n"); }

    // Plays the script and waits until the simulator has sent all of it, so that no byte of it is still on its way
    // when the test goes on (to restart the host, which drops what reached the port before it).
    void play_all(const std::string &script)
    {
        const std::string sent = "sent " + std::to_string(++scripts_sent_);
        play(script + "; echo " + sent);
        EXPECT_TRUE(sim->wait_for_line(ChildProcess::Out, [&](const std::string &line) { return line == sent; }))
            << "the simulator did not finish \"" << script << "\"";
    }

    int scripts_sent_ = 0;

    // (Re)starts the host on the driver's line with these Option lines, moving the display's pointer.
    void start_host(const std::string &options)
    {
        if (host) {
            ASSERT_EQ(host->stop(SIGTERM), 0) << host->text(ChildProcess::Err);
        }
        const std::string config = "Section \"InputDevice\"\n    Identifier \"touch\"\n    Driver \"zelvotouch\"\n"
                                   "    Option \"Device\" \"" + driver_line + "\"\n" + options + "EndSection\n";
        host.emplace(std::vector<std::string>{ZELVO_HOST, "-config", dir.file("zelvotouch.conf", config), "-module",
                                              ZELVO_MODULE, "-display", display.name()});
        const auto on = host->wait_for_line(ChildProcess::Err, [](const std::string &line) {
            return contains(line, ": switched on") || contains(line, "no input device could be switched on");
        });
        ASSERT_TRUE(on && contains(*on, ": switched on")) << host->text(ChildProcess::Err);
    }

    void start_calibrator(XUser &user)
    {
        calibrator.emplace(std::vector<std::string>{ZELVOTOUCHCALX, calibrator_line},
                           Environment{{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"},
                                       {"XDG_RUNTIME_DIR", dir.path()}},
                           -1, &tmp);
        ASSERT_TRUE(user.wait_for_window(kScreenWait)) << "no full-screen window\n" << calibrator->text(ChildProcess::Err);
        ASSERT_TRUE(wait_for_marker(user, kMarker1X, kMarker1Y)) << "no first marker at (255, 191)";
    }

    static bool wait_for_marker(XUser &user, int x, int y)
    {
        return user.wait_for_screen([&](const Screenshot &s) { return is_marker_at(s.marker(), x, y); },
                                    kScreenWait);
    }

    // The result file once the calibrator has written all five lines.
    std::string wait_for_result() const
    {
        std::string text;
        eventually(
            [&] {
                text = read_file(result_file);
                return std::count(text.begin(), text.end(), '\n') == 5;
            },
            kScreenWait);
        return text;
    }

    // The "just touch" way: the finger rests on each marker until the calibrator moves on, as a user's does. The
    // driver's press at the touch-down starts the calibrator's reading, which opens its line only then: it misses
    // the touch-down and takes its reading from the reports of the resting finger.
    std::string calibrate_by_touch(XUser &user)
    {
        play("down " + std::to_string(kMarker1X) + " " + std::to_string(kMarker1Y) + "; rest");
        EXPECT_TRUE(wait_for_marker(user, kMarker2X, kMarker2Y)) << "no second marker after touching the first";
        play_all("up");
        play("down " + std::to_string(kMarker2X) + " " + std::to_string(kMarker2Y) + "; rest");
        const std::string result = wait_for_result();
        play_all("up");
        return result;
    }

    // The Return-and-touch way, with no driver: Return starts each reading, then the finger touches the marker for
    // a touch-down and 35 reports; the 30th completes the reading.
    std::string calibrate_by_return(XUser &user)
    {
        user.key("Return");
        play_all("down " + std::to_string(kMarker1X) + " " + std::to_string(kMarker1Y) + "; hold 35; up");
        EXPECT_TRUE(wait_for_marker(user, kMarker2X, kMarker2Y)) << "no second marker after touching the first";
        user.key("Return");
        play_all("down " + std::to_string(kMarker2X) + " " + std::to_string(kMarker2Y) + "; hold 35; up");
        return wait_for_result();
    }

    void end_calibrator(XUser &user)
    {
        user.key("Escape");
        EXPECT_EQ(calibrator->wait_exit(std::chrono::seconds(kScreenWait)), 0) << "the calibrator did not end with 0";
    }

    // Taps every point of a grid that spans the screen, edges included; answers where each tap left the pointer.
    std::vector<Landing> tap_grid()
    {
        std::vector<Landing> landings;
        for (int row = 0; row < 6; ++row)
            for (int column = 0; column < 6; ++column) {
                const int x = column * (kWidth - 1) / 5, y = row * (kHeight - 1) / 5;
                play("down " + std::to_string(x) + " " + std::to_string(y) + "; up");
                const auto release = host->wait_for_line(
                    ChildProcess::Out, [](const std::string &line) { return starts_with(line, "button 1 release"); });
                if (!release) {
                    ADD_FAILURE() << "no release for the tap at (" << x << ", " << y << ")\n"
                                  << host->text(ChildProcess::Err);
                    return landings;
                }
                const auto pointer = query_pointer(display.name());
                if (!pointer) {
                    ADD_FAILURE() << "cannot read the pointer of " << display.name();
                    return landings;
                }
                landings.push_back({x, y, pointer->x, pointer->y});
            }
        return landings;
    }
};

// Reports the largest miss on each axis and fails for every tap that misses by more than the tolerance.
void expect_landings_within(const std::vector<Landing> &landings, int tolerance, const std::string &why)
{
    ASSERT_FALSE(landings.empty());
    const Landing *worst_x = &landings[0], *worst_y = &landings[0];
    for (const Landing &l : landings) {
        EXPECT_TRUE(std::abs(l.dx()) <= tolerance && std::abs(l.dy()) <= tolerance)
            << "the touch at (" << l.touched_x << ", " << l.touched_y << ") put the pointer at (" << l.x << ", "
            << l.y << "): " << l.dx() << ", " << l.dy() << " pixels off\n"
            << why;
        if (std::abs(l.dx()) > std::abs(worst_x->dx()))
            worst_x = &l;
        if (std::abs(l.dy()) > std::abs(worst_y->dy()))
            worst_y = &l;
    }
    std::ostringstream figures;
    figures << "worst error over " << landings.size() << " touches: x " << std::showpos << worst_x->dx()
            << std::noshowpos << " px at (" << worst_x->touched_x << ", " << worst_x->touched_y << "), y "
            << std::showpos << worst_y->dy() << std::noshowpos << " px at ("
            << worst_y->touched_x << ", " << worst_y->touched_y << ")";
    testing::Test::RecordProperty("worst_error", figures.str());
    std::cout << "[  FIGURES ] " << figures.str() << "\n";
}

class Mountings : public Loop, public testing::WithParamInterface<Mounting> {
protected:
    // Calibrates by touch through the driver or by Return without it; the result file must hold the borders that the
    // raw points under the two marker centres give. Then the host runs with its four Option lines, and a grid of
    // touches must land within the tolerance.
    void calibrate_then_touch(bool with_driver)
    {
        const Panel &panel = GetParam().panel;
        ASSERT_NO_FATAL_FAILURE(start_simulator(panel, with_driver));
        if (with_driver) {
            ASSERT_NO_FATAL_FAILURE(start_host(""));
        }
        XUser user(display.name());
        ASSERT_NO_FATAL_FAILURE(start_calibrator(user));

        const std::string result = with_driver ? calibrate_by_touch(user) : calibrate_by_return(user);
        const Borders expected = expected_calibration(panel);
        ASSERT_EQ(result, zelvocal::result_file_text(expected.left, expected.right, expected.top, expected.bottom))
            << "the readings were not the raw points under the marker centres";
        end_calibrator(user);

        ASSERT_NO_FATAL_FAILURE(start_host(result.substr(result.find('\n') + 1)));
        expect_landings_within(tap_grid(), kTolerance,
                               "calibrated " + describe(expected) + "; the panel's " + describe(panel) + "\n" +
                                   kExpectedErrors);
    }
};

// The panel's own corners as the borders: every touch lands on its pixel exactly. This holds the panel model, the
// driver's mapping and the host's pointer to each other, so any error of the loop below is the calibration's.
TEST_P(Mountings, TrueBordersLandExactly)
{
    const Panel &panel = GetParam().panel;
    ASSERT_NO_FATAL_FAILURE(start_simulator(panel, /*with_driver=*/true));
    ASSERT_NO_FATAL_FAILURE(start_host(option_lines({panel.left, panel.right, panel.top, panel.bottom})));
    expect_landings_within(tap_grid(), 0, "the panel's " + describe(panel));
}

// Calibration by touch, the driver's press starting each reading; then the host restarted with the result.
TEST_P(Mountings, JustTouchCalibrationLandsWithinTwoPixels)
{
    calibrate_then_touch(/*with_driver=*/true);
}

// Calibration by Return and a touch, with no driver running; then the host started with the result.
TEST_P(Mountings, ReturnAndTouchCalibrationLandsWithinTwoPixels)
{
    calibrate_then_touch(/*with_driver=*/false);
}

// The read-error screen as a failed reading leaves it: the failure's message at (204, 256) above the read-error text
// at (256, 384), and no marker.
bool read_error_screen(const Screenshot &s)
{
    return s.count_red() == 0 && s.count_ink(204, 243, 300, 16) > 50 && s.count_ink(256, 371, 300, 16) > 50;
}

// With the driver's long press on, a finger left resting on the first marker after its reading gives a right click,
// which starts the second reading with the finger still there. Two readings at one spot are no calibration: the
// calibrator refuses them and leaves the result file alone; R starts over, and readings started with Return (after
// which presses, the long press's too, start none) give the calibration.
TEST_F(Loop, LongPressOnTheFirstMarkerIsRefusedAsTwoReadingsAtOneSpot)
{
    const Panel &panel = kMountings[1].panel;
    ASSERT_NO_FATAL_FAILURE(start_simulator(panel, /*with_driver=*/true));
    ASSERT_NO_FATAL_FAILURE(start_host("    Option \"RBDelay\" \"1\"\n"));
    XUser user(display.name());
    ASSERT_NO_FATAL_FAILURE(start_calibrator(user));
    std::ofstream(result_file) << "earlier result";

    play("down " + std::to_string(kMarker1X) + " " + std::to_string(kMarker1Y) + "; rest");
    EXPECT_TRUE(user.wait_for_screen(read_error_screen, kScreenWait)) << "no read-error screen";
    play_all("up");
    // The second marker touched in its turn: a press on the read-error screen does nothing.
    play_all("down " + std::to_string(kMarker2X) + " " + std::to_string(kMarker2Y) + "; hold 100; up");
    EXPECT_TRUE(read_error_screen(user.screenshot())) << "the read-error screen changed";
    EXPECT_EQ(read_file(result_file), "earlier result");

    user.key("r");
    ASSERT_TRUE(wait_for_marker(user, kMarker1X, kMarker1Y)) << "R did not start over";
    user.key("Return");
    play("down " + std::to_string(kMarker1X) + " " + std::to_string(kMarker1Y) + "; rest");
    EXPECT_TRUE(wait_for_marker(user, kMarker2X, kMarker2Y)) << "no second marker after touching the first";
    play_all("up");
    user.key("Return");
    play("down " + std::to_string(kMarker2X) + " " + std::to_string(kMarker2Y) + "; rest");
    const std::string result = wait_for_result();
    play_all("up");
    const Borders expected = expected_calibration(panel);
    EXPECT_EQ(result, zelvocal::result_file_text(expected.left, expected.right, expected.top, expected.bottom));
    end_calibrator(user);
}

std::vector<uint8_t> down_packet(int x, int y)
{
    const auto p = zelvosim::controller_packet(zelvosim::Kind::Down, uint16_t(x), uint16_t(y));
    return {p.begin(), p.end()};
}

// The calibrator's terminal carries the line as a serial port would: from its reader's open on, and nothing of what
// came while nobody read it, nor what the last reader left unread.
TEST(SecondTerminal, CarriesTheLineOnlyWhileItIsOpen)
{
    ChildProcess sim({ZELVO_SIM, "--fast", "--terminals", "2"});
    const auto first = sim.next_line(ChildProcess::Out), second = sim.next_line(ChildProcess::Out);
    ASSERT_TRUE(first && second && *first != *second) << sim.text(ChildProcess::Err);
    auto play_all = [&](const std::string &script, const std::string &sent) {
        sim.write_input(script + "; echo " + sent + "\n");
        ASSERT_TRUE(sim.wait_for_line(ChildProcess::Out, [&](const std::string &l) { return l == sent; }));
    };

    ASSERT_NO_FATAL_FAILURE(play_all("down 1 1", "nobody reads"));
    int fd = open_terminal_held_by(sim.pid(), *second, O_RDONLY | O_NONBLOCK);
    ASSERT_NO_FATAL_FAILURE(play_all("down 2 2", "read"));
    EXPECT_EQ(read_bytes(fd, 10), down_packet(2, 2));
    ASSERT_NO_FATAL_FAILURE(play_all("down 3 3", "left unread"));
    close(fd);
    ASSERT_NO_FATAL_FAILURE(play_all("down 4 4", "closed"));
    fd = open_terminal_held_by(sim.pid(), *second, O_RDONLY | O_NONBLOCK);
    ASSERT_NO_FATAL_FAILURE(play_all("down 5 5", "reopened"));
    EXPECT_EQ(read_bytes(fd, 10), down_packet(5, 5));
    close(fd);

    // The driver's terminal, which the simulator holds open, kept all of it.
    fd = open_terminal_held_by(sim.pid(), *first, O_RDONLY | O_NONBLOCK);
    std::vector<uint8_t> all;
    for (int i = 1; i <= 5; ++i) {
        const auto p = down_packet(i, i);
        all.insert(all.end(), p.begin(), p.end());
    }
    EXPECT_EQ(read_bytes(fd, all.size()), all);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Panel, Mountings, testing::ValuesIn(kMountings),
                         [](const testing::TestParamInfo<Mounting> &info) { return std::string(info.param.name); });

} // namespace
