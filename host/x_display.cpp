// The X display that the host moves and clicks the real pointer on, through the XTest extension.
#include "x_display.h"

#include "xf86_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

} // namespace

XDisplay::~XDisplay()
{
    if (display_ != nullptr)
        XCloseDisplay(display_);
}

bool XDisplay::open(const std::string &name, std::string &error)
{
    const char *display_name = name.empty() ? nullptr : name.c_str();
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
    display_ = display;
    return true;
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
    if (display_ == nullptr)
        return;
    if (screen < 0 || screen >= ScreenCount(display_))
        screen = -1;
    XTestFakeMotionEvent(display_, screen, x, y, CurrentTime);
    XSync(display_, False); // done on the display when this returns
}

void XDisplay::press_button(int button, bool down)
{
    if (display_ == nullptr || button < 1 || button > 255)
        return;
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    XSync(display_, False); // done on the display when this returns
}

} // namespace xhost
