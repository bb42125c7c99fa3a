// The host's side of the server operations: real serial ports, the log on stderr, events out.
#ifndef ZELVO_HOST_HOST_BACKEND_H
#define ZELVO_HOST_HOST_BACKEND_H

#include "server.h"
#include "x_display.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>

namespace xhost {

class HostBackend : public xserver::Backend {
public:
    // Log lines go to standard error (lines with a verbosity level up to `verbosity`); each event is
    // one line on the descriptor `events_fd` and, when `display` is open, real pointer motion and
    // buttons there. `stop_fd` becomes readable once the host is asked to stop (-1: never).
    // Event lines are held until deliver() writes them, once the display has carried the events out.
    HostBackend(int verbosity, int events_fd, XDisplay *display, int stop_fd = -1)
        : verbosity_(verbosity), events_fd_(events_fd), display_(display), stop_fd_(stop_fd)
    {
    }

    void log(xserver::LogKind kind, int level, const std::string &text) override;
    int verbosity() const override { return verbosity_; }

    // Log lines that pass the verbosity filter from now until end_quiet() are kept instead of written:
    // the host decides afterwards whether they say anything new.
    void begin_quiet();
    // Ends the quiet stretch and answers the lines kept in it; nothing of them has been written.
    std::string end_quiet();
    // Writes lines that end_quiet() answered.
    void write_log(const std::string &lines);

    int open_serial(const xserver::OptionList &options) override;
    ssize_t read(int fd, unsigned char *buf, size_t n) override;

    void set_screen(InputInfoPtr info, int screen, int x, int y) override;
    void post_motion(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators) override;
    void post_button(DeviceIntPtr dev, bool absolute, int button, bool down, int first, int num,
                     const int *valuators) override;

    // The most a driver's read entry takes from its port in one call: a port that delivers faster than
    // the events go out must not keep the main loop from the other ports, the display and the stop
    // signals. Past it the reads answer "nothing waiting"; the driver keeps its parser state between
    // calls, and the rest is read on the next pass. 256 bytes are 25 controller packets: a 9600-baud
    // line brings them in a quarter of a second, while a pass takes one display round trip.
    static constexpr size_t kReadShare = 256;

    // How one call of a driver's read entry ended.
    enum class ReadEnd {
        Drained,   // the port had no more bytes for now
        ShareUsed, // the call took its whole share; more may be waiting
        Dead,      // it read nothing and met the end of the file or an error, as a hung-up port does
    };
    // Brackets one call of a driver's read entry for a descriptor the main loop found readable.
    void begin_read(int fd);
    ReadEnd end_read();

    // Ends a pass of the main loop: when requests went to the display, waits until it has carried them
    // out (at most `limit`, and watching the stop signals when `watch_stop`), then writes the event
    // lines held for them. Lines stay held while the display has not answered.
    XDisplay::Answer deliver(std::chrono::milliseconds limit, bool watch_stop);
    // Writes the event lines still held, answered or not: the host is ending.
    void write_held_lines();
    // From now on no output is waited for: what it does not take at once is given up.
    void set_ending() { ending_ = true; }

    // Releases on the display every button that the device pressed there and has not released, as the
    // device goes off: nothing stays held on the display. No event line is written for them. A button
    // that another device still holds stays pressed.
    void release_buttons(DeviceIntPtr dev);

private:
    struct Pointer {
        int screen = 0;
        int x = 0;
        int y = 0;
    };
    Pointer &update_pointer(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators);
    void emit(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void write_out(int fd, const char *text, size_t n);
    bool stop_pending() const;
    bool held_by_another(DeviceIntPtr dev, int button) const;

    int verbosity_;
    int events_fd_;
    XDisplay *display_;
    int stop_fd_;
    std::map<DeviceIntPtr, Pointer> pointers_;
    // The buttons each device holds. The display's button is down while any device holds it, as the
    // server keeps a pointer's button down while any of its devices holds it.
    std::map<DeviceIntPtr, std::set<int>> held_;
    std::map<InputInfoPtr, int> screens_; // the screen each device last set
    bool at_line_start_ = true;
    bool quiet_ = false;
    bool at_line_start_before_quiet_ = true;
    std::string quiet_lines_; // log lines kept while quiet
    std::string held_lines_; // event lines waiting for the display's answer
    bool ending_ = false;
    bool output_failure_told_ = false;

    int reading_fd_ = -1;
    bool read_bytes_ = false;
    bool read_ended_ = false;
    size_t share_left_ = 0;
};

} // namespace xhost

#endif
