// zelvotouchcalX: the full-screen two-point calibration program of the ZelvoTouch touch screen.
#include "borders.h"
#include "zelvocalibx11.h"

#include <QApplication>
#include <QScreen>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler qt_default_message_handler = nullptr;
// The toolkit's latest quiet messages, kept for a fatal one: they are what says why Qt could not start.
QStringList held_back_messages;
constexpr int kHeldBackMessages = 8;
// Set when the event loop has returned: the window was closed by Esc or a double click.
bool ended_normally = false;

void print_held_back_messages()
{
    for (const QString& held : held_back_messages) std::fprintf(stderr, "%s\n", qPrintable(held));
    held_back_messages.clear();
}

// Standard error carries the usage text and nothing else of the program's. Qt's debug, info and warning messages are
// the toolkit's (an unset XDG_RUNTIME_DIR, for one) and are held back; its critical ones go out. A fatal one brings
// the held-back messages with it, so a program that cannot start, say without a display ("could not connect to
// display", a warning), tells why before it ends.
void keep_only_grave_qt_messages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtCriticalMsg) {
        qt_default_message_handler(type, context, message);
    } else if (type == QtFatalMsg) {
        print_held_back_messages();
        qt_default_message_handler(type, context, message);
    } else {
        held_back_messages.append(qFormatLogMessage(type, context, message));
        if (held_back_messages.size() > kHeldBackMessages) held_back_messages.removeFirst();
    }
}

// Qt ends the program itself when the display goes away: it warns that the connection broke and calls exit(1) from
// inside the event loop. That warning is among the held-back messages, so any end but the normal one prints them.
void say_why_unless_ended_normally()
{
    if (!ended_normally) print_held_back_messages();
}

}  // namespace

int main(int argc, char** argv)
{
    // Before QApplication, whose construction is where most of Qt's messages come from.
    qt_default_message_handler = qInstallMessageHandler(keep_only_grave_qt_messages);
    std::atexit(say_why_unless_ended_normally);
    const char* device_path = "/dev/ttyS0";
    // Counted before QApplication takes its own options out of argv, so a toolkit option counts as an argument.
    if (argc > 1) {
        std::fputs("\nUsage: zelvotouchcalX /dev/ttySx  (x=0,1,2,3... for example:zelvotouchcalX /dev/ttyS0)\n", stderr);
        std::fputs("        If it seems dead for long, press Ctrl+c to kill it.\n", stderr);
        std::fputs("\nAbout:", stderr);
        std::fprintf(stderr,
                     "\n      This zelvotouchcalX(Version:%s) is an X calibration program of ZelvoTouch Screen of "
                     "RS232 interface for Linux.\n",
                     zelvocal::VERSION);
        if (argc == 2) device_path = argv[1];
    }
    QApplication app(argc, argv);
    zelvocalibx11 widget(device_path);
    // Qt 6 leaves full screen to the window manager; covering the screen ourselves as well keeps the program full
    // screen where no window manager runs, as Qt 3's showFullScreen did.
    widget.setGeometry(widget.screen()->geometry());
    widget.showFullScreen();
    const int status = app.exec();
    ended_normally = true;
    return status;
}
