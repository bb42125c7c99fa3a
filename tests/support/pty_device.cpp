// A raw-mode pseudo-terminal standing in for the serial port.
#include "pty_device.h"

#include "child_process.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

std::vector<uint8_t> read_bytes(int fd, size_t count)
{
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t buf[64];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

PtyDevice::PtyDevice()
{
    controller_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_fd_ < 0 || grantpt(controller_fd_) != 0 || unlockpt(controller_fd_) != 0) {
        unplug();
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    terminal_ = ptsname(controller_fd_);
    terminal_fd_ = open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (terminal_fd_ < 0 || tcgetattr(terminal_fd_, &line) != 0) {
        unplug();
        throw std::runtime_error("cannot open " + terminal_);
    }
    cfmakeraw(&line);
    tcsetattr(terminal_fd_, TCSANOW, &line);
    try {
        link_.emplace(dir_.path(), terminal_);
    } catch (...) {
        unplug();
        throw;
    }
}

PtyDevice::~PtyDevice() { unplug(); }

void PtyDevice::send(const uint8_t *bytes, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = write(controller_fd_, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("write to " + terminal_ + " failed");
        done += static_cast<size_t>(n);
    }
}

int PtyDevice::queued() const
{
    int n = 0;
    ioctl(terminal_fd_, FIONREAD, &n);
    return n;
}

void PtyDevice::unplug()
{
    if (link_)
        link_->remove();
    if (terminal_fd_ >= 0)
        close(terminal_fd_);
    if (controller_fd_ >= 0)
        close(controller_fd_);
    terminal_fd_ = controller_fd_ = -1;
}

} // namespace testing_support
