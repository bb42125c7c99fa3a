// The calibration widget in-process on Qt's offscreen platform: touch reader, screens, cursor and the state machine.
#include "borders.h"
#include "marker_check.h"
#include "packets.h"
#include "pty_device.h"
#include "test_files.h"
#include "zelvocalibx11.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace caltest;
using namespace testing_support;

namespace {

const QString PROMPT = "Please Press Enter and Touch the marker or just touch if the Touch Screen is working";
const QString NOTE = "(Note: to exit Press Esc. If it seems dead for long, press Alt+Tab,then kill it.)";
// Differs from NOTE only by the missing space after "Esc.": it is the text the first marker screen
// shows when it is painted again.
const QString NOTE_REPAINTED = "(Note: to exit Press Esc.If it seems dead for long, press Alt+Tab,then kill it.)";
const QString READ_ERROR = "Read device Error!  You can try again.  Press Esc or Double click to quit.";
const QString ONE_SPOT = "Error: Both touches were read at one spot! Make sure you touch each marker in turn!";

DrawOp text(int x, int y, const QString& s) { return {DrawOp::Text, x, y, 0, s}; }
// The size 80 is not compared by describe; the pixel test checks the marker's half width on its
// own.
DrawOp cross(int x, int y) { return {DrawOp::Cross, x, y, 80, QString()}; }

// One line per operation, giving kind, position and text, so a failing EXPECT_EQ shows both
// screens as readable text. Equal strings mean the same operations in the same order.
std::string describe(const std::vector<DrawOp>& ops)
{
    std::ostringstream out;
    for (const DrawOp& op : ops)
        out << (op.kind == DrawOp::Text ? "text" : "cross") << " (" << op.x << "," << op.y << ") "
            << op.text.toStdString() << "\n";
    return out.str();
}

#define EXPECT_SCREEN(widget, ...) \
    EXPECT_EQ(describe((widget).shownScreen()), describe(std::vector<DrawOp>{__VA_ARGS__}))

// The count includes ".", ".." and the descriptor opendir itself holds. These extras are the same
// at every call, so only the difference between two counts means anything.
int open_descriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

int descriptors_open_on(const std::string& path)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    // "." and ".." are not links, so readlinkat fails on them and they are not counted. target is
    // not terminated, so only its first n bytes are compared.
    while (dirent* entry = readdir(dir)) {
        char target[512];
        const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path) ++count;
    }
    closedir(dir);
    return count;
}

// A device file in a private directory whose content a test sets before each reading.
class DeviceFile {
public:
    const std::string& path() const { return path_; }
    void hold(const Bytes& bytes) { std::ofstream(path_, std::ios::binary).write((const char*)bytes.data(), bytes.size()); }
    void remove() { unlink(path_.c_str()); }

private:
    TempDir dir_;
    // Initialised from dir_, which works only because dir_ is declared first and so is built
    // first.
    std::string path_ = dir_.path() + "/device";
};

// Lets Qt deliver what it has queued, including paints that a paint itself scheduled.
void settle()
{
    // Five rounds, because a paint can queue another event that is only handled in the next round.
    for (int round = 0; round < 5; ++round) QApplication::processEvents();
}

// A shown widget of a given size whose first paint (the start-up step) has run.
std::unique_ptr<zelvocalibx11> shown_widget(const std::string& device, int w = 1024, int h = 768)
{
    // The widget takes the device path at construction; the first paint, run by settle, opens the
    // device or shows the open error.
    auto widget = std::make_unique<zelvocalibx11>(device.c_str());
    widget->resize(w, h);
    widget->show();
    settle();
    return widget;
}

// text is empty unless given, so most key events carry only a code and modifiers; the r and R
// events pass their letters.
void key(QWidget& w, int code, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = QString())
{
    QKeyEvent event(QEvent::KeyPress, code, mods, text);
    QApplication::sendEvent(&w, &event);
}

