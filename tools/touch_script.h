// The simulator's touch script: text commands turned into controller reports and pauses.
#ifndef ZELVO_TOOLS_TOUCH_SCRIPT_H
#define ZELVO_TOOLS_TOUCH_SCRIPT_H

#include "controller_packets.h"
#include "panel.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zelvosim {

// One position report of the controller; in data format 1 a lift-off is an untouched packet.
struct Report {
    Kind kind;
    int x;
    int y;
    // The raw point the script aimed at, before jitter: what must fit the data format in use.
    int aimed_x = 0;
    int aimed_y = 0;
};

// The bytes of one report in the given data format; coordinates are clamped to what it carries.
std::vector<uint8_t> encode_report(const Report &report, int data_format);

// One step of a script, in the order the simulator carries them out.
struct Action {
    enum class Op {
        Report,     // send `report`
        Raw,        // send `bytes` as they are
        Sleep,      // pause `ms` milliseconds
        WaitFormat, // wait up to `ms` for the next format command from the driver
        Echo,       // print `text` on standard output once everything before it is sent
        Hangup,     // close the controller's side of the line
        Rest        // send `report` once a report time until the next action arrives
    };
    explicit Action(Op o) : op(o) {}

    Op op;
    int line = 0; // the script line it came from, counting from 1
    Report report{Kind::Move, 0, 0};
    int ms = 0;
    std::string text;
    std::vector<uint8_t> bytes;
};

// Turns script lines into actions. It remembers the current touch point, the jitter and the panel,
// so "move" and "hold" continue from where the previous command left the finger.
//
//   down X Y          touch-down at (X, Y)
//   move X Y [N]      N reports (default 1) on the straight way to (X, Y)
//   hold N            N reports at the current point
//   rest              reports at the current point, one a report time, until the next command
//                     arrives: a finger resting until the one who plays it decides to go on
//   up                lift-off at the current point
//   panel W H LEFT RIGHT TOP BOTTOM [x-along-width|x-along-height]
//                     from now on X and Y are pixels of a W x H screen under a mounted panel
//                     (see Panel): the reports carry the raw point the panel gives there
//   panel off         X and Y are raw controller units again (the start)
//   jitter J          later reports wander up to J raw units on each axis (0: none)
//   raw HEX...        send these bytes as they are, e.g. "raw 55 54 00"
//   sleep MS          pause
//   wait-format [MS]  wait for the next format command (default 10000 ms)
//   echo TEXT         print TEXT on standard output when reached
//   hangup            close the line
//
// Commands are separated by newlines or ';'; '#' starts a comment. Numbers are plain decimal digits and
// raw bytes plain hexadecimal digits: no sign.
//
// Parsed commands wait in a queue. A run of reports ("move", "hold") stays one entry there and
// yields its reports one at a time as they are taken, so a script of millions of reports holds
// no more memory than its text.
class TouchScript {
public:
    // The longest line taken, without its newline: a line holds commands, never bulk data.
    static constexpr size_t kMaxLineLength = 65536;

    explicit TouchScript(uint32_t seed = 1) : rng_(seed) {}

    // Queues the commands of one line. On a syntax error, or a line longer than kMaxLineLength,
    // answers false with `error` set; nothing of the line is queued and the finger stays where it was.
    // Every call counts as one line, refused or not, for the actions' line numbers.
    bool add_line(const std::string &line, std::string &error);
    // Forgets the queued commands (for a reader that only checks lines).
    void clear();

    // Takes the next action off the queue; nothing when the queue is empty.
    std::optional<Action> next_action();
    bool has_actions() const { return !queue_.empty(); }
    // Roughly the memory the queue holds, in bytes, for a reader that bounds how far it reads ahead.
    size_t queued_bytes() const { return queued_bytes_; }

    // add_line, then takes every queued action into `out` (for short scripts). On an error `out`
    // is left as it was.
    bool parse_line(const std::string &line, std::vector<Action> &out, std::string &error);

private:
    // One queued command: `action` as it is, or, when `reports` > 0, a run of that many reports
    // of `action.op` (Report or Rest) and `action.report.kind`. Report i of n (1 to n) lies at
    // from + (to - from) * i / n, in pixels of `panel` when it is set, wandering by `jitter`.
    struct Command {
        Action action{Action::Op::Report};
        int reports = 0;
        int taken = 0;
        int from_x = 0, from_y = 0, to_x = 0, to_y = 0;
        std::optional<Panel> panel;
        int jitter = 0;
    };

    bool parse_command(const std::vector<std::string> &words, std::vector<Command> &out,
                       std::string &error);
    bool parse_panel(const std::vector<std::string> &words, std::string &error);
    Command report_run(Action::Op op, Kind kind, int to_x, int to_y, int count) const;
    Report report_at(const Command &run, int i);
    static size_t weight(const Command &c);

    int x_ = 0; // the current point, in pixels while a panel is set
    int y_ = 0;
    int jitter_ = 0;
    std::optional<Panel> panel_;
    std::mt19937 rng_;
    std::deque<Command> queue_;
    size_t queued_bytes_ = 0;
    int lines_ = 0;
};

} // namespace zelvosim

#endif
