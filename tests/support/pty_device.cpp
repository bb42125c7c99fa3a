// A raw-mode pseudo-terminal standing in for the serial port.
#include "pty_device.h"

#include "child_process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace testing_support {

// Polls in slices of 100 ms until `count` bytes have come or kPatience has passed since the start.
// Each read asks for at most what is still missing and at most 64 bytes, so no bytes past `count`
// are taken. For example, with 100 wanted the first read asks for 64 and a later one asks for 36.
std::vector<uint8_t> read_bytes(int fd, size_t count)
{
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A time-out or a failed poll just tries again until the deadline.
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t buf[64];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - bytes.size()));
        // End of file or a read error ends the wait early, and the bytes gathered so far are
        // returned.
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return bytes;
}

namespace {

// Whether the process has the controller side of pseudo-terminal number `index` open: the kernel shows the number
// in the fdinfo of a controller-side descriptor, and of no other.
bool holds_controller(pid_t pid, int index)
{
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    // The newlines on both sides make the text match a whole line only, so for index 1 a
    // descriptor showing tty-index 12 does not count.
    const std::string line = "\ntty-index:\t" + std::to_string(index) + "\n";
    DIR *fds = opendir(fdinfo.c_str());
    // A process that has ended, or whose folder cannot be read, holds nothing, and the caller
    // reports that as gone.
    if (fds == nullptr)
        return false;
    bool held = false;
    // Skips "." and "..", and stops at the first match. A descriptor whose fdinfo cannot be read
    // gives empty text and so no match.
    for (const dirent *fd = readdir(fds); fd != nullptr && !held; fd = readdir(fds))
        held = fd->d_name[0] != '.' && read_file(fdinfo + "/" + fd->d_name).find(line) != std::string::npos;
    closedir(fds);
    return held;
}

} // namespace

int open_terminal_held_by(pid_t holder, const std::string &path, int flags)
{
    const std::string folder = "/dev/pts/";
    // The min keeps substr in range when the path is shorter than the folder; "/dev/pts/7" gives
    // "7", and "/dev/pts/" gives an empty number, which is rejected below.
    const std::string number = path.substr(std::min(path.size(), folder.size()));
    // Digits only, so the std::stoi below neither throws nor stops partway through the number.
    if (path.compare(0, folder.size(), folder) != 0 || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error(path + " names no pseudo-terminal");
    const auto gone = [&] {
        return std::runtime_error("process " + std::to_string(holder) + " no longer has its terminal " + path +
                                  " open: the number may be another terminal's now");
    };
    // The entry is held without opening the terminal; opening /proc/self/fd/ENTRY opens that entry again, not
    // whatever the path names by then.
    const int entry = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (entry < 0)
        throw errno == ENOENT ? gone() : std::runtime_error("cannot find " + path + ": " + std::strerror(errno));
    // The look comes after the entry is held, so a positive answer means the held entry is the
    // holder's terminal.
    const bool held = holds_controller(holder, std::stoi(number));
    const int fd = held ? open(("/proc/self/fd/" + std::to_string(entry)).c_str(), flags | O_NOCTTY | O_CLOEXEC) : -1;
    // Saved before close, which may change errno.
    const int error = errno;
    close(entry);
    if (!held || (fd < 0 && error == EIO)) // EIO: the controller side closed after the look
        throw gone();
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(error));
    return fd;
}

PtyDevice::PtyDevice()
{
    controller_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // unplug closes whichever descriptor did open. A throwing constructor never reaches the
    // destructor, so nothing else would close it.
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
    // Raw mode: bytes pass with no echo, line editing or translation.
    cfmakeraw(&line);
    tcsetattr(terminal_fd_, TCSANOW, &line);
    try {
        // The link comes last, and its failure must still close both sides.
        link_.emplace(dir_.path(), terminal_);
    } catch (...) {
        unplug();
        throw;
    }
}

PtyDevice::~PtyDevice() { unplug(); }

// write may take fewer bytes than asked, so the loop goes on from where it stopped. Bytes already
// written stay sent when a later write fails.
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
    // FIONREAD on the terminal side counts what waits there; n stays 0 if the ioctl fails.
    ioctl(terminal_fd_, FIONREAD, &n);
    return n;
}

// After it runs, both descriptors are -1, so calling it again, as the destructor does after an
// explicit unplug, closes nothing a second time.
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
