// The calibrator's touch acceptor and the device read loop that feeds it.
#include "touch_reader.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace zelvocal {

namespace {

bool within_window(const RawPoint& point, const RawPoint& reference)
{
    return reference.x - TOUCH_WINDOW <= point.x && point.x <= reference.x + TOUCH_WINDOW &&
           reference.y - TOUCH_WINDOW <= point.y && point.y <= reference.y + TOUCH_WINDOW;
}

}  // namespace

// The packet parser, one row per state:
//   state | waits for        | byte                      | next
//   0     | 0x55             | 0x55 / other              | 1 / 0
//   1     | 0x54             | 0x54 / other (0x55 too)   | 2 / 0
//   2     | kind byte        | 0x81, 0x82, 0x84 / other  | 3 / 0
//   3..8  | packet bytes 3-8 | any, stored               | state + 1
//   9     | check byte       | any: act on the packet    | 0
// A byte that sends the parser back to 0 is not looked at again, so 55 55 54 loses the packet it begins.
bool TouchAcceptor::feed(unsigned char byte)
{
    switch (parse_state_) {
    case 0:
        parse_state_ = byte == 0x55 ? 1 : 0;
        return false;
    case 1:
        parse_state_ = byte == 0x54 ? 2 : 0;
        return false;
    case 2:
        if (byte == PKT_TOUCH_DOWN || byte == PKT_TOUCH_MOVE || byte == PKT_TOUCH_UP) {
            kind_ = byte;
            parse_state_ = 3;
        } else {
            parse_state_ = 0;
        }
        return false;
    case 9: {
        parse_state_ = 0;
        // The check byte covers the kind byte, 0x53 and bytes 3 to 8; the zero byte is summed, not required to be 0.
        unsigned sum = kind_ + 0x53u;
        for (unsigned char b : data_) sum += b;
        if (kind_ == PKT_TOUCH_MOVE && (sum & 0xFFu) != byte) return false;  // damaged report: dropped
        act_on_packet();
        return taken_;
    }
    default:  // 3 to 8: any value is a packet byte
        data_[parse_state_ - 3] = byte;
        ++parse_state_;
        return false;
    }
}

std::size_t TouchAcceptor::feed(const unsigned char* bytes, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i)
        if (feed(bytes[i])) return i + 1;
    return len;
}

void TouchAcceptor::act_on_packet()
{
    const RawPoint point{data_[0] + 256 * data_[1], data_[2] + 256 * data_[3]};
    switch (kind_) {
    case PKT_TOUCH_DOWN:  // the finger lands: its position is the first reference
        reference_ = point;
        count_ = 0;
        break;
    case PKT_TOUCH_MOVE:
        current_ = point;
        if (within_window(current_, reference_)) {
            ++count_;
            taken_ = count_ > TOUCH_COUNT - 1;
        } else {  // the finger moved away: start resting afresh from here, this report not counted
            reference_ = current_;
            count_ = 0;
        }
        break;
    default:  // PKT_TOUCH_UP changes nothing
        break;
    }
}

ReadOutcome read_until_reading(int fd, TouchAcceptor& acceptor, int* error)
{
    for (;;) {
        // The wait for a byte is poll's, without a time-out, whatever the line's VMIN and VTIME: a terminal set to
        // VMIN 0 answers a read with nothing when no byte came in time, and that is no end of file.
        pollfd device{fd, POLLIN, 0};
        if (poll(&device, 1, -1) < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return ReadOutcome::ReadError;
        }
        unsigned char byte;
        const ssize_t got = read(fd, &byte, 1);
        if (got == 1) {
            if (acceptor.feed(byte)) return ReadOutcome::Taken;
        } else if (got == 0) {
            // An empty read is the end only of a file, or of a terminal that has hung up.
            if (isatty(fd) && !(device.revents & POLLHUP)) continue;
            return ReadOutcome::EndOfFile;
        } else if (errno != EINTR) {
            *error = errno;
            return ReadOutcome::ReadError;
        }
    }
}

}  // namespace zelvocal
