// A user of an X display: input through XTest, and screenshots of the root window.
#include "x_session.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace testing_support {

// The condition is checked before any sleep, so one that already holds returns at once. A failing
// check compares against the deadline before sleeping 50 ms, so with 2 seconds it is tried about
// 40 times.
bool eventually(const std::function<bool()>& condition, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The whole root window, captured once at construction; later drawing does not change it.
Screenshot::Screenshot(Display* dpy)
{
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attributes;
    XGetWindowAttributes(dpy, root, &attributes);
    width_ = attributes.width;
    height_ = attributes.height;
    image_ = XGetImage(dpy, root, 0, 0, width_, height_, AllPlanes, ZPixmap);
    if (!image_) throw std::runtime_error("XGetImage failed");
}

Screenshot::~Screenshot() { XDestroyImage(image_); }

// Keeps the low 24 bits, so values such as 0xFF0000 compare whatever higher bits the pixel value
// has.
unsigned long Screenshot::pixel(int x, int y) const { return XGetPixel(image_, x, y) & 0xFFFFFF; }

int Screenshot::count_red() const
{
    int count = 0;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) count += is_red(x, y);
    return count;
}

// The rectangle must lie inside the image. Pixels that are neither 0xFFFFFF nor 0xFF0000 count.
int Screenshot::count_ink(int x0, int y0, int w, int h) const
{
    int count = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) count += pixel(x, y) != 0xFFFFFF && pixel(x, y) != 0xFF0000;
    return count;
}

int Screenshot::count_differing(const Screenshot& other) const
{
    // Screenshots of different sizes count every pixel of this one as differing, for example
    // 786432 at 1024x768.
    if (width_ != other.width_ || height_ != other.height_) return width_ * height_;
    int count = 0;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) count += pixel(x, y) != other.pixel(x, y);
    return count;
}

MarkerFit Screenshot::marker() const
{
    return fit_marker(width_, height_, [this](int x, int y) { return is_red(x, y); });
}

XUser::XUser(const std::string& display)
{
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
}

XUser::~XUser() { XCloseDisplay(dpy_); }

// Looks for a viewable child of the root exactly the root's size. Once window_ is set, later calls
// keep it and the search ends at once.
bool XUser::wait_for_window(int seconds)
{
    const Window root = DefaultRootWindow(dpy_);
    XWindowAttributes screen;
    XGetWindowAttributes(dpy_, root, &screen);
    const bool found = eventually(
        [&] {
            Window parent, *children = nullptr;
            Window unused;
            unsigned count = 0;
            XQueryTree(dpy_, root, &unused, &parent, &children, &count);
            // XQueryTree lists children bottom to top, so the lowest matching window wins.
            for (unsigned i = 0; i < count && !window_; ++i) {
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable &&
                    a.width == screen.width && a.height == screen.height)
                    window_ = children[i];
            }
            if (children) XFree(children);
            return window_ != 0;
        },
        seconds);
    if (!found) return false;
    // Focus goes to the found window, so the faked keys below reach it; XSync makes sure the
    // server has done this before returning.
    XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    return true;
}

void XUser::key(const char* keysym_name)
{
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym_name));
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
}

// Presses in the order given and releases in reverse: {"Control_L", "q"} gives Control down, q
// down, q up, Control up.
void XUser::chord(const std::vector<std::string>& keysym_names)
{
    std::vector<KeyCode> codes;
    for (const std::string& name : keysym_names) codes.push_back(XKeysymToKeycode(dpy_, XStringToKeysym(name.c_str())));
    for (KeyCode code : codes) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(dpy_, *code, False, CurrentTime);
    XSync(dpy_, False);
}

void XUser::click(int x, int y, int button)
{
    // The pointer moves first, so the press lands at (x, y).
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
}

void XUser::double_click(int x, int y)
{
    // Two clicks at the same point with nothing in between.
    click(x, y);
    click(x, y);
}

bool XUser::wait_for_screen(const std::function<bool(const Screenshot&)>& condition, int seconds)
{
    // Each try takes a fresh screenshot, so the condition sees the screen as it is at that moment.
    return eventually([&] { return condition(screenshot()); }, seconds);
}

}  // namespace testing_support
