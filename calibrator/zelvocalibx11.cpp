// The calibration widget: start-up step, screens, marker, touch readings and the key and mouse handling.
#include "zelvocalibx11.h"

#include "borders.h"
#include "touch_reader.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xproto.h>

namespace {

const char* const MARKER_PROMPT =
    "Please Press Enter and Touch the marker or just touch if the Touch Screen is working";
const char* const EXIT_NOTE =
    "(Note: to exit Press Esc. If it seems dead for long, press Alt+Tab,then kill it.)";
// The first-marker screen's repaint has always shown the note without the blank after "Esc.".
const char* const EXIT_NOTE_REPAINTED =
    "(Note: to exit Press Esc.If it seems dead for long, press Alt+Tab,then kill it.)";
const char* const OPEN_ERROR_EXIT_HINT = "To EXIT, Press the key Esc or double click.";
const char* const READ_ERROR_TEXT = "Read device Error!  You can try again.  Press Esc or Double click to quit.";
const char* const ONE_SPOT_ERROR =
    "Error: Both touches were read at one spot! Make sure you touch each marker in turn!";

constexpr int MARKER_ARM = 80;

QFont bold_helvetica(int point_size) { return QFont("Helvetica", point_size, QFont::Bold, false); }

// Qt answers the window system's expose of a window from its backing store, without a paint. Every screen here is
// drawn anew by each paint (an open-error screen tries the device again, a marker or read-error screen is drawn as its
// state draws it), so an X expose of the widget's window, when uncovered or mapped again, asks for a paint of the
// whole widget. Qt's own exposes (it repeats the one of a window just mapped) do not.
class RepaintOnExpose : public QObject, public QAbstractNativeEventFilter {
public:
    explicit RepaintOnExpose(QWidget* widget) : QObject(widget), widget_(widget)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & ~0x80) == XCB_EXPOSE &&
            reinterpret_cast<const xcb_expose_event_t*>(event)->window == widget_->internalWinId())
            widget_->update();
        return false;
    }

private:
    QWidget* widget_;
};

// Opens the device as a plain file for reading. O_NOCTTY: a serial port must not become the program's controlling
// terminal just because it was opened.
int open_device(const char* path) { return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC); }

// The start-up step's open, which only tells whether the device can be opened. It must not wait, for a FIFO's writer
// or a serial port's carrier say: it runs inside a paint, and the window would stay black and deaf to Esc.
int test_open_device(const char* path) { return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }

}  // namespace

zelvocalibx11::zelvocalibx11(const char* device_path) : QWidget(nullptr)
{
    text_font = bold_helvetica(14);
    setFont(text_font);
    QPalette white_background = palette();
    white_background.setColor(QPalette::Window, Qt::white);
    setPalette(white_background);
    setAutoFillBackground(true);  // every paint starts from the white background, as an erase leaves it
    new RepaintOnExpose(this);
    cal_state = CAL_START;
    dev_path = device_path;
    reading_busy = 0;
}

zelvocalibx11::zelvocalibx11() : zelvocalibx11("/dev/ttyS0") {}

zelvocalibx11::~zelvocalibx11() = default;

// ---- Drawing ----

void zelvocalibx11::erase() { shown.clear(); }

void zelvocalibx11::drawText(int x, int y, const QString& text) { shown.push_back({DrawOp::Text, x, y, 0, text}); }

void zelvocalibx11::paintCross(int arm, int cx, int cy) { shown.push_back({DrawOp::Cross, cx, cy, arm, QString()}); }

void zelvocalibx11::present()
{
    presenting = true;
    repaint();
    // A window that is not on the display paints nothing now; its next paint draws the state's screen.
    presenting = false;
}

void zelvocalibx11::paintEvent(QPaintEvent*)
{
    if (!presenting) {
        // Not a handler's screen: the widget has just been cleared to white, and the state's screen is drawn anew.
        shown.clear();
        if (cal_state == CAL_START)
            startupStep();
        else
            repaintState();
    }
    presenting = false;

    QPainter painter(this);
    for (const DrawOp& op : shown) {
        if (op.kind == DrawOp::Text) {
            painter.setPen(palette().color(QPalette::WindowText));
            painter.drawText(QPoint(op.x, op.y), op.text);
        } else {
            // A red outline marker of width 0: circles of radius 25 and 50, arms reaching 30 beyond the outer one.
            painter.setPen(QPen(Qt::red, 0));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QRect(op.x - 25, op.y - 25, 50, 50));
            painter.drawEllipse(QRect(op.x - 50, op.y - 50, 100, 100));
            painter.drawLine(op.x - op.arm, op.y, op.x + op.arm, op.y);
            painter.drawLine(op.x, op.y - op.arm, op.x, op.y + op.arm);
        }
    }
}

