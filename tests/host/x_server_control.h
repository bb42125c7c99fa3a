// Acts on the X server behind a display as an operator or another client would: stops it, grabs it, places its
// pointer on a screen and reads back which screen the pointer is on.
#ifndef ZELVO_TESTS_HOST_X_SERVER_CONTROL_H
#define ZELVO_TESTS_HOST_X_SERVER_CONTROL_H

#include <optional>
#include <ostream>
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

// Where the pointer is: the screen it is on and its position there.
struct PointerPlace {
    int screen;
    int x;
    int y;

    bool operator==(const PointerPlace &o) const { return screen == o.screen && x == o.x && y == o.y; }
};

inline std::ostream &operator<<(std::ostream &out, const PointerPlace &p)
{
    return out << "screen " << p.screen << " at (" << p.x << ", " << p.y << ")";
}

// The pointer's place on a display of one or more screens; nothing when the display cannot be reached.
std::optional<PointerPlace> pointer_place(const std::string &display);

// Takes the pointer to (x, y) on the screen, as a user's mouse would; false when the display cannot be reached.
bool place_pointer(const std::string &display, const PointerPlace &place);

} // namespace testing_support

#endif