void mouse(QWidget& w, QEvent::Type type, Qt::MouseButton button = Qt::LeftButton, QPoint at = {10, 10})
{
    // The local point and its global mapping both come from at, so the widget sees a consistent
    // position.
    QMouseEvent event(type, QPointF(at), QPointF(w.mapToGlobal(at)), button, button, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

// ---- ReadTouch over a pseudo-terminal ----

int read_touch(zelvocalibx11& w, PtyDevice& pty, int j)
{
    // ReadTouch runs on another thread so that a reading which never completes can be ended. After
    // 30 s the failure is recorded and unplug closes the device, which ends the blocked read, so
    // get() returns instead of hanging.
    auto result = std::async(std::launch::async, [&] { return w.ReadTouch(pty.path().c_str(), j); });
    if (result.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "ReadTouch still waits for bytes";
        pty.unplug();
    }
    return result.get();
}

// bytes are queued before ReadTouch opens the device; x and y are the reading it must give.
struct PtyCase {
    const char* name;
    Bytes bytes;
    int x, y;
};

std::vector<PtyCase> pty_cases()
{
    // The expected reading is the position of the packet that completes it. In WindowEdge8Counts
    // the reports alternate 8 away from the touch-down on both axes and still count, so the last
    // one, (992, 508), completes. In WindowEdge9Restarts a report 9 away on X is followed by 30
    // reports at (1009, 492), and those give the reading.
    const Bytes down = packet(DOWN, 1000, 500), move = packet(MOVE, 1000, 500);
    Bytes edges = down;
    for (int i = 0; i < 30; ++i) edges += i % 2 ? packet(MOVE, 992, 508) : packet(MOVE, 1008, 492);
    return {
        {"ThirtyAfterDown", down + repeat(move, 30), 1000, 500},
        {"TwentyNineDoNotComplete", down + repeat(move, 29) + packet(MOVE, 1002, 498), 1002, 498},
        {"ThirtyOneWithoutDown", repeat(move, 30) + packet(MOVE, 997, 503), 997, 503},
        {"WindowEdge8Counts", edges, 992, 508},
        {"WindowEdge9Restarts", down + repeat(move, 29) + packet(MOVE, 1009, 500) + repeat(packet(MOVE, 1009, 492), 30),
         1009, 492},
        {"BadCheckBytesDropped",
         down + repeat(move, 29) + packet(MOVE, 1001, 500, 0, 7, 0xB5) + packet(MOVE, 1000, 501, 0, 0, 0xB5) +
             packet(MOVE, 999, 500),
         999, 500},
        {"ZeroByte7WithItsCheck", down + repeat(packet(MOVE, 1000, 500, 0, 7), 29) + Bytes{0x55, 0x54, 0x82, 0xE8, 0x03,
                                                                                          0xF4, 0x01, 0x00, 0x07, 0xBC},
         1000, 500},
        {"DoubledStartByte", packet(DOWN, 20, 20) + Bytes{0x55, 0x55, 0x54, 0x82} + repeat(packet(MOVE, 20, 20), 30),
         20, 20},
        {"DataBytes0Aand00", packet(DOWN, 0x0A00, 0x000A) + repeat(packet(MOVE, 0x0A00, 0x000A, 0x0A, 0x0A), 30),
         0x0A00, 0x000A},
    };
}

// Gives gtest the case name, so failure messages do not dump the byte vector.
void PrintTo(const PtyCase& c, std::ostream* out) { *out << c.name; }

class ReadTouchOverPty : public testing::TestWithParam<PtyCase> {};

TEST_P(ReadTouchOverPty, TakesTheReadingAndClosesTheDevice)
{
    const PtyCase& c = GetParam();
    zelvocalibx11 widget;
    PtyDevice pty;
    // One packet past the completing one. The queue must still hold it afterwards, which shows
    // where the reader stopped.
    const Bytes after = packet(MOVE, 1, 1);
    pty.send(c.bytes + after);  // bytes already held when the device is opened are read first
    // Counted after the pty is open, so the comparison shows only whether ReadTouch closed the
    // descriptor it opened.
    const int descriptors = open_descriptors();

    EXPECT_EQ(read_touch(widget, pty, 1), 0);
    EXPECT_EQ(widget.readingX(1), c.x);
    EXPECT_EQ(widget.readingY(1), c.y);
    // A successful reading leaves reading_busy at 1.
    EXPECT_EQ(widget.readingBusy(), 1);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(pty.queued(), int(after.size())) << "read past the completing packet";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTouchOverPty, testing::ValuesIn(pty_cases()),
                         [](const testing::TestParamInfo<PtyCase>& info) { return info.param.name; });

TEST(ReadTouch, CompletesAtTheLastByteOfThe30thReportWithNothingMoreToCome)
{
    zelvocalibx11 widget;
    PtyDevice pty;
    const Bytes bytes = packet(DOWN, 640, 480) + repeat(packet(MOVE, 640, 480), 30);
    // Split packets: the reader is already waiting when the rest arrives, a few bytes at a time.
    auto reading = std::async(std::launch::async, [&] { return widget.ReadTouch(pty.path().c_str(), 0); });
    // Seven-byte pieces do not line up with the 10-byte packets, so headers and check bytes arrive
    // split across writes.
    for (size_t at = 0; at < bytes.size(); at += 7) {
        pty.send(Bytes(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 7)));
        std::this_thread::yield();
    }
    if (reading.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "ReadTouch waits for a byte beyond the 30th report";
        pty.unplug();
    }
    EXPECT_EQ(reading.get(), 0);
    EXPECT_EQ(widget.readingX(0), 640);
    EXPECT_EQ(widget.readingY(0), 480);
}

// The index picks the element of the reading arrays that is filled. -1 and 3 are the values just
// outside 0..2.
TEST(ReadTouch, IndexOutsideZeroToTwoOpensNothing)
{
    zelvocalibx11 widget;
    PtyDevice pty;
    pty.send(touch(100, 100));
    for (int j : {3, -1}) {
        EXPECT_EQ(widget.ReadTouch(pty.path().c_str(), j), -1);
        EXPECT_EQ(widget.errorMessage(),
                  QString("In the function ReadTouch( ) error!: ts_xtmp[j], j<0 || j>2! Now j=%1").arg(j));
        // The rejected call leaves reading_busy at 0, and the queued touch stays unread for the
        // call that follows.
        EXPECT_EQ(widget.readingBusy(), 0);
    }
    // The touch is still there for index 2, which is accepted and fills the third elements.
    EXPECT_EQ(read_touch(widget, pty, 2), 0);
    EXPECT_EQ(widget.readingX(2), 100);
    EXPECT_EQ(widget.readingY(2), 100);
}

// A path that cannot be opened returns -1 before reading_busy is set.
TEST(ReadTouch, MissingPathNamesItAndLeavesBusyAlone)
{
    zelvocalibx11 widget;
    EXPECT_EQ(widget.ReadTouch("/dev/ttyS9-missing", 0), -1);
    EXPECT_EQ(widget.errorMessage(), "Error: Could not open device /dev/ttyS9-missing ! Make sure you have typed "
                                     "correctly or the device is ok!");
    EXPECT_EQ(widget.readingBusy(), 0);
}

TEST(ReadTouch, EndOfFileEndsTheReadingWithTheDevicesPath)
{
    zelvocalibx11 widget;
    DeviceFile device;
    // Only 29 reports, so the file ends before a reading completes.
    device.hold(packet(DOWN, 10, 10) + repeat(packet(MOVE, 10, 10), 29));
    const int descriptors = open_descriptors();
    EXPECT_EQ(widget.ReadTouch(device.path().c_str(), 0), -1);
    EXPECT_TRUE(widget.errorMessage().contains(QString::fromStdString(device.path()))) << widget.errorMessage().toStdString();
    // reading_busy is already 1 when the read fails at end of file; the descriptor is closed all
    // the same.
    EXPECT_EQ(widget.readingBusy(), 1);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ReadTouch, DeviceGoingAwayDuringAReadingEndsIt)
{
    zelvocalibx11 widget;
    PtyDevice pty;
    const std::string path = pty.path();
    auto reading = std::async(std::launch::async, [&] { return widget.ReadTouch(path.c_str(), 0); });
    pty.send(packet(DOWN, 10, 10) + repeat(packet(MOVE, 10, 10), 29));
    while (descriptors_open_on(pty.terminal()) < 2) std::this_thread::yield();  // ours and the reader's
    pty.unplug();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), -1);
    EXPECT_TRUE(widget.errorMessage().contains(QString::fromStdString(path))) << widget.errorMessage().toStdString();
}

