// The Xvfb session for tests of the real calibrator: processes, X input through XTest and screenshots.
#include "x_session.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace caltest {

bool eventually(const std::function<bool()>& condition, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stderr_path, int keep_fd)
{
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        const int null_fd = open("/dev/null", O_RDWR);
        const int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_fd, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd) close(fd);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess()
{
    if (reaped_) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::wait_exit(int seconds, int* status)
{
    if (reaped_) return true;
    const bool ended = eventually([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, seconds);
    if (ended) {
        reaped_ = true;
        kill(-pid_, SIGKILL);  // anything the child left in its group
    }
    return ended;
}

Xvfb::Xvfb(int width, int height)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                                 "tcp", "-noreset"},
        std::map<std::string, std::string>{}, "/dev/null", fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
}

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

unsigned long Screenshot::pixel(int x, int y) const { return XGetPixel(image_, x, y) & 0xFFFFFF; }

int Screenshot::count_red() const
{
    int count = 0;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) count += is_red(x, y);
    return count;
}

int Screenshot::count_ink(int x0, int y0, int w, int h) const
{
    int count = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) count += pixel(x, y) != 0xFFFFFF && pixel(x, y) != 0xFF0000;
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

void XUser::click(int x, int y, int button)
{
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
}

void XUser::double_click(int x, int y)
{
    click(x, y);
    click(x, y);
}

bool XUser::wait_for_screen(const std::function<bool(const Screenshot&)>& condition, int seconds)
{
    return eventually([&] { return condition(screenshot()); }, seconds);
}

}  // namespace caltest
