// The host's side of the server operations: real serial ports, the log on stderr, events out.
#include "host_backend.h"

#include "serial_settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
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
    if (kind == xserver::LogKind::Message && verbosity_ < kMessageLevel)
        return;
    if (kind == xserver::LogKind::Verbose && level > verbosity_)
        return;
    // A marker starts a line: a message that follows an unfinished line begins a new one.
    if (kind == xserver::LogKind::Message && !at_line_start_)
        std::fputc('\n', stderr);
    std::string line = kind == xserver::LogKind::Message ? marker(level) + text : text;
    std::fputs(line.c_str(), stderr);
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
    va_list args;
    va_start(args, format);
    std::vfprintf(events_, format, args);
    va_end(args);
    std::fflush(events_);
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
    }
    emit("button %d %s %d %d\n", button, down ? "press" : "release", p.x, p.y);
}

} // namespace xhost
