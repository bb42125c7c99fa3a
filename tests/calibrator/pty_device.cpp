// A raw-mode pseudo-terminal standing in for the serial port.
#include "pty_device.h"

#include <cerrno>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace caltest {

// The calibrator opens path_, the terminal side; bytes written to controller_fd_ arrive there.
PtyDevice::PtyDevice()
{
    char name[256];
    if (openpty(&controller_fd_, &terminal_fd_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // Raw mode lets data bytes such as 0x0A reach the reader unchanged, without waiting for a line
    // end.
    termios raw;
    tcgetattr(terminal_fd_, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal_fd_, TCSANOW, &raw);
    path_ = name;
}

PtyDevice::~PtyDevice() { unplug(); }

// Loops because write may take only part of the bytes; EINTR retries, while any other failure or a
// zero-byte write throws.
void PtyDevice::send(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(controller_fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to pty failed");
        done += size_t(n);
    }
}

// Counts bytes sent but not yet read on the terminal side.
int PtyDevice::queued() const
{
    int n = 0;
    ioctl(terminal_fd_, FIONREAD, &n);
    return n;
}

void PtyDevice::unplug()
{
    if (terminal_fd_ >= 0) close(terminal_fd_);
    if (controller_fd_ >= 0) close(controller_fd_);
    // Setting both to -1 makes a second call, such as the destructor's after a test's own unplug,
    // close nothing.
    terminal_fd_ = controller_fd_ = -1;
}

}  // namespace caltest