TEST(ReadTouch, TerminalAnsweringEmptyReadsIsWaitedFor)
{
    // VMIN 0, VTIME 0: a read finding no byte returns at once with nothing, which is no end of file.
    zelvocalibx11 widget;
    PtyDevice pty;
    // The change is made through a separate descriptor and stays on the terminal after it is
    // closed, because PtyDevice keeps its own terminal descriptor open.
    const int line = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    termios settings{};
    tcgetattr(line, &settings);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcsetattr(line, TCSANOW, &settings);
    close(line);

    const Bytes first29 = packet(DOWN, 320, 240) + repeat(packet(MOVE, 320, 240), 29);
    pty.send(first29);
    while (pty.queued() < int(first29.size())) std::this_thread::yield();
    auto reading = std::async(std::launch::async, [&] { return widget.ReadTouch(pty.path().c_str(), 0); });
    // Once the reader has taken every byte there is, it waits for the 30th report.
    while (pty.queued() > 0 && reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
    // The 30th report is at a new point. 321 and 241 come back only if the empty reads were
    // skipped rather than taken as the end of the data.
    pty.send(packet(MOVE, 321, 241));
    if (reading.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "ReadTouch still waits after the 30th report";
        pty.unplug();
    }
    EXPECT_EQ(reading.get(), 0) << widget.errorMessage().toStdString();
    EXPECT_EQ(widget.readingX(0), 321);
    EXPECT_EQ(widget.readingY(0), 241);
}

// ---- Screens ----

class Screens : public testing::Test {
protected:
    DeviceFile device;
    // Every widget's first reading finds one touch at (530, 1490).
    void SetUp() override { device.hold(touch(530, 1490)); }
};

TEST_F(Screens, FirstMarkerScreenThenItsRepaint)
{
    auto w = shown_widget(device.path());
    // The expected values at 1024x768 place the first marker at a quarter of each side less one
    // (256-1, 192-1) and the text line at half the height, 384.
    EXPECT_EQ(w->state(), CAL_POINT1);
    EXPECT_SCREEN(*w, text(236, 384, PROMPT), text(236, 408, NOTE), cross(255, 191));
    EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
    w->repaint();  // the paint that an expose brings
    EXPECT_SCREEN(*w, text(236, 384, PROMPT), text(236, 408, NOTE_REPAINTED), cross(255, 191));
}

TEST_F(Screens, SecondMarkerScreenByHandlerAndByRepaint)
{
    auto w = shown_widget(device.path());
    key(*w, Qt::Key_Return);
    ASSERT_EQ(w->state(), CAL_POINT2);
    // The second marker sits at three quarters less one: 768-1 = 767 and 576-1 = 575.
    EXPECT_SCREEN(*w, text(256, 384, PROMPT), text(256, 408, NOTE), cross(767, 575));
    w->repaint();
    EXPECT_SCREEN(*w, text(256, 384, PROMPT), text(256, 408, NOTE), cross(767, 575));
    EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
}

TEST_F(Screens, MarkerCentresDivideInTheWrittenOrder)
{
    // The odd sizes tell the two orders of operations apart on Y. 767*3/4 = 575, less one gives
    // 574, whereas 767/4*3 - 1 would give 572. On X both orders give 1023.
    auto w = shown_widget(device.path(), 1366, 767);
    EXPECT_SCREEN(*w, text(321, 383, PROMPT), text(321, 407, NOTE), cross(340, 190));
    key(*w, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_SCREEN(*w, text(341, 383, PROMPT), text(341, 407, NOTE), cross(1023, 574));
}

TEST_F(Screens, MarkerPixelsAreRedRingsAndArms)
{
    auto w = shown_widget(device.path());
    // Only pure red pixels count as marker. Their fit must centre on the first marker with half
    // width 80 and show no stray pixels, while a far point stays white.
    const QImage image = w->grab().toImage();
    const MarkerFit fit = fit_marker(image.width(), image.height(),
                                     [&](int x, int y) { return image.pixel(x, y) == qRgb(255, 0, 0); });
    EXPECT_EQ(fit.cx, 255);
    EXPECT_EQ(fit.cy, 191);
    EXPECT_EQ(fit.half_width, 80);
    EXPECT_EQ(fit.half_height, 80);
    EXPECT_GT(fit.inner_ring, 100);
    EXPECT_GT(fit.outer_ring, 200);
    EXPECT_EQ(fit.stray, 0);
    EXPECT_EQ(image.pixel(600, 600), qRgb(255, 255, 255));
}

// The result screen of the worked layout's borders, with `line7` where the file is named.
std::vector<DrawOp> worked_result_screen(const char* line7)
{
    return {
        text(82, 118,
             "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X."),
        text(152, 153, "Option  \"BorderLeft\"  \"58\""),
        text(152, 178, "Option  \"BorderRight\"  \"1947\""),
        text(152, 208, "Option  \"BorderTop\"  \"1977\""),
        text(152, 233, "Option  \"BorderBottom\"  \"28\""),
        text(82, 283, "You can switch the result screen and the X config file by pressing Alt+Tab."),
        text(82, 308, line7),
        text(12, 358, "This zelvotouchcalX(Version:1.2.1) is an X calibration program of ZelvoTouch Screen of RS232 "
                      "interface for Linux."),
        text(256, 408, "Thank you for using. ~_~ Press key R or r to redo!"),
        text(256, 458, "To exit, please press the key Esc or double click !"),
    };
}

TEST_F(Screens, ResultScreenAtTheWorkedLayout)
{
    auto w = shown_widget(device.path());
    key(*w, Qt::Key_Return);
    // The second Return reads the device anew, so its content is swapped between the two readings.
    device.hold(touch(1475, 515));
    key(*w, Qt::Key_Return);
    ASSERT_EQ(w->state(), CAL_RESULT);
    const std::vector<DrawOp> result =
        worked_result_screen("And you can also see the data in file: /tmp/zelvotouchcalX.tmp");
    EXPECT_EQ(describe(w->shownScreen()), describe(result));
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);
    w->repaint();  // drawn again from the stored borders: no second extrapolation
    EXPECT_EQ(describe(w->shownScreen()), describe(result));
    // The file pads its lines differently from the screen text, so both are checked.
    EXPECT_EQ(read_file(zelvocal::RESULT_FILE_PATH),
              "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X.\n"
              "    Option  \"BorderLeft\"    \"58\"\n"
              "    Option  \"BorderRight\"   \"1947\"\n"
              "    Option  \"BorderTop\"    \"1977\"\n"
              "    Option  \"BorderBottom\"  \"28\"\n");
}

// Something at the fixed result path for one test: removed at the end, whatever the test left there.
class AtResultPath {
public:
    // remove_all is used both before and after, so a file or a directory that a test made at the
    // path goes either way.
    AtResultPath() { std::filesystem::remove_all(zelvocal::RESULT_FILE_PATH); }
    ~AtResultPath() { std::filesystem::remove_all(zelvocal::RESULT_FILE_PATH); }
};

TEST_F(Screens, ResultFileNotWrittenIsSaidInPlaceOfTheFileHint)
{
    AtResultPath result_path;
    // A directory at the path stops the result file from being written, which the screen reports
    // in the file line.
    ASSERT_EQ(mkdir(zelvocal::RESULT_FILE_PATH, 0700), 0);
    auto w = shown_widget(device.path());
    key(*w, Qt::Key_Return);
    device.hold(touch(1475, 515));
    key(*w, Qt::Key_Return);
    ASSERT_EQ(w->state(), CAL_RESULT);
    const std::vector<DrawOp> not_saved =
        worked_result_screen("Error: The data above were not saved in file /tmp/zelvotouchcalX.tmp (not a regular file)!");
    EXPECT_EQ(describe(w->shownScreen()), describe(not_saved));
    w->repaint();  // drawn again the same way
    EXPECT_EQ(describe(w->shownScreen()), describe(not_saved));

    // Once the path is free again, the next calibration is written and the screen names the file as usual.
    ASSERT_EQ(rmdir(zelvocal::RESULT_FILE_PATH), 0);
    key(*w, Qt::Key_R);
    device.hold(touch(530, 1490));
    key(*w, Qt::Key_Return);
    device.hold(touch(1475, 515));
    key(*w, Qt::Key_Return);
    ASSERT_EQ(w->state(), CAL_RESULT);
    EXPECT_EQ(describe(w->shownScreen()),
              describe(worked_result_screen("And you can also see the data in file: /tmp/zelvotouchcalX.tmp")));
    EXPECT_EQ(read_file(zelvocal::RESULT_FILE_PATH).substr(0, 3), "Ok!");
}

// Each second touch lies 8 or less from the first on at least one axis, which the expected screens
// count as one spot.
TEST_F(Screens, TwoReadingsAtOneSpotGiveTheReadErrorScreenAndNoResult)
{
    struct SpotCase {
        const char* name;
        Bytes second;
        bool by_press;
    };
    const SpotCase cases[] = {
        {"the same spot, by press", touch(530, 1490), true},
        {"8 apart on X, by Return", touch(538, 515), false},
        {"8 apart on Y, by press", touch(1475, 1482), true},
    };
    for (const SpotCase& c : cases) {
        SCOPED_TRACE(c.name);
        AtResultPath result_path;
        std::ofstream(zelvocal::RESULT_FILE_PATH) << "earlier result";
        device.hold(touch(530, 1490));
        auto w = shown_widget(device.path());
        // Return leaves reading_busy at 1 while a press clears it, so the expected busy value
        // depends on how readings are taken.
        const auto take = [&] {
            if (c.by_press)
                mouse(*w, QEvent::MouseButtonPress);
            else
                key(*w, Qt::Key_Return);
        };
        take();
        ASSERT_EQ(w->state(), CAL_POINT2);
        device.hold(c.second);
        take();
        EXPECT_EQ(w->state(), CAL_READ_ERROR);
        EXPECT_EQ(w->errorMessage(), ONE_SPOT);
        EXPECT_SCREEN(*w, text(204, 256, ONE_SPOT), text(256, 384, READ_ERROR));
        EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
        EXPECT_EQ(w->readingBusy(), c.by_press ? 0 : 1);
        // The readings are left as read, not turned into borders, and the earlier result file
        // stays as it was.
        EXPECT_EQ(w->readingX(0), 530) << "the readings were extrapolated";
        EXPECT_EQ(w->readingY(0), 1490);
        EXPECT_EQ(read_file(zelvocal::RESULT_FILE_PATH), "earlier result");

        // As after any failed reading: only R goes on, and two readings that differ then give the result.
        device.hold(touch(1475, 515));
        // On the read error screen a further reading does nothing; R is needed to return to the
        // first marker.
        take();
        EXPECT_EQ(w->state(), CAL_READ_ERROR);
        key(*w, Qt::Key_R);
        ASSERT_EQ(w->state(), CAL_POINT1);
        device.hold(touch(530, 1490));
        take();
        device.hold(touch(1475, 515));
        take();
        EXPECT_EQ(w->state(), CAL_RESULT);
        // The same borders as the worked layout, since the touches are the same.
        EXPECT_EQ(read_file(zelvocal::RESULT_FILE_PATH),
                  zelvocal::result_file_text(58, 1947, 1977, 28));
    }
}

TEST_F(Screens, OpenErrorScreenTriesAgainOnEveryPaint)
{
    // With no device file, opening fails at the first paint and the widget stays in CAL_START.
    device.remove();
    auto w = shown_widget(device.path());
    const QString message = QString("Error: Can not open device %1 ! Make sure you have typed a correct device name!")
                                .arg(QString::fromStdString(device.path()));
    EXPECT_EQ(w->state(), CAL_START);
    EXPECT_SCREEN(*w, text(204, 192, message), text(341, 384, "To EXIT, Press the key Esc or double click."));
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);
    w->repaint();
    EXPECT_EQ(w->state(), CAL_START);
    EXPECT_SCREEN(*w, text(204, 192, message), text(341, 384, "To EXIT, Press the key Esc or double click."));
    // An empty file is enough: the open succeeds, and the first marker shows before any bytes are
    // read.
    device.hold({});
    w->repaint();  // a paint once the device is there (an expose, say) shows the first marker
    EXPECT_EQ(w->state(), CAL_POINT1);
    EXPECT_SCREEN(*w, text(236, 384, PROMPT), text(236, 408, NOTE), cross(255, 191));
}

