// The script player: reads the touch script as the play makes room and turns its actions into bytes for the wire.
#include "player.h"

#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zelvosim {

namespace {

// How far ahead of the play the script is read: the memory its queued commands may take.
constexpr size_t kReadAheadBytes = size_t(1) << 20;

} // namespace

Player::Player(Wire &wire, ScriptSource source, uint32_t seed, int data_format)
    : wire_(wire), script_(seed), data_format_(data_format),
      command_lines_(source.command_lines.begin(), source.command_lines.end()), input_fd_(source.fd),
      source_name_(std::move(source.name))
{
}

void Player::read_ahead()
{
    check_command_lines();
    struct stat st{};
    if (input_fd_ >= 0 && fstat(input_fd_, &st) == 0 && S_ISREG(st.st_mode))
        while (!input_done_ && script_.queued_bytes() < kReadAheadBytes)
            read_input();
    take_command_lines();
}

void Player::begin()
{
    playing_ = true;
}

int Player::input_wanted() const
{
    const bool wanted = input_fd_ >= 0 && !input_done_ && script_.queued_bytes() < kReadAheadBytes;
    return wanted ? input_fd_ : -1;
}

void Player::read_input()
{
    char buf[4096];
    const ssize_t n = read(input_fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n < 0)
        die("cannot read " + source_name_ + ": " + std::strerror(errno), 2);
    if (n == 0) {
        if (!partial_input_.empty())
            add_script_line(partial_input_);
        partial_input_.clear();
        input_done_ = true;
        return;
    }
    partial_input_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t eol; !input_done_ && (eol = partial_input_.find('\n', start)) != std::string::npos;
         start = eol + 1)
        add_script_line(partial_input_.substr(start, eol - start));
    if (input_done_)
        return; // a bad line ended the script
    partial_input_.erase(0, start);
    // A line without its end would grow without bound.
    if (partial_input_.size() > TouchScript::kMaxLineLength)
        add_script_line(partial_input_);
}

void Player::obey_format(int format)
{
    data_format_ = format;
    ++formats_received_;
    print_line("format " + std::to_string(format));
}

void Player::act()
{
    take_command_lines();
    auto now = Clock::now();
    if (sleeping_ && now >= wake_at_) {
        sleeping_ = false;
        wire_.restart_pace();
    }
    if (waiting_format_) {
        if (formats_received_ > formats_awaited_) {
            waiting_format_ = false;
            wire_.restart_pace();
            ++formats_awaited_;
        } else if (now >= wake_at_) {
            die("no format command arrived within the wait-format time");
        }
    }
    if (hanging_up_ && wire_.settled()) {
        hanging_up_ = false;
        wire_.hang_up(); // a line drop: what the reader has not read yet is lost
        print_line("hangup");
    }
    if (resting_ && (script_.has_actions() || input_done_)) {
        resting_ = false; // the finger goes on with the next command, or the script has ended
        wire_.restart_pace();
    }
    while (idle() && script_.has_actions()) {
        const Action action = *script_.next_action();
        carry_out(action, Clock::now());
    }
    if (idle() && !script_.has_actions() && !input_done_ && !resting_)
        wire_.restart_pace(); // waiting for the script: the next bytes start when it comes
    if (!script_error_.empty() && idle() && !script_.has_actions()) {
        warn(script_error_);
        script_error_.clear();
        exit_status_ = 2;
    }
    // A resting finger reports at the line's pace even when --fast: its reports have no end.
    if (resting_ && idle() && !script_.has_actions() && Clock::now() >= next_rest_at_)
        report_resting();
}

