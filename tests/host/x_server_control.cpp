// Acts on the X server behind a display as an operator or another client would: stops it, grabs it, places its
// pointer on a screen and reads back which screen the pointer is on.
#include "x_server_control.h"

#include <X11/Xlib.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

pid_t x_server_pid(const std::string &display)
{
    if (display.size() < 2 || display[0] != ':')
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1, display.find('.') - 1);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    pid_t pid = -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
        pid = peer.pid;
    close(fd);
    return pid;
}

ServerGrab::ServerGrab(const std::string &display) : display_(XOpenDisplay(display.c_str()))
{
    if (display_ != nullptr) {
        XGrabServer(display_);
        XSync(display_, False);
    }
}

ServerGrab::~ServerGrab()
{
    if (display_ != nullptr) {
        XUngrabServer(display_);
        XCloseDisplay(display_);
    }
}

std::optional<PointerPlace> pointer_place(const std::string &display)
{
    Display *connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return std::nullopt;
    std::optional<PointerPlace> place;
    // Asked on each screen's root window, the query says on which of them the pointer is.
    for (int screen = 0; screen < ScreenCount(connection) && !place; ++screen) {
        Window root, child;
        int x, y, window_x, window_y;
        unsigned mask;
        if (XQueryPointer(connection, RootWindow(connection, screen), &root, &child, &x, &y, &window_x, &window_y,
                          &mask))
            place = PointerPlace{screen, x, y};
    }
    XCloseDisplay(connection);
    return place;
}

bool place_pointer(const std::string &display, const PointerPlace &place)
{
    Display *connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    XWarpPointer(connection, None, RootWindow(connection, place.screen), 0, 0, 0, 0, place.x, place.y);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

} // namespace testing_support
