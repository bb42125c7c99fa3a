// The host's side of the server operations: real serial ports, the log on stderr, events out.
#include "host_backend.h"

#include "serial_settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
    if (quiet_)
        quiet_lines_ += line;
    else
        write_out(STDERR_FILENO, line.data(), line.size());
    if (!text.empty())
        at_line_start_ = text.back() == '\n';
}

void HostBackend::begin_quiet()
{
    quiet_ = true;
    at_line_start_before_quiet_ = at_line_start_;
    quiet_lines_.clear();
}

std::string HostBackend::end_quiet()
{
    quiet_ = false;
    // What was kept counts as not written, until write_log() writes it.
    at_line_start_ = at_line_start_before_quiet_;
    return std::move(quiet_lines_);
}

void HostBackend::write_log(const std::string &lines)
{
    write_out(STDERR_FILENO, lines.data(), lines.size());
    if (!lines.empty())
        at_line_start_ = lines.back() == '\n';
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
    // Only what can be a serial line is taken: a terminal (a serial port, a pseudo-terminal) or a named
    // pipe. The format command written into a file or a disk named by mistake would destroy its data, and
    // a character device that is no terminal, such as /dev/zero, would feed endless bytes. The open
    // neither creates nor truncates, and the checks are made on the open descriptor, so the path cannot
    // be swapped in between.
    struct stat status{};
    const bool known = fstat(fd, &status) == 0;
    const bool terminal = known && S_ISCHR(status.st_mode) && tcgetattr(fd, &line) == 0;
    if (!terminal && !(known && S_ISFIFO(status.st_mode))) {
        xf86Msg(X_ERROR, "xf86OpenSerial: %s is %s, not a serial line\n", device,
                !known                    ? "of an unknown kind"
                : S_ISREG(status.st_mode) ? "a regular file"
                : S_ISDIR(status.st_mode) ? "a directory"
                : S_ISBLK(status.st_mode) ? "a block device"
                : S_ISCHR(status.st_mode) ? "a character device that is not a terminal"
                                          : "a file of another kind");
        ::close(fd);
        return -1;
    }
    // A named pipe is used as it is, without line settings; their values are still checked.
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
    const bool counted = fd == reading_fd_;
    if (counted) {
        if (share_left_ == 0) {
            errno = EAGAIN;
            return -1;
        }
        n = std::min(n, share_left_);
    }
    const ssize_t got = ::read(fd, buf, n);
    if (counted) {
        if (got > 0) {
            read_bytes_ = true;
            share_left_ -= static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            read_ended_ = true;
        }
    }
    return got;
}

void HostBackend::begin_read(int fd)
{
    reading_fd_ = fd;
    read_bytes_ = false;
    read_ended_ = false;
    share_left_ = kReadShare;
}

HostBackend::ReadEnd HostBackend::end_read()
{
    reading_fd_ = -1;
    if (!read_bytes_ && read_ended_)
        return ReadEnd::Dead;
    return share_left_ == 0 ? ReadEnd::ShareUsed : ReadEnd::Drained;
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
        held_lines_.append(line, std::min(static_cast<size_t>(length), sizeof line - 1));
}

bool HostBackend::stop_pending() const
{
    pollfd stop{stop_fd_, POLLIN, 0};
    return stop_fd_ >= 0 && poll(&stop, 1, 0) > 0;
}

XDisplay::Answer HostBackend::deliver(std::chrono::milliseconds limit, bool watch_stop)
{
    auto answer = XDisplay::Answer::Done;
    if (display_ != nullptr && display_->has_unanswered_requests())
        answer = display_->round_trip(watch_stop ? stop_fd_ : -1, limit);
    // The display has the events before their lines are written, so a reader of a line finds it done.
    // A lost display takes nothing more: its lines are written as they are.
    if (answer == XDisplay::Answer::Done || answer == XDisplay::Answer::Lost)
        write_held_lines();
    return answer;
}

void HostBackend::write_held_lines()
{
    const std::string lines = std::move(held_lines_);
    held_lines_.clear();
    write_out(events_fd_, lines.data(), lines.size());
}

// A slow reader is waited for, so that no line is lost; the wait watches the display's connection, as
// the main loop does, and gives up once the display is lost. Once the host is asked to stop, or is
// ending, an output that takes nothing more is given up, so that a reader that never reads cannot keep
// the host from ending. An output that fails is given up, and the first failure of the event output
// is logged.
void HostBackend::write_out(int fd, const char *text, size_t n)
{
    // Only the event output watches the display: a log line may be written from within Xlib, which must
    // not be entered again.
    const int display_fd = display_ != nullptr && fd == events_fd_ ? display_->connection_fd() : -1;
    while (n > 0) {
        pollfd fds[3] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}, {display_fd, POLLIN, 0}};
        if (poll(fds, 3, ending_ ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents == 0) {
            if (ending_ || fds[1].revents != 0)
                return;
            if (fds[2].revents != 0) {
                display_->process_input();
                if (display_->lost())
                    return;
            }
            continue;
        }
        // A pipe that has room takes PIPE_BUF bytes without waiting; a larger write could wait for more.
        const ssize_t written = ::write(fd, text, std::min<size_t>(n, PIPE_BUF));
        if (written < 0 && errno != EINTR && errno != EAGAIN) {
            if (fd == events_fd_ && fd != STDERR_FILENO && !output_failure_told_) {
                output_failure_told_ = true;
                xf86Msg(X_WARNING, "cannot write event lines to standard output: %s; lines that cannot be "
                                   "written are lost\n",
                        std::strerror(errno));
            }
            return;
        }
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

bool HostBackend::held_by_another(DeviceIntPtr dev, int button) const
{
    return std::any_of(held_.begin(), held_.end(), [dev, button](const auto &other) {
        return other.first != dev && other.second.count(button) != 0;
    });
}

void HostBackend::post_button(DeviceIntPtr dev, bool absolute, int button, bool down, int first, int num,
                              const int *valuators)
{
    const Pointer &p = update_pointer(dev, absolute, first, num, valuators);
    if (display_ != nullptr) {
        // The button's valuators place it: the pointer goes there first, as the server's would.
        if (num > 0)
            display_->move_pointer(p.screen, p.x, p.y);
        // The display's button goes down with its first holder and up with its last.
        const bool shared = held_by_another(dev, button);
        std::set<int> &mine = held_[dev];
        if (down) {
            if (!shared && mine.count(button) == 0)
                display_->press_button(button, true);
            mine.insert(button);
        } else {
            mine.erase(button);
            if (!shared)
                display_->press_button(button, false);
        }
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
    for (int button : buttons)
        if (!held_by_another(dev, button) && display_ != nullptr)
            display_->press_button(button, false);
}

} // namespace xhost
