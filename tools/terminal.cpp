// One pseudo-terminal of the simulated line: it opens, takes bytes, counts the unread, notices readers, hangs up.
#include "terminal.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zelvosim {

namespace {

// How many looks in a row must find the terminal's input empty before its bytes count as taken. A reader taking
// bytes at the moment of a look can hide the last ones from it: it has just emptied the input queue (4 KiB), and the
// kernel has yet to move more of the terminal's buffer into it. For the next look to miss bytes as well, a whole
// input queue must have been moved in after this one and taken; beyond its input queue a terminal holds less than
// 20 KiB, five queues, so six looks in a row cannot all miss bytes.
constexpr int kLooksAtAnEmptyQueue = 6;

// What one look finds unread on the terminal side `fd`; nothing when it cannot be counted. A poll that finds the
// input queue empty first waits for the bytes the kernel is moving into it, so no input then means none is on its
// way, unless a reader has emptied the queue again meanwhile. The count alone can miss bytes on their way.
std::optional<int> unread_at(int fd)
{
    pollfd p{fd, POLLIN, 0};
    const bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    int unread = 0;
    const bool known = ioctl(fd, FIONREAD, &unread) == 0;
    if (readable)
        return std::max(unread, 1);
    return known ? std::optional<int>(unread) : std::nullopt;
}

} // namespace

void Terminal::open(bool listening)
{
    char name[128];
    if (openpty(&master_, &terminal_, name, nullptr, nullptr) != 0)
        die(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    path_ = name;
    listening_ = listening;
    termios raw{};
    tcgetattr(terminal_, &raw);
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(terminal_, TCSANOW, &raw);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    if (listening_) {
        close(terminal_);
        terminal_ = -1;
    }
}

// A listening terminal is watched for its reader's close while it has one; without one its master reports a
// hang-up for as long as nobody opens it, so it is not watched at all then (a new reader shows when bytes are
// next delivered). A hang-up is reported without asking.
pollfd Terminal::waits(bool room) const
{
    const bool watched = master_ >= 0 && (!listening_ || reader_present_ || room);
    const short room_event = room ? POLLOUT : 0;
    return {watched ? master_ : -1, listening_ ? room_event : short(POLLIN | room_event), 0};
}

std::vector<int> Terminal::take_events(short revents)
{
    if (listening_ && reader_present_ && (revents & POLLHUP))
        reader_gone();
    if (!listening_ && (revents & (POLLIN | POLLERR)))
        return read_commands();
    return {};
}

// Reads what the driver wrote to the controller and picks out its format commands.
std::vector<int> Terminal::read_commands()
{
    std::vector<int> formats;
    uint8_t buf[256];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (auto format = commands_.feed(buf[i]))
                formats.push_back(*format);
        }
    }
    return formats;
}

// Listening: whether a reader has the terminal side open (else the master side reports a hang-up).
bool Terminal::has_reader() const
{
    pollfd p{master_, 0, 0};
    return !(poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
}

// Listening: whether a reader has the terminal open; one that had it and has gone is noted gone.
bool Terminal::reader_still_there()
{
    if (has_reader())
        return true;
    if (reader_present_)
        reader_gone();
    return false;
}

// Listening: the reader has closed the terminal. What it left unread is lost, as on a serial port
// that nobody has open. The terminal side keeps its unread input across a close, and only a
// descriptor on that side can flush it, so the simulator opens one for the moment.
void Terminal::reader_gone()
{
    reader_present_ = false;
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        tcflush(fd, TCIFLUSH);
        close(fd);
    }
}

bool Terminal::delivers()
{
    if (!listening_)
        return true;
    reader_present_ = reader_still_there();
    return reader_present_;
}

Terminal::Offer Terminal::offer(const uint8_t *bytes, size_t count)
{
    pollfd p{master_, POLLOUT, 0};
    const bool had_room = poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
    const ssize_t n = write(master_, bytes, count);
    if (n < 0 && errno == EINTR)
        return {0, had_room, false};
    if (n < 0 && errno != EAGAIN) {
        if (!listening_)
            die(std::string("write to the line: ") + std::strerror(errno));
        return {count, had_room, false}; // a listening terminal's trouble only loses its own bytes
    }
    return {n < 0 ? 0 : static_cast<size_t>(n), had_room, true};
}

std::optional<int> Terminal::queued()
{
    if (master_ < 0)
        return 0;
    int fd = terminal_;
    if (listening_) {
        if (!reader_still_there())
            return 0;
        // A reader in exclusive mode keeps this open from working: the bytes cannot be counted.
        fd = ::open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
    }
    std::optional<int> unread = 0;
    for (int look = 0; look < kLooksAtAnEmptyQueue && unread == 0; ++look)
        unread = unread_at(fd);
    if (fd != terminal_)
        close(fd);
    return unread;
}

void Terminal::hang_up()
{
    if (master_ >= 0)
        close(master_);
    if (terminal_ >= 0)
        close(terminal_);
    master_ = terminal_ = -1;
}

} // namespace zelvosim
