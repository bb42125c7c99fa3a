// The host's side of the server operations: real serial ports, the log on stderr, events out.
#ifndef ZELVO_HOST_HOST_BACKEND_H
#define ZELVO_HOST_HOST_BACKEND_H

#include "server.h"
#include "x_display.h"

#include <cstddef>
#include <map>
#include <set>

namespace xhost {

class HostBackend : public xserver::Backend {
public:
    // Log lines go to standard error (lines with a verbosity level up to `verbosity`); each event is
    // one line on the descriptor `events_fd` and, when `display` is open, real pointer motion and
    // buttons there. `stop_fd` becomes readable once the host is asked to stop (-1: never).
    HostBackend(int verbosity, int events_fd, XDisplay *display, int stop_fd = -1)
        : verbosity_(verbosity), events_fd_(events_fd), display_(display), stop_fd_(stop_fd)
    {
    }

    void log(xserver::LogKind kind, int level, const std::string &text) override;
    int verbosity() const override { return verbosity_; }

    int open_serial(const xserver::OptionList &options) override;
    ssize_t read(int fd, unsigned char *buf, size_t n) override;

    void set_screen(InputInfoPtr info, int screen, int x, int y) override;
    void post_motion(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators) override;
    void post_button(DeviceIntPtr dev, bool absolute, int button, bool down, int first, int num,
                     const int *valuators) override;

    // Brackets one call of a driver's read entry for a descriptor the main loop found readable.
    // end_read answers true when the descriptor is dead: the call read nothing and its reads met
    // the end of the file or an error, as a hung-up or unplugged port does.
    void begin_read(int fd);
    bool end_read();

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

    int verbosity_;
    int events_fd_;
    XDisplay *display_;
    int stop_fd_;
    std::map<DeviceIntPtr, Pointer> pointers_;
    std::map<DeviceIntPtr, std::set<int>> held_; // buttons each device pressed on the display
    std::map<InputInfoPtr, int> screens_; // the screen each device last set
    bool at_line_start_ = true;

    int reading_fd_ = -1;
    bool read_bytes_ = false;
    bool read_ended_ = false;
};

} // namespace xhost

#endif
