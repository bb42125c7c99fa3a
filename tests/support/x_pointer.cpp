// Reads the pointer of an X display back, as a user would see it (kept apart: Xlib's macros clash with gtest).
#include "x_pointer.h"

#include <X11/Xlib.h>

namespace testing_support {

std::optional<PointerState> query_pointer(const std::string &display_name)
{
    Display *display = XOpenDisplay(display_name.c_str());
    if (display == nullptr)
        return std::nullopt;
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(display);
    unsigned buttons = 0;
    const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
    for (unsigned i = 0; i < 5; ++i)
        if (mask & masks[i])
            buttons |= 1u << i;
    return PointerState{rx, ry, buttons};
}

} // namespace testing_support