// The start-up step, run by a paint in CAL_START: measure, choose the font, test-open the device, then the
// first-marker screen (CAL_POINT1) or the open-error screen (stay in CAL_START, so every later paint tries again).
void zelvocalibx11::startupStep()
{
    if (cursor().shape() != Qt::BlankCursor) saved_cursor = cursor();
    screen_w = width();
    screen_h = height();
    if (screen_w <= 700)
        text_font = bold_helvetica(10);
    else if (screen_w <= 800)
        text_font = bold_helvetica(12);
    // A font that differs from the widget's makes Qt schedule one more paint, which finds the state left here.
    setFont(text_font);

    const int W = screen_w, H = screen_h;
    const int fd = test_open_device(dev_path);
    if (fd >= 0) {
        cal_state = CAL_POINT1;
        blank_cursor = QCursor(Qt::BlankCursor);
        setCursor(blank_cursor);
        drawText(W / 4 - 20, H / 2, MARKER_PROMPT);
        drawText(W / 4 - 20, H / 2 + 24, EXIT_NOTE);
        paintCross(MARKER_ARM, W / 4 - 1, H / 4 - 1);
        ::close(fd);
    } else {
        cal_state = CAL_START;
        err_msg = QString::asprintf(
            "Error: Can not open device %s ! Make sure you have typed a correct device name!", dev_path);
        drawText(W / 5, H / 4, err_msg);
        drawText(W / 3, H / 2, OPEN_ERROR_EXIT_HINT);
    }
}

// A paint in any state past the start-up step draws that state's whole screen from the members.
void zelvocalibx11::repaintState()
{
    const int W = screen_w, H = screen_h;
    switch (cal_state) {
    case CAL_POINT1:
        erase();
        drawText(W / 4 - 20, H / 2, MARKER_PROMPT);
        drawText(W / 4 - 20, H / 2 + 24, EXIT_NOTE_REPAINTED);
        paintCross(MARKER_ARM, W / 4 - 1, H / 4 - 1);
        break;
    case CAL_POINT2:
        showSecondMarker();
        break;
    case CAL_RESULT:
        setCursor(saved_cursor);
        erase();
        paintResult(W, H);
        break;
    case CAL_READ_ERROR:  // err_msg is shown only on entry
        erase();
        drawText(W / 4, H / 2, READ_ERROR_TEXT);
        break;
    }
}

void zelvocalibx11::showSecondMarker()
{
    const int W = screen_w, H = screen_h;
    erase();
    drawText(W / 4, H / 2, MARKER_PROMPT);
    drawText(W / 4, H / 2 + 24, EXIT_NOTE);
    paintCross(MARKER_ARM, (3 * W) / 4 - 1, (3 * H) / 4 - 1);
}

void zelvocalibx11::showReadError()
{
    erase();
    drawText(screen_w / 5, screen_h / 3, err_msg);
    drawText(screen_w / 4, screen_h / 2, READ_ERROR_TEXT);
}

void zelvocalibx11::paintResult(int w, int h)
{
    const int X = w / 10, Y = h / 6;
    drawText(X - 20, Y - 10, zelvocal::RESULT_HEADING);
    drawText(X + 50, Y + 25, QString::asprintf("Option  \"BorderLeft\"  \"%d\"", ts_xtmp[0]));
    drawText(X + 50, Y + 50, QString::asprintf("Option  \"BorderRight\"  \"%d\"", ts_xtmp[1]));
    drawText(X + 50, Y + 80, QString::asprintf("Option  \"BorderTop\"  \"%d\"", ts_ytmp[0]));
    drawText(X + 50, Y + 105, QString::asprintf("Option  \"BorderBottom\"  \"%d\"", ts_ytmp[1]));
    drawText(X - 20, Y + 155, "You can switch the result screen and the X config file by pressing Alt+Tab.");
    if (result_file_failure.isEmpty())
        drawText(X - 20, Y + 180, QString("And you can also see the data in file: ") + zelvocal::RESULT_FILE_PATH);
    else
        drawText(X - 20, Y + 180,
                 QString::asprintf("Error: The data above were not saved in file %s (%s)!", zelvocal::RESULT_FILE_PATH,
                                   result_file_failure.toUtf8().constData()));
    drawText(w / 80, Y + 230,
             QString::asprintf("This zelvotouchcalX(Version:%s) is an X calibration program of ZelvoTouch Screen "
                               "of RS232 interface for Linux.",
                               zelvocal::VERSION));
    drawText(w / 4, Y + 280, "Thank you for using. ~_~ Press key R or r to redo!");
    drawText(w / 4, Y + 330, "To exit, please press the key Esc or double click !");
}

// ---- Readings and results ----