void Player::carry_out(const Action &action, Clock::time_point now)
{
    switch (action.op) {
    case Action::Op::Report:
        if (!fits_format(action.report)) {
            stop_script(beyond_format(action.report, action.line));
            break;
        }
        wire_.queue(encode_report(action.report, data_format_));
        break;
    case Action::Op::Raw:
        wire_.queue(action.bytes);
        break;
    case Action::Op::Sleep:
        // The pause starts when the line falls silent: at the end of the last byte's time slot.
        sleeping_ = true;
        wake_at_ = wire_.silent_from(now) + std::chrono::milliseconds(action.ms);
        break;
    case Action::Op::WaitFormat:
        if (formats_received_ > formats_awaited_) {
            ++formats_awaited_;
        } else {
            waiting_format_ = true;
            wake_at_ = now + std::chrono::milliseconds(action.ms);
        }
        break;
    case Action::Op::Echo:
        print_line(action.text);
        break;
    case Action::Op::Hangup:
        // The line drops once the bytes before it have been sent and taken (or the readers had
        // their time): a dropped line loses only what is still to come.
        if (wire_.carries()) {
            hanging_up_ = true;
            wire_.await_readers(now);
        } else {
            print_line("hangup");
        }
        break;
    case Action::Op::Rest:
        resting_ = true;
        rest_report_ = action.report;
        rest_line_ = action.line;
        next_rest_at_ = now;
        break;
    }
}

// One report of the resting finger.
void Player::report_resting()
{
    if (!fits_format(rest_report_)) {
        stop_script(beyond_format(rest_report_, rest_line_));
        return;
    }
    const std::vector<uint8_t> bytes = encode_report(rest_report_, data_format_);
    wire_.queue(bytes);
    // Paced, the reports follow each other on the line's own clock. When --fast, one report
    // time after the last one's; a finger that fell behind because the line was full goes on
    // from now.
    next_rest_at_ += Wire::time_of(bytes.size());
    if (wire_.held_back())
        next_rest_at_ = std::max(next_rest_at_, Clock::now());
}

bool Player::finished() const
{
    return input_done_ && !script_.has_actions() && idle() && !resting_;
}

std::optional<Clock::time_point> Player::next_wake() const
{
    std::optional<Clock::time_point> wake;
    if (sleeping_ || waiting_format_)
        wake = wake_at_;
    if (resting_ && !wire_.busy())
        wake = earliest(wake, next_rest_at_);
    return wake;
}

bool Player::idle() const
{
    return !wire_.busy() && !sleeping_ && !waiting_format_ && !hanging_up_;
}

// Checks every command line before anything plays; a bad one ends the simulator with status 2.
void Player::check_command_lines()
{
    TouchScript check;
    int number = 0;
    for (const std::string &line : command_lines_) {
        ++number;
        std::string error;
        if (!check.add_line(line, error))
            die(source_name_ + ":" + std::to_string(number) + ": " + error, 2);
        check.clear();
    }
}

// The command-line script is taken line by line as the play makes room for it.
void Player::take_command_lines()
{
    if (input_fd_ >= 0 || input_done_)
        return;
    while (!command_lines_.empty() && script_.queued_bytes() < kReadAheadBytes) {
        add_script_line(command_lines_.front());
        if (!command_lines_.empty())
            command_lines_.pop_front();
    }
    input_done_ = command_lines_.empty();
}

// Before the line is open a bad line refuses the script at once. Later the script ends there: what
// came before it plays, then the simulator ends with status 2.
void Player::add_script_line(const std::string &text)
{
    ++line_number_;
    std::string error;
    if (script_.add_line(text, error))
        return;
    const std::string message = source_name_ + ":" + std::to_string(line_number_) + ": " + error;
    if (!playing_)
        die(message, 2);
    script_error_ = message;
    input_done_ = true;
    command_lines_.clear();
    partial_input_.clear();
}

// A fault found in play: it is told at once, and the script ends there.
void Player::stop_script(const std::string &message)
{
    warn(message);
    exit_status_ = 2;
    script_.clear();
    input_done_ = true;
    resting_ = false;
    command_lines_.clear();
    partial_input_.clear();
}

// Whether the data format in use carries the point: data format 1 has 14 bits for each coordinate.
bool Player::fits_format(const Report &r) const
{
    return r.aimed_x <= max_raw(data_format_) && r.aimed_y <= max_raw(data_format_);
}

std::string Player::beyond_format(const Report &r, int line) const
{
    return source_name_ + ":" + std::to_string(line) + ": point (" + std::to_string(r.aimed_x) + ", " +
           std::to_string(r.aimed_y) + ") is beyond data format " + std::to_string(data_format_) +
           ", which carries 0 to " + std::to_string(max_raw(data_format_));
}

} // namespace zelvosim
