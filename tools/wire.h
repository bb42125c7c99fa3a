// The simulated serial line: the 9600-baud byte clock, and the feeding of every terminal with the bytes played.
#ifndef ZELVO_TOOLS_WIRE_H
#define ZELVO_TOOLS_WIRE_H

#include "terminal.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace zelvosim {

using Clock = std::chrono::steady_clock;

// The earlier of two wake-up times; an absent one asks for none.
inline std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                 std::optional<Clock::time_point> b)
{
    if (a && b)
        return std::min(*a, *b);
    return a ? a : b;
}

// The line from the controller to its terminals. It sends each queued run of bytes to every terminal, paced
// at 9600 baud 8N1 or, when fast, as fast as the readers take them, and counts what full terminals drop.
class Wire {
public:
    explicit Wire(bool fast) : fast_(fast) {}

    // Opens the next terminal, the driver's first, then a listening one; answers its path.
    const std::string &open_terminal();
    // Whether the line carries bytes: it is open and has not been hung up.
    bool carries() const;

    // Queues the next bytes to send, once the ones before them have gone: nothing when the line has been hung up.
    void queue(const std::vector<uint8_t> &bytes);
    // The next bytes queued start the pace anew, when they come, instead of on the line's schedule: after a
    // pause, or while the line waits for the script.
    void restart_pace() { restart_pace_ = true; }
    // Whether queued bytes are still being sent.
    bool busy() const { return pending_; }
    // Whether a terminal's full buffer held back some of the bytes queued last.
    bool held_back() const { return held_back_; }
    // When the line falls silent, for a pause that starts then: at the end of the last byte's time slot, or
    // now when fast.
    Clock::time_point silent_from(Clock::time_point now) const;
    // How long this many bytes take on the line.
    static Clock::duration time_of(size_t bytes) { return kByteTime * bytes; }

    // Adds what poll is to wait for on each terminal to `fds`.
    void add_waits(std::vector<pollfd> &fds) const;
    // Takes what poll reported on the terminals (`events` holds the entries add_waits added); answers the data
    // formats that the driver's format commands chose.
    std::vector<int> take_events(const pollfd *events);
    // Writes the bytes whose time has come to every terminal.
    void send();
    // When the wire must be looked at again with nothing to read; nothing when it waits for nothing.
    std::optional<Clock::time_point> next_wake() const;

    // The readers' time to take the bytes sent so far starts: a hangup waits for it.
    void await_readers(Clock::time_point since) { settling_since_ = since; }
    // Whether the readers have taken the bytes sent so far, or have had their time (which starts now when no
    // wait for them is running): before a hangup and at the end of the script.
    bool settled();
    // Hangs up every terminal: a line drop, which loses what the readers have not read.
    void hang_up();

private:
    // One byte time of a 9600-baud line with 8 data bits, no parity and 1 stop bit (10 bits).
    static constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000 / 960);

    // One terminal as the wire feeds it: how far it has the bytes being played, and whether its reader keeps up.
    struct Feed {
        Terminal terminal;
        size_t done = 0;                              // bytes of the play buffer written or dropped here
        std::optional<Clock::time_point> full_since;  // its buffer has been full, its reader idle, since then
        bool waiting_for_room = false;                // --fast: the play waits until its reader takes bytes
        bool room_announced = false;                  // poll reported room while the play waited
        size_t taken_after_giving_up = 0;             // bytes taken since --fast play gave up waiting
        unsigned long long dropped = 0;               // bytes that found the buffer full

        bool given_up(Clock::time_point now) const;
        size_t offer(const uint8_t *bytes, size_t count, Clock::time_point now);
    };

    void give_due_bytes(Feed &feed, Clock::time_point now);
    void note_drops() const;

    bool fast_;
    std::vector<Feed> feeds_; // the driver's terminal first, then the listening one
    std::vector<uint8_t> out_; // the bytes being played
    size_t due_ = 0;           // how many of them have had their time slot
    bool pending_ = false;
    bool held_back_ = false;   // a terminal's full buffer held back some of them
    Clock::time_point next_byte_at_{};
    bool restart_pace_ = true;
    std::optional<Clock::time_point> settling_since_; // the readers' time for the last bytes began
};

} // namespace zelvosim

#endif
