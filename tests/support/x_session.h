// Acts on an X display as a user of the calibrator would: keys, clicks, and screenshots read for the marker.
#ifndef ZELVO_TESTS_SUPPORT_X_SESSION_H
#define ZELVO_TESTS_SUPPORT_X_SESSION_H

#include "marker_check.h"

#include <functional>
#include <string>
#include <vector>

// Xlib stays out of this header: its macros (None, Bool, Status) clash with other headers.
struct _XDisplay;
struct _XImage;

namespace testing_support {

// A snapshot of the root window.
class Screenshot {
public:
    explicit Screenshot(_XDisplay* dpy);
    ~Screenshot();
    unsigned long pixel(int x, int y) const;
    bool is_red(int x, int y) const { return pixel(x, y) == 0xFF0000; }
    int count_red() const;
    // Pixels in the rectangle that are neither white nor red: text.
    int count_ink(int x, int y, int w, int h) const;
    MarkerFit marker() const;
    // Pixels that differ from the other snapshot's (all of them when the sizes differ).
    int count_differing(const Screenshot& other) const;

private:
    _XImage* image_;
    int width_, height_;
};

// An X client of the display that acts as the user.
class XUser {
public:
    explicit XUser(const std::string& display);
    ~XUser();
    // Waits for the calibrator's full-screen window and gives it the keyboard focus.
    bool wait_for_window(int seconds);
    void key(const char* keysym_name);
    // Presses the keys in order and releases them in reverse, as a user types Shift+Tab.
    void chord(const std::vector<std::string>& keysym_names);
    void click(int x, int y, int button = 1);
    void double_click(int x, int y);
    Screenshot screenshot() { return Screenshot(dpy_); }
    // Polls screenshots until the condition holds or the deadline passes.
    bool wait_for_screen(const std::function<bool(const Screenshot&)>& condition, int seconds);

private:
    _XDisplay* dpy_;
    unsigned long window_ = 0;
};

// Polls the condition until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, int seconds);

}  // namespace testing_support

#endif
