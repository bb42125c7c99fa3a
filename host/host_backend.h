// The host's side of the server operations: real serial ports, the log on stderr, events out.
#ifndef ZELVO_HOST_HOST_BACKEND_H
#define ZELVO_HOST_HOST_BACKEND_H

#include "server.h"
#include "x_display.h"

#include <cstdio>
#include <map>

namespace xhost {

class HostBackend : public xserver::Backend {
public:
    // Log lines go to stderr up to the verbosity level; each event is one line on `events`
    // and, when `display` is open, real pointer motion and buttons there.
    HostBackend(int verbosity, std::FILE *events, XDisplay *display)
        : verbosity_(verbosity), events_(events), display_(display)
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

private:
    struct Pointer {
        int screen = 0;
        int x = 0;
        int y = 0;
    };
    Pointer &update_pointer(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators);
    void emit(const char *format, ...) __attribute__((format(printf, 2, 3)));

    int verbosity_;
    std::FILE *events_;
    XDisplay *display_;
    std::map<DeviceIntPtr, Pointer> pointers_;
    std::map<InputInfoPtr, int> screens_; // the screen each device last set
    bool at_line_start_ = true;

    int reading_fd_ = -1;
    bool read_bytes_ = false;
    bool read_ended_ = false;
};

} // namespace xhost

#endif
