// The script player: reads the touch script as the play makes room and turns its actions into bytes for the wire.
#ifndef ZELVO_TOOLS_PLAYER_H
#define ZELVO_TOOLS_PLAYER_H

#include "touch_script.h"
#include "wire.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zelvosim {

// Where the script comes from: the command lines, or else the descriptor.
struct ScriptSource {
    std::vector<std::string> command_lines; // one script line each
    int fd = -1;
    std::string name; // in messages: "<command line>", the file's path or "<stdin>"
};

// Plays the script on the wire: reports and raw bytes, pauses, waits for the driver's format commands, a resting
// finger, echoes and hangups. Bad script lines and points that the data format cannot carry end the script.
class Player {
public:
    Player(Wire &wire, ScriptSource source, uint32_t seed, int data_format);

    // Before the line opens: what can be checked now is checked, so that a bad line is refused before
    // anything plays: every command line, and a script file as far as it is read ahead.
    void read_ahead();
    // The line is open and its path told: from now on a bad line ends the script where it stands.
    void begin();

    // The descriptor to wait on for more of the script; -1 while no more is wanted.
    int input_wanted() const;
    // Reads what the script's descriptor has.
    void read_input();
    // A format command from the driver: its data format holds from now on.
    void obey_format(int format);

    // Starts queued actions until one has to wait: for its bytes to go out, a pause, a command, or the
    // readers before a hangup.
    void act();
    // Whether the whole script has been read and played.
    bool finished() const;
    // When the player must act with nothing to read: the end of a pause or of a wait-format, the next resting
    // report; nothing when it waits for nothing.
    std::optional<Clock::time_point> next_wake() const;
    // 0, or 2 once a bad script line or a point beyond the data format has ended the script.
    int exit_status() const { return exit_status_; }

private:
    bool idle() const;
    void check_command_lines();
    void take_command_lines();
    void add_script_line(const std::string &text);
    void stop_script(const std::string &message);
    void carry_out(const Action &action, Clock::time_point now);
    void report_resting();
    bool fits_format(const Report &r) const;
    std::string beyond_format(const Report &r, int line) const;

    Wire &wire_;
    TouchScript script_;
    int data_format_;
    std::deque<std::string> command_lines_;
    int input_fd_;
    std::string source_name_;
    bool playing_ = false; // the line is open and its path told
    int exit_status_ = 0;
    bool input_done_ = false;
    std::string partial_input_;
    int line_number_ = 0;
    std::string script_error_; // a bad line past the read-ahead, told once what came before has played
    bool sleeping_ = false;
    bool waiting_format_ = false;
    Clock::time_point wake_at_{};
    bool resting_ = false;
    Report rest_report_{Kind::Move, 0, 0};
    int rest_line_ = 0;
    Clock::time_point next_rest_at_{};
    unsigned formats_received_ = 0;
    unsigned formats_awaited_ = 0;
    bool hanging_up_ = false;
};

} // namespace zelvosim

#endif
