// The X display that the host moves and clicks the real pointer on, through the XTest extension.
#include "x_display.h"

#include "xf86_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>

namespace xhost {

namespace {

// A refused request is reported in the log; Xlib's default handler would end the host.
int log_x_error(Display *display, XErrorEvent *event)
{
    char text[256];
    XGetErrorText(display, event->error_code, text, sizeof text);
    xf86Msg(X_WARNING, "X display refused a request (major opcode %d): %s\n", event->request_code, text);
    return 0;
}

// Xlib calls this when the connection breaks, before the display's exit handler; returning here keeps
// Xlib's message off the log: the host writes its own line.
int ignore_io_error(Display *)
{
    return 0;
}

} // namespace

// The connection broke. Returning, instead of exiting as Xlib's default does, leaves the ending to the
// host's loop on its normal path, with nothing of Xlib on the stack: it writes the event lines already
// posted, logs the loss, switches every device off and exits. Xlib makes every later call on the
// display return at once.
void XDisplay::on_connection_lost(Display *, void *self)
{
    static_cast<XDisplay *>(self)->lost_ = true;
}

XDisplay::~XDisplay()
{
    if (display_ == nullptr)
        return;
    // Closing waits for the display's answer; one that stops answering would keep the host forever.
    // The host's last round trip has had every request that matters carried out, so the connection is
    // cut first: the close then fails at once and only frees what Xlib holds, and the display frees the
    // host's resources as for any client that went away.
    if (!lost_)
        shutdown(ConnectionNumber(display_), SHUT_RDWR);
    XCloseDisplay(display_);
}

bool XDisplay::open(const std::string &name, std::string &error)
{
    const char *display_name = name.empty() ? nullptr : name.c_str();
    const char *variable = std::getenv("DISPLAY");
    if (display_name == nullptr && (variable == nullptr || *variable == '\0')) {
        error = "DISPLAY is not set: no X display to open (give -display NAME)";
        return false;
    }
    Display *display = XOpenDisplay(display_name);
    if (display == nullptr) {
        error = "cannot open X display \"" + std::string(XDisplayName(display_name)) + "\"";
        return false;
    }
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        error = "X display \"" + std::string(DisplayString(display)) + "\" has no XTest extension";
        XCloseDisplay(display);
        return false;
    }
    XSetErrorHandler(log_x_error);
    XSetIOErrorHandler(ignore_io_error);
    XSetIOErrorExitHandler(display, on_connection_lost, this);
    // Never mapped: only its property changes are used, and only this host watches them.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    attributes.override_redirect = True;
    echo_window_ = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                 CWEventMask | CWOverrideRedirect, &attributes);
    echo_property_ = XInternAtom(display, "_ZELVOTOUCH_XHOST_ECHO", False);
    display_ = display;
    name_ = DisplayString(display);
    return true;
}

int XDisplay::connection_fd() const
{
    return display_ != nullptr ? ConnectionNumber(display_) : -1;
}

void XDisplay::process_input()
{
    // Reading only: a flush here could wait for a display that takes nothing.
    while (display_ != nullptr && !lost_ && XEventsQueued(display_, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == PropertyNotify && event.xproperty.window == echo_window_ &&
            event.xproperty.serial > echoed_serial_)
            echoed_serial_ = event.xproperty.serial;
    }
}

std::vector<std::pair<int, int>> XDisplay::screen_sizes() const
{
    std::vector<std::pair<int, int>> sizes;
    for (int i = 0; display_ != nullptr && i < ScreenCount(display_); ++i)
        sizes.emplace_back(DisplayWidth(display_, i), DisplayHeight(display_, i));
    return sizes;
}

void XDisplay::move_pointer(int screen, int x, int y)
{
    if (display_ == nullptr || lost_)
        return;
    if (screen < 0 || screen >= ScreenCount(display_)) {
        screen = -1;
    } else if (ScreenCount(display_) > 1) {
        // XTest's screen argument does not take the pointer to another screen of a display whose
        // screens all start at (0, 0): a warp to that screen's root window does, as the server's own
        // screen switch for an input device would. Where the pointer is now would take a round trip
        // to learn, so the warp goes out with every motion; on the pointer's own screen it is a move.
        XWarpPointer(display_, None, RootWindow(display_, screen), 0, 0, 0, 0, x, y);
    }
    XTestFakeMotionEvent(display_, screen, x, y, CurrentTime);
    unanswered_ = true;
}

void XDisplay::press_button(int button, bool down)
{
    if (display_ == nullptr || lost_ || button < 1 || button > 255)
        return;
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    unanswered_ = true;
}

XDisplay::Answer XDisplay::round_trip(int stop_fd, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    if (display_ == nullptr || lost_)
        return Answer::Lost;
    if (stalled_)
        return Answer::TimedOut;
    // The display answers every request in order: once the change of the echo property comes back,
    // everything sent before it has been carried out.
    const unsigned long serial = NextRequest(display_);
    const unsigned char stamp = 0;
    XChangeProperty(display_, echo_window_, echo_property_, XA_INTEGER, 8, PropModeReplace, &stamp, 1);
    const auto deadline = Clock::now() + limit;
    bool flushed = false;
    for (;;) {
        // The echo may already have been read, into Xlib's queue, while Xlib wrote: the descriptor would
        // not show it.
        process_input();
        if (lost_)
            return Answer::Lost;
        if (echoed_serial_ >= serial) {
            unanswered_ = false;
            return Answer::Done;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            stalled_ = true;
            return Answer::TimedOut;
        }
        // The requests go out once the connection takes them without waiting; then its answers are read.
        pollfd fds[2] = {{ConnectionNumber(display_), static_cast<short>(flushed ? POLLIN : POLLIN | POLLOUT), 0},
                         {stop_fd, POLLIN, 0}};
        if (poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(left)) < 0) {
            if (errno == EINTR)
                continue;
            stalled_ = true;
            return Answer::TimedOut;
        }
        if (stop_fd >= 0 && fds[1].revents != 0)
            return Answer::Stopped;
        if (!flushed && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            XFlush(display_);
            flushed = true;
        }
    }
}

} // namespace xhost