TEST_F(Screens, ResultScreenRestoresTheCursorFromBeforeTheMarkers)
{
    auto w = std::make_unique<zelvocalibx11>(device.path().c_str());
    // The cursor set before show is the one the result screen must bring back.
    w->setCursor(Qt::CrossCursor);
    w->resize(1024, 768);
    w->show();
    settle();
    EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
    mouse(*w, QEvent::MouseButtonPress);
    key(*w, Qt::Key_R);  // on a marker screen: the blank cursor is not taken for the one to restore
    mouse(*w, QEvent::MouseButtonPress);
    device.hold(touch(1475, 515));
    mouse(*w, QEvent::MouseButtonPress);
    ASSERT_EQ(w->state(), CAL_RESULT);
    EXPECT_EQ(w->cursor().shape(), Qt::CrossCursor);
}

TEST_F(Screens, EmptyDevicePathGivesTheOpenErrorScreen)
{
    // An empty path leaves two spaces where the device name goes in the message.
    auto w = shown_widget("");
    EXPECT_EQ(w->state(), CAL_START);
    ASSERT_EQ(w->shownScreen().size(), 2u);
    EXPECT_EQ(w->shownScreen()[0].text,
              "Error: Can not open device  ! Make sure you have typed a correct device name!");
}

TEST_F(Screens, ReadErrorScreenShowsTheMessageOnlyOnEntry)
{
    device.hold({});
    auto w = shown_widget(device.path());
    key(*w, Qt::Key_Return);
    ASSERT_EQ(w->state(), CAL_READ_ERROR);
    // The message line is drawn only on entering the state; a later repaint shows the second line
    // alone.
    EXPECT_SCREEN(*w, text(204, 256, w->errorMessage()), text(256, 384, READ_ERROR));
    EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
    w->repaint();
    EXPECT_SCREEN(*w, text(256, 384, READ_ERROR));
}

