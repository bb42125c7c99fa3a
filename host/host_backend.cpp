// The host's side of the server operations: real serial ports, the log on stderr, events out.
#include "host_backend.h"

#include "serial_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xhost {

namespace {

// The X server's log markers, by message type.
const char *marker(int type)
{
    switch (type) {
    case X_PROBED:
        return "(--) ";
    case X_CONFIG:
        return "(**) ";
    case X_DEFAULT:
        return "(==) ";
    case X_CMDLINE:
        return "(++) ";
    case X_NOTICE:
        return "(!!) ";
    case X_ERROR:
        return "(EE) ";
    case X_WARNING:
        return "(WW) ";
    case X_INFO:
        return "(II) ";
    default:
        return "";
    }
}

// Messages of xf86Msg count as verbosity level 1, as in the X server.
constexpr int kMessageLevel = 1;

} // namespace

void HostBackend::log(xserver::LogKind kind, int level, const std::string &text)
{
    const bool message = kind == xserver::LogKind::Message;
    // The host has no log file to look errors up in: errors and warnings always print, whatever the
    // verbosity; the other messages count as level 1.
    const bool always = message && (level == X_ERROR || level == X_WARNING);
    if (message && !always && verbosity_ < kMessageLevel)
        return;
    if (kind == xserver::LogKind::Verbose && level > verbosity_)
        return;
    // A marker starts a line: a message that follows an unfinished line begins a new one.
    std::string line = message && !at_line_start_ ? "\n" : "";
    line += message ? marker(level) + text : text;
    write_out(STDERR_FILENO, line.data(), line.size());
    if (!text.empty())
        at_line_start_ = text.back() == '\n';
}

int HostBackend::open_serial(const xserver::OptionList &options)
{
    OptionLookup lookup;
    const char *device = nullptr;
    for (const xserver::Option &o : options.entries) {
        lookup.emplace_back(o.key, o.value);
        if (device == nullptr && xf86NameCmp(o.key.c_str(), "Device") == 0)
            device = o.value.c_str();
    }
    if (device == nullptr || *device == '\0') {
        xf86Msg(X_ERROR, "xf86OpenSerial: no Device option names the port\n");
        return -1;
    }
    termios line{};
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        xf86Msg(X_ERROR, "xf86OpenSerial: cannot open %s: %s\n", device, std::strerror(errno));
        return -1;
    }
    // Only what can be a serial line is taken: the format command written into a file or a disk named by
    // mistake would destroy its data. The open neither creates nor truncates, and the check is made on the
    // open descriptor, so the path cannot be swapped in between.
    struct stat status{};
    if (fstat(fd, &status) != 0 ||
        !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        xf86Msg(X_ERROR, "xf86OpenSerial: %s is %s, not a serial line\n", device,
                S_ISREG(status.st_mode)   ? "a regular file"
                : S_ISDIR(status.st_mode) ? "a directory"
                : S_ISBLK(status.st_mode) ? "a block device"
                                          : "a file of another kind");
        ::close(fd);
        return -1;
    }
    // A descriptor that is no terminal (a pipe, a file) is used as it is, without line settings;
    // their values are still checked.
    const bool terminal = tcgetattr(fd, &line) == 0;
    if (auto problem = apply_serial_options(lookup, line)) {
        xf86Msg(X_ERROR, "xf86OpenSerial: %s: %s\n", device, problem->c_str());
        ::close(fd);
        return -1;
    }
    if (terminal && tcsetattr(fd, TCSANOW, &line) != 0) {
        xf86Msg(X_ERROR, "xf86OpenSerial: cannot set the line of %s: %s\n", device, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

ssize_t HostBackend::read(int fd, unsigned char *buf, size_t n)
{
    const ssize_t got = ::read(fd, buf, n);
    if (fd == reading_fd_) {
        if (got > 0)
            read_bytes_ = true;
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            read_ended_ = true;
    }
    return got;
}

void HostBackend::begin_read(int fd)
{
    reading_fd_ = fd;
    read_bytes_ = false;
    read_ended_ = false;
}

bool HostBackend::end_read()
{
    reading_fd_ = -1;
    return !read_bytes_ && read_ended_;
}

HostBackend::Pointer &HostBackend::update_pointer(DeviceIntPtr dev, bool absolute, int first, int num,
                                                  const int *valuators)
{
    Pointer &p = pointers_[dev];
    InputInfoPtr info = dev != nullptr ? static_cast<InputInfoPtr>(dev->public_.devicePrivate) : nullptr;
    if (auto s = screens_.find(info); s != screens_.end())
        p.screen = s->second;
    for (int i = 0; i < num; ++i) {
        int *axis = first + i == 0 ? &p.x : first + i == 1 ? &p.y : nullptr;
        if (axis != nullptr)
            *axis = absolute ? valuators[i] : *axis + valuators[i];
    }
    return p;
}

void HostBackend::emit(const char *format, ...)
{
    char line[128];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length > 0)
        write_out(events_fd_, line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

bool HostBackend::stop_pending() const
{
    pollfd stop{stop_fd_, POLLIN, 0};
    return stop_fd_ >= 0 && poll(&stop, 1, 0) > 0;
}

// A slow reader is waited for, so that no line is lost. Once the host is asked to stop, an output that
// takes nothing more is given up, so that a reader that never reads cannot keep the host from ending;
// a write that blocks all the same is cut short by the stop signal (its handler does not restart calls).
// An output whose reader has gone is given up too.
void HostBackend::write_out(int fd, const char *text, size_t n)
{
    while (n > 0) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, stop_fd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!(fds[0].revents & POLLOUT)) {
            if (fds[0].revents != 0 || fds[1].revents != 0)
                return;
            continue;
        }
        const ssize_t written = ::write(fd, text, n);
        if (written < 0 && errno != EINTR && errno != EAGAIN)
            return;
        if (written > 0) {
            text += written;
            n -= static_cast<size_t>(written);
        }
        if (n > 0 && stop_pending())
            return;
    }
}

void HostBackend::set_screen(InputInfoPtr info, int screen, int, int)
{
    screens_[info] = screen;
}

void HostBackend::post_motion(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators)
{
    const Pointer &p = update_pointer(dev, absolute, first, num, valuators);
    // The display has the event before its line is written, so a reader of the line finds it done.
    if (display_ != nullptr)
        display_->move_pointer(p.screen, p.x, p.y);
    emit("motion %d %d\n", p.x, p.y);
}

void HostBackend::post_button(DeviceIntPtr dev, bool absolute, int button, bool down, int first, int num,
                              const int *valuators)
{
    const Pointer &p = update_pointer(dev, absolute, first, num, valuators);
    if (display_ != nullptr) {
        // The button's valuators place it: the pointer goes there first, as the server's would.
        if (num > 0)
            display_->move_pointer(p.screen, p.x, p.y);
        display_->press_button(button, down);
        if (down)
            held_[dev].insert(button);
        else
            held_[dev].erase(button);
    }
    emit("button %d %s %d %d\n", button, down ? "press" : "release", p.x, p.y);
}

void HostBackend::release_buttons(DeviceIntPtr dev)
{
    const auto mine = held_.find(dev);
    if (mine == held_.end())
        return;
    const std::set<int> buttons = std::move(mine->second);
    held_.erase(mine);
    for (int button : buttons) {
        const bool held_by_another = std::any_of(held_.begin(), held_.end(), [button](const auto &other) {
            return other.second.count(button) != 0;
        });
        if (!held_by_another && display_ != nullptr)
            display_->press_button(button, false);
    }
}

} // namespace xhost
