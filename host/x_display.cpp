// The X display that the host moves and clicks the real pointer on, through the XTest extension.
#include "x_display.h"

#include "xf86_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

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
    if (display_ != nullptr)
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
    while (display_ != nullptr && !lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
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
    if (screen < 0 || screen >= ScreenCount(display_))
        screen = -1;
    XTestFakeMotionEvent(display_, screen, x, y, CurrentTime);
    XSync(display_, False); // done on the display when this returns
}

void XDisplay::press_button(int button, bool down)
{
    if (display_ == nullptr || lost_ || button < 1 || button > 255)
        return;
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    XSync(display_, False); // done on the display when this returns
}

} // namespace xhost