TEST_F(Screens, DeviceGoneAfterStartUpShowsTheOpenFailureOnTheReadErrorScreen)
{
    auto w = shown_widget(device.path());
    device.remove();
    mouse(*w, QEvent::MouseButtonPress);
    ASSERT_EQ(w->state(), CAL_READ_ERROR);
    // The message uses ReadTouch's "Could not open" wording, not the "Can not open" wording of the
    // start-up screen.
    EXPECT_SCREEN(*w,
                  text(204, 256, QString("Error: Could not open device %1 ! Make sure you have typed correctly or the "
                                         "device is ok!")
                                     .arg(QString::fromStdString(device.path()))),
                  text(256, 384, READ_ERROR));
}

TEST_F(Screens, FontFollowsTheWidthAndTheFontChangeRepaints)
{
    struct FontCase {
        int width, points;
        QString note_after_events;  // the font change's extra paint redraws the first marker as a repaint
    };
    // The cases pin the edges: widths up to 700 give 10 points, 701 to 800 give 12, and 801 gives
    // 14. The note text shows whether the first marker was drawn a second time.
    for (const FontCase& c : {FontCase{700, 10, NOTE_REPAINTED}, FontCase{701, 12, NOTE_REPAINTED},
                              FontCase{800, 12, NOTE_REPAINTED}, FontCase{801, 14, NOTE}}) {
        auto w = shown_widget(device.path(), c.width, 600);

        EXPECT_EQ(w->textFont().pointSize(), c.points) << c.width;
        EXPECT_EQ(w->font().pointSize(), c.points) << c.width;
        EXPECT_TRUE(w->font().bold());
        ASSERT_GE(w->shownScreen().size(), 2u);
        EXPECT_EQ(w->shownScreen()[1].text, c.note_after_events) << c.width;
    }
}

