// One pseudo-terminal of the simulated line: it opens, takes bytes, counts the unread, notices readers, hangs up.
#ifndef ZELVO_TOOLS_TERMINAL_H
#define ZELVO_TOOLS_TERMINAL_H

#include "controller_packets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace zelvosim {

// One terminal of the controller's serial line: a pseudo-terminal whose terminal side a reader opens.
// The first terminal is the driver's: the simulator keeps its terminal side open itself, so the line and
// its settings stay up while the driver has the port closed, and bytes wait there for a reader who
// opens it late. A listening terminal (the second one) instead leaves its terminal side to its
// reader: the raw settings stay with the pseudo-terminal, and it carries bytes only while someone has
// it open.
class Terminal {
public:
    // What came of offering bytes.
    struct Offer {
        size_t took;   // bytes the buffer took; all of them when a listening terminal failed, which loses them
        bool had_room; // poll reported room in the buffer just before the write
        bool measured; // the write measured the buffer's room: not when it was interrupted or failed
    };

    // Opens the pseudo-terminal, raw at 9600 baud; a fault ends the simulator.
    void open(bool listening);
    const std::string &path() const { return path_; }
    bool is_open() const { return master_ >= 0; }

    // What poll is to wait for here: the driver's commands on the first terminal, a listening terminal's
    // reader closing it, and room in the buffer when `room`.
    pollfd waits(bool room) const;
    // Takes what poll reported: a listening terminal's reader that has closed it leaves; the driver's
    // commands are read. Answers the data formats its format commands chose.
    std::vector<int> take_events(short revents);

    // Whether bytes written now reach anyone: those of the driver's terminal wait for their reader; a
    // listening terminal delivers them only while a reader has it open.
    bool delivers();
    // Writes as many of the bytes as the buffer takes, without waiting.
    Offer offer(const uint8_t *bytes, size_t count);
    // The bytes still waiting for a reader on the terminal side; nothing when they cannot be counted.
    std::optional<int> queued();
    // Closing the master hangs the line up for every process that has the terminal open.
    void hang_up();

private:
    bool has_reader() const;
    bool reader_still_there();
    void reader_gone();
    std::vector<int> read_commands();

    int master_ = -1;
    int terminal_ = -1; // the simulator's own descriptor on the terminal side (the first terminal only)
    std::string path_;
    bool listening_ = false;
    bool reader_present_ = false; // listening: a reader had it open when last looked at
    FormatCommandReader commands_;
};

} // namespace zelvosim

#endif
