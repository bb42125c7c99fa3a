// The calibrator's touch acceptor: finds controller packets in the device's bytes and takes a reading once a touch rests.
#ifndef ZELVO_CALIBRATOR_TOUCH_READER_H
#define ZELVO_CALIBRATOR_TOUCH_READER_H

#include <cstddef>

namespace zelvocal {

// A point in raw controller units.
struct RawPoint {
    int x = 0;
    int y = 0;
};

// Half-width of the window around the reference point on each axis, both bounds included.
constexpr int TOUCH_WINDOW = 8;
// Counted reports that make a reading: the count is tested as greater than TOUCH_COUNT - 1.
constexpr int TOUCH_COUNT = 30;

// Kind bytes of a controller packet.
constexpr unsigned char PKT_TOUCH_DOWN = 0x81;
constexpr unsigned char PKT_TOUCH_MOVE = 0x82;
constexpr unsigned char PKT_TOUCH_UP = 0x84;

// One reading's worth of parsing, free of any I/O: feed the device's bytes in order until a byte completes the
// reading. A fresh acceptor starts with the reference point (0, 0) and the count 0.
class TouchAcceptor {
public:
    // Feeds one byte; true when this byte completed the reading (then reading() holds it).
    bool feed(unsigned char byte);

    // Feeds bytes until one completes the reading. Returns how many bytes were taken, the completing one included,
    // or len when none completed; the bytes after the completing one are left alone.
    std::size_t feed(const unsigned char* bytes, std::size_t len);

    // The position of the report that completed the reading.
    RawPoint reading() const { return current_; }

private:
    void act_on_packet();

    // Parser states: 0 waits for 0x55, 1 for 0x54, 2 for the kind byte, 3 to 8 for packet bytes 3 to 8
    // (raw X low and high, raw Y low and high, fifth data byte, zero byte), 9 for the check byte.
    int parse_state_ = 0;
    unsigned char kind_ = 0;
    unsigned char data_[6] = {};
    RawPoint current_;
    RawPoint reference_;
    int count_ = 0;
    bool taken_ = false;
};

// How a read of the device ended.
enum class ReadOutcome {
    Taken,      // a reading was accepted
    EndOfFile,  // the device reported end of file before a reading was accepted
    ReadError,  // the device reported an error (errno in *error)
};

// Reads the open descriptor one byte at a time, so that it never waits for a byte beyond the one that completes the
// reading, whatever the line's VMIN and VTIME; waits without a time-out while no byte is available. The acceptor
// holds the reading when Taken.
ReadOutcome read_until_reading(int fd, TouchAcceptor& acceptor, int* error);

}  // namespace zelvocal

#endif
