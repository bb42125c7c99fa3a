// Runs the real calibrator on a private Xvfb display and acts on it as a user would: keys, clicks, screenshots.
#ifndef ZELVO_TESTS_SUPPORT_X_SESSION_H
#define ZELVO_TESTS_SUPPORT_X_SESSION_H

#include "marker_check.h"
#include "test_files.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Xlib stays out of this header: its macros (None, Bool, Status) clash with other headers.
struct _XDisplay;
struct _XImage;

namespace caltest {

// A child process in its own process group; the group is killed and reaped when the object goes, and the child
// dies with this process if the test crashes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& stderr_path = "/dev/null", int keep_fd = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to the deadline for the child to end; true with its wait status when it did.
    bool wait_exit(int seconds, int* status);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Xvfb on a free display number of its own choosing.
class Xvfb {
public:
    Xvfb(int width, int height);
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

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

}  // namespace caltest

#endif