TEST_F(Screens, SmallerFontIsKeptOnAWiderRestart)
{
    auto w = shown_widget(device.path(), 700, 600);
    // The wider size and the restart must bring the marker and text positions of 1024x768, but no
    // bigger font.
    w->resize(1024, 768);
    key(*w, Qt::Key_R);
    EXPECT_EQ(w->textFont().pointSize(), 10);
    EXPECT_SCREEN(*w, text(236, 384, PROMPT), text(236, 408, NOTE), cross(255, 191));  // measured again
}

// ---- The state machine: every state against every event ----

enum class Event { Esc, LowerR, ShiftR, CtrlR, Return, Enter, OtherKey, Press, RightPress, DoubleClick };
// End means the widget is hidden; Over means back at the first marker; Reading means a reading was
// taken; Nothing means no change at all.
enum class Outcome { End, Over, Reading, Nothing };

const char* name(Event e)
{
    static const char* names[] = {"Esc", "r", "Shift+R", "Ctrl+R", "Return", "Enter", "other key", "press",
                                  "right press", "double click"};
    return names[int(e)];
}

struct Arrival {
    int state;
    bool busy;  // reached with Return, so reading_busy stays 1
};

class StateMachine : public testing::Test {
protected:
    DeviceFile device;

    // Brings a widget into a state along the user's own road.
    std::unique_ptr<zelvocalibx11> arrive(Arrival a)
    {
        device.hold(touch(800, 600));
        // Removing the device before show gives the open error screen, which is CAL_START with
        // reading_busy 0.
        if (a.state == CAL_START && !a.busy) device.remove();
        auto w = shown_widget(device.path());
        auto take = [&] {
            if (a.busy)
                key(*w, Qt::Key_Return);
            else
                mouse(*w, QEvent::MouseButtonPress);
        };
        switch (a.state) {
        case CAL_START:
            if (a.busy) {
                take();
                // After a Return reading, R with the device gone falls back to CAL_START and keeps
                // reading_busy at 1.
                device.remove();
                key(*w, Qt::Key_R);
            }
            break;
        case CAL_POINT1:
            if (a.busy) {
                take();
                key(*w, Qt::Key_R);
            }
            break;
        case CAL_POINT2:
            take();
            break;
        case CAL_RESULT:
            // Touches at (800, 600) and then (1200, 900) complete a calibration.
            take();
            device.hold(touch(1200, 900));
            take();
            break;
        case CAL_READ_ERROR:
            // An empty device makes the reading fail at once.
            device.hold({});
            take();
            break;
        }
        EXPECT_EQ(w->state(), a.state);
        EXPECT_EQ(w->readingBusy(), a.busy ? 1 : 0);
        device.hold(touch(1200, 900));  // what a reading taken by the event will find
        return w;
    }

