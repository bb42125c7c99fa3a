// A raw-mode pseudo-terminal standing in for the serial port.
#include "pty_device.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

PtyDevice::PtyDevice()
{
    controller_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_fd_ < 0 || grantpt(controller_fd_) != 0 || unlockpt(controller_fd_) != 0) {
        unplug();
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    path_ = ptsname(controller_fd_);
    terminal_fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (terminal_fd_ < 0 || tcgetattr(terminal_fd_, &line) != 0) {
        unplug();
        throw std::runtime_error("cannot open " + path_);
    }
    cfmakeraw(&line);
    tcsetattr(terminal_fd_, TCSANOW, &line);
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
            throw std::runtime_error("write to " + path_ + " failed");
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
    if (terminal_fd_ >= 0)
        close(terminal_fd_);
    if (controller_fd_ >= 0)
        close(controller_fd_);
    terminal_fd_ = controller_fd_ = -1;
}

} // namespace testing_support