int zelvocalibx11::ReadTouch(const char* path, int j)
{
    if (static_cast<unsigned>(j) > 2) {
        err_msg = QString::asprintf("In the function ReadTouch( ) error!: ts_xtmp[j], j<0 || j>2! Now j=%d", j);
        return -1;
    }
    const int fd = open_device(path);
    if (fd < 0) {
        err_msg = QString::asprintf(
            "Error: Could not open device %s ! Make sure you have typed correctly or the device is ok!", path);
        return -1;
    }
    reading_busy = 1;

    zelvocal::TouchAcceptor acceptor;
    int error = 0;
    const zelvocal::ReadOutcome outcome = zelvocal::read_until_reading(fd, acceptor, &error);
    ::close(fd);
    switch (outcome) {
    case zelvocal::ReadOutcome::Taken:
        ts_xtmp[j] = acceptor.reading().x;
        ts_ytmp[j] = acceptor.reading().y;
        return 0;
    case zelvocal::ReadOutcome::EndOfFile:
        err_msg = QString::asprintf("Error: Device %s ended before a touch was read! Make sure the device is ok!", path);
        return -1;
    case zelvocal::ReadOutcome::ReadError:
        err_msg = QString::asprintf("Error: Could not read device %s (%s)! Make sure the device is ok!", path,
                                    std::strerror(error));
        return -1;
    }
    return -1;
}

void zelvocalibx11::compute_output_result(int* xs, int* ys)
{
    zelvocal::extrapolate_to_corners(xs[0], xs[1]);
    zelvocal::extrapolate_to_corners(ys[0], ys[1]);
    const zelvocal::ResultFileWrite file = zelvocal::write_result_file(
        zelvocal::RESULT_FILE_PATH, zelvocal::result_file_text(xs[0], xs[1], ys[0], ys[1]));
    result_file_failure = file.written ? QString() : QString::fromStdString(file.failure);
}

// ---- Keys and mouse ----
//
//   state          | Esc | R or r | Return/Enter | other key | press, not busy | press, busy | double click
//   CAL_START      | end | over   | -            | -         | -               | -           | end
//   CAL_POINT1     | end | over   | reading 0    | -         | reading 0       | -           | end
//   CAL_POINT2     | end | over   | reading 1    | -         | reading 1       | -           | end
//   CAL_RESULT     | end | over   | -            | -         | -               | -           | end
//   CAL_READ_ERROR | end | over   | -            | -         | -               | -           | end

void zelvocalibx11::keyPressEvent(QKeyEvent* event)
{
    // Keys are told apart by their code alone: modifiers, text and auto-repeat do not matter, and no key is
    // passed on to the base class.
    switch (event->key()) {
    case Qt::Key_Escape:
        close();
        break;
    case Qt::Key_R:
        startOver();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (cal_state == CAL_POINT1 || cal_state == CAL_POINT2) takeReading(false);
        break;
    default:
        break;
    }
}

void zelvocalibx11::mousePressEvent(QMouseEvent*)
{
    // Any button anywhere. A reading once taken by a key leaves reading_busy at 1, so presses stay ignored.
    if (reading_busy == 1) return;
    if (cal_state == CAL_POINT1 || cal_state == CAL_POINT2) takeReading(true);
}

void zelvocalibx11::mouseDoubleClickEvent(QMouseEvent*) { close(); }

// Tab and Shift+Tab (without Ctrl or Alt) go to Qt's focus chain before they reach keyPressEvent. The window holds
// nothing that takes the focus, and then the base marks a keyboard focus change and repaints the window: that repaint
// would run the start-up step on the open-error screen, drop err_msg from the read-error screen and redraw the first
// marker as a repaint draws it. Moving no focus, and saying so, hands the key to keyPressEvent, which ignores it like
// any key other than Esc, R, Return and Enter.
bool zelvocalibx11::focusNextPrevChild(bool) { return false; }

void zelvocalibx11::startOver()
{
    cal_state = CAL_START;
    repaint();  // the widget is cleared and the start-up step runs before this returns
}

// Takes the reading of the marker on the screen (0 in CAL_POINT1, 1 in CAL_POINT2) and shows where it leads.
void zelvocalibx11::takeReading(bool by_press)
{
    const int j = cal_state == CAL_POINT1 ? 0 : 1;
    int result = ReadTouch(dev_path, j);
    if (by_press) reading_busy = 0;
    // Two readings at one spot would pass as a calibration with equal borders; they fail like a reading that failed.
    if (result != -1 && j == 1 &&
        zelvocal::readings_at_one_spot({ts_xtmp[0], ts_ytmp[0]}, {ts_xtmp[1], ts_ytmp[1]})) {
        err_msg = ONE_SPOT_ERROR;
        result = -1;
    }

    if (result == -1) {
        showReadError();
        cal_state = CAL_READ_ERROR;  // the blank cursor stays
    } else if (j == 0) {
        showSecondMarker();
        cal_state = CAL_POINT2;
    } else {
        compute_output_result(ts_xtmp, ts_ytmp);
        erase();
        paintResult(screen_w, screen_h);
        cal_state = CAL_RESULT;
        setCursor(saved_cursor);
    }
    present();
}