    void send(zelvocalibx11& w, Event e)
    {
        switch (e) {
        case Event::Esc: key(w, Qt::Key_Escape); break;
        case Event::LowerR: key(w, Qt::Key_R, Qt::NoModifier, "r"); break;
        case Event::ShiftR: key(w, Qt::Key_R, Qt::ShiftModifier, "R"); break;
        case Event::CtrlR: key(w, Qt::Key_R, Qt::ControlModifier); break;
        case Event::Return: key(w, Qt::Key_Return); break;
        case Event::Enter: key(w, Qt::Key_Enter, Qt::KeypadModifier); break;
        case Event::OtherKey:
            // Several ordinary keys plus Shift+Backtab and Ctrl+Tab; the expected outcome must
            // hold after all of them.
            for (int code : {int(Qt::Key_A), int(Qt::Key_Space), int(Qt::Key_Tab), int(Qt::Key_F1), int(Qt::Key_Q)})
                key(w, code);
            key(w, Qt::Key_Backtab, Qt::ShiftModifier);
            key(w, Qt::Key_Tab, Qt::ControlModifier);
            break;
        // Lands away from both markers, at (255, 191) and (767, 575) in this layout.
        case Event::Press: mouse(w, QEvent::MouseButtonPress, Qt::LeftButton, {900, 700}); break;
        case Event::RightPress: mouse(w, QEvent::MouseButtonPress, Qt::RightButton, {3, 5}); break;
        case Event::DoubleClick: mouse(w, QEvent::MouseButtonDblClick); break;
        }
    }
};

TEST_F(StateMachine, EveryStateAgainstEveryEvent)
{
    const Event events[] = {Event::Esc,   Event::LowerR,   Event::ShiftR, Event::CtrlR,      Event::Return,
                            Event::Enter, Event::OtherKey, Event::Press,  Event::RightPress, Event::DoubleClick};
    struct Row {
        Arrival arrival;
        Outcome outcome[10];  // in the order of events
    };
    using O = Outcome;
    // One-letter aliases keep the table in columns.
    const O E = O::End, V = O::Over, R = O::Reading, N = O::Nothing;
    // On a marker screen reached by presses, every press takes a reading. Once reached by Return,
    // only Return and Enter do.
    const Row rows[] = {
        //                          Esc r  R  ^R Ret Ent other press right dbl
        {{CAL_START, false},        {E, V, V, V, N, N, N, N, N, E}},
        {{CAL_START, true},         {E, V, V, V, N, N, N, N, N, E}},
        {{CAL_POINT1, false},       {E, V, V, V, R, R, N, R, R, E}},
        {{CAL_POINT1, true},        {E, V, V, V, R, R, N, N, N, E}},
        {{CAL_POINT2, false},       {E, V, V, V, R, R, N, R, R, E}},
        {{CAL_POINT2, true},        {E, V, V, V, R, R, N, N, N, E}},
        {{CAL_RESULT, false},       {E, V, V, V, N, N, N, N, N, E}},
        {{CAL_RESULT, true},        {E, V, V, V, N, N, N, N, N, E}},
        {{CAL_READ_ERROR, false},   {E, V, V, V, N, N, N, N, N, E}},
        {{CAL_READ_ERROR, true},    {E, V, V, V, N, N, N, N, N, E}},
    };
    for (const Row& row : rows)
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(testing::Message() << "state " << row.arrival.state << (row.arrival.busy ? " busy" : "")
                                            << ", event " << name(events[i]));
            device.hold({});
            auto w = arrive(row.arrival);
            // Snapshots for the Nothing case, which must show the same screen and message
            // afterwards.
            const std::string before = describe(w->shownScreen());
            const QString error_before = w->errorMessage();
            // A reading taken by Return or Enter sets reading_busy to 1, and a press clears it.
            const bool by_key = events[i] == Event::Return || events[i] == Event::Enter;
            send(*w, events[i]);
            switch (row.outcome[i]) {
            case O::End:
                EXPECT_FALSE(w->isVisible());
                break;
            case O::Over:
                EXPECT_TRUE(w->isVisible());
                EXPECT_EQ(w->state(), CAL_POINT1);
                EXPECT_SCREEN(*w, text(236, 384, PROMPT), text(236, 408, NOTE), cross(255, 191));
                EXPECT_EQ(w->readingBusy(), row.arrival.busy ? 1 : 0);
                EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
                break;
            case O::Reading:
                // With readings 1200 at the first marker and 800 earlier, the second marker screen
                // follows from CAL_POINT1, and the result follows from CAL_POINT2.
                EXPECT_EQ(w->state(), row.arrival.state == CAL_POINT1 ? CAL_POINT2 : CAL_RESULT);
                EXPECT_EQ(w->readingBusy(), row.arrival.busy || by_key ? 1 : 0);
                if (row.arrival.state == CAL_POINT1) {
                    EXPECT_EQ(w->readingX(0), 1200);
                    EXPECT_SCREEN(*w, text(256, 384, PROMPT), text(256, 408, NOTE), cross(767, 575));
                } else {
                    EXPECT_EQ(w->readingX(0), 800 - 200);  // borders from readings 800 and 1200
                    EXPECT_EQ(w->readingX(1), 1200 + 200);
                    EXPECT_EQ(w->shownScreen().size(), 10u);
                    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);
                }
                break;
            case O::Nothing:
                settle();  // a paint that the event scheduled would show here
                EXPECT_TRUE(w->isVisible());
                EXPECT_EQ(w->state(), row.arrival.state);
                EXPECT_EQ(describe(w->shownScreen()), before);
                EXPECT_EQ(w->errorMessage(), error_before);
                EXPECT_EQ(w->readingBusy(), row.arrival.busy ? 1 : 0);
                break;
            }
        }
}

