// Acts on the X server behind a display as an operator or another client would: stops it, grabs it.
#ifndef ZELVO_TESTS_HOST_X_SERVER_CONTROL_H
#define ZELVO_TESTS_HOST_X_SERVER_CONTROL_H

#include <string>
#include <sys/types.h>

struct _XDisplay; // Xlib's Display: its macros stay out of the tests

namespace testing_support {

// The process id of the server of a local display ":N", from its socket's peer; -1 when not reachable.
pid_t x_server_pid(const std::string &display);

// Another client holds a server grab while this lives: the server serves no one else.
class ServerGrab {
public:
    explicit ServerGrab(const std::string &display);
    ~ServerGrab();
    ServerGrab(const ServerGrab &) = delete;
    ServerGrab &operator=(const ServerGrab &) = delete;
    bool held() const { return display_ != nullptr; }

private:
    _XDisplay *display_;
};

} // namespace testing_support

#endif
