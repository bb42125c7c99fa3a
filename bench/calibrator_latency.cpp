// The calibrator's latency: from the write of the 30th report's last byte to ReadTouch returning with the reading.
//
// The widget's own ReadTouch reads a pseudo-terminal; a second thread plays the controller. Every earlier byte has
// been read before the last one is written, so only the last byte's way is timed. N readings (default 1000).
#include "controller_packets.h"
#include "latency.h"
#include "pty_device.h"
#include "zelvocalibx11.h"

#include <QApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace zelvobench;
using testing_support::PtyDevice;

namespace {

// Waits until the reader has taken every byte written so far.
void drained(const PtyDevice &pty) {
    while (pty.queued() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

} // namespace

int main(int argc, char **argv) {
    const int readings = argc > 1 ? std::atoi(argv[1]) : 1000;
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    PtyDevice pty;
    zelvocalibx11 widget(pty.path().c_str());

    std::vector<uint8_t> touch;
    auto add = [&touch](zelvosim::Kind kind) {
        const auto packet = zelvosim::controller_packet(kind, 1000, 500);
        touch.insert(touch.end(), packet.begin(), packet.end());
    };
    add(zelvosim::Kind::Down);
    for (int i = 0; i < 30; ++i)
        add(zelvosim::Kind::Move);

    std::vector<double> samples;
    for (int r = 0; r < readings; ++r) {
        std::atomic<Clock::time_point> sent{};
        std::thread controller([&] {
            pty.send(touch.data(), touch.size() - 1);
            drained(pty);
            sent = Clock::now();
            pty.send(&touch.back(), 1);
        });
        const int result = widget.ReadTouch(pty.path().c_str(), 0);
        const auto taken = Clock::now();
        controller.join();
        if (result != 0 || widget.readingX(0) != 1000 || widget.readingY(0) != 500) {
            std::fprintf(stderr, "calibrator_latency: no reading: %s\n", qPrintable(widget.errorMessage()));
            return 1;
        }
        samples.push_back(microseconds_between(sent.load(), taken));
    }
    std::puts(summary("calibrator, 30th report to reading", samples).c_str());
    return 0;
}