TEST_F(StateMachine, ReadingFailureFromEitherMarkerShowsTheReadErrorScreen)
{
    for (int state : {CAL_POINT1, CAL_POINT2}) {
        auto w = arrive({state, false});
        // A lone touch-down then end of file makes the reading fail.
        device.hold(packet(DOWN, 1, 1));
        mouse(*w, QEvent::MouseButtonPress);
        EXPECT_EQ(w->state(), CAL_READ_ERROR);
        EXPECT_EQ(w->readingBusy(), 0);  // cleared by the press that started the reading
        EXPECT_EQ(w->cursor().shape(), Qt::BlankCursor);
        ASSERT_EQ(w->shownScreen().size(), 2u);
        EXPECT_EQ(w->shownScreen()[1].text, READ_ERROR);
    }
}

TEST_F(StateMachine, DoubleClickOnAMarkerTakesTheReadingWithItsFirstPress)
{
    auto w = arrive({CAL_POINT2, false});
    // The press completes the calibration and writes the file; the double click that follows then
    // hides the widget on the result screen.
    mouse(*w, QEvent::MouseButtonPress);
    mouse(*w, QEvent::MouseButtonDblClick);
    EXPECT_EQ(w->state(), CAL_RESULT);
    EXPECT_EQ(w->shownScreen().size(), 10u);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(read_file(zelvocal::RESULT_FILE_PATH).substr(0, 3), "Ok!");
}

TEST_F(StateMachine, RestartKeepsTheCursorFromBeforeTheMarkers)
{
    auto w = arrive({CAL_POINT2, false});
    // R on a marker screen must not save the blank cursor as the one to restore; the arrow shown
    // at CAL_RESULT comes from before the markers.
    key(*w, Qt::Key_R);  // blank cursor installed: saved_cursor keeps the pointer
    mouse(*w, QEvent::MouseButtonPress);
    device.hold(touch(800, 600));
    mouse(*w, QEvent::MouseButtonPress);
    EXPECT_EQ(w->state(), CAL_RESULT);
    EXPECT_EQ(w->cursor().shape(), Qt::ArrowCursor);
}

}  // namespace

int main(int argc, char** argv)
{
    // The tests that complete a calibration write the result at its fixed path in /tmp: the process takes a /tmp of
    // its own first, while it has no other thread.
    const PrivateTmp tmp;
    // Called first, while the process has no other thread. A non-null result names the step that
    // failed.
    const char* failed = tmp.enter();
    // Saved at once, before later calls can change errno.
    const int error = errno;
    // The last argument 0 lets a QT_QPA_PLATFORM already set in the environment win.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // Otherwise hiding a widget with Esc or a double click would quit the application, which the
    // later tests still use.
    app.setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    int status = 1;
    if (!failed || GTEST_FLAG_GET(list_tests))  // listing writes nothing
        status = RUN_ALL_TESTS();
    else
        std::fprintf(stderr, "The tests cannot have a /tmp of their own (%s: %s), and without it they would write over "
                             "a user's calibration result there: none run.\n", failed, std::strerror(error));
    tmp.leave();  // before the private /tmp's folder is removed
    return status;
}
