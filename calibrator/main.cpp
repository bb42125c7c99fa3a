// zelvotouchcalX: the full-screen two-point calibration program of the ZelvoTouch touch screen.
#include "borders.h"
#include "zelvocalibx11.h"

#include <QApplication>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv)
{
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
    return app.exec();
}
