// ZelvoTouch controller simulator: plays a touch script on a pseudo-terminal as the controller would.
#include "controller_packets.h"
#include "touch_script.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace zelvosim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kUsage =
    "usage: zelvotouch-sim [--fast] [--format 0|1] [--seed N] [--terminals 1|2]\n"
    "                      [--script FILE | COMMAND...]\n"
    "Opens a pseudo-terminal, prints the path of its terminal side, then plays the touch script\n"
    "(each COMMAND argument is one script line; without them the script comes from FILE or\n"
    "standard input) as a ZelvoTouch controller: 10-byte controller packets until a driver\n"
    "sends the format command \"ZV1\", then 5-byte binary packets. Lines are paced at 9600 baud\n"
    "8N1 unless --fast. When the script ends and the readers have taken every byte (or after\n"
    "a few seconds), the line is hung up and the simulator exits.\n"
    "With --terminals 2 a second pseudo-terminal carries the same bytes, for a second reader of\n"
    "the line (the calibrator beside the driver); it delivers them only while a reader has it\n"
    "open, as a serial port does, and bytes sent while nobody has it open are lost.\n"
    "Script commands: down X Y | move X Y [N] | hold N | rest | up | jitter J |\n"
    "                 panel W H LEFT RIGHT TOP BOTTOM [x-along-width|x-along-height] |\n"
    "                 panel off | raw HEX... | sleep MS | wait-format [MS] | echo TEXT | hangup\n"
    "(X and Y are raw controller units, or screen pixels while a panel is set; rest repeats\n"
    "the current point until the next command arrives.)\n"
    "Standard output: the terminal path (one line per terminal), then \"format N\" for each\n"
    "format command received, the echo texts and \"hangup\".\n";

// One byte time of a 9600-baud line with 8 data bits, no parity and 1 stop bit (10 bits).
constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000 / 960);

// At the end of the script: how long the readers get to take the last bytes before the line is
// hung up (which throws away what they have not read), and how often it looks.
constexpr auto kDrainPatience = std::chrono::seconds(3);
constexpr auto kDrainCheck = std::chrono::milliseconds(2);

// How far ahead of the play the script is read: the memory its queued commands may take.
constexpr size_t kReadAheadBytes = size_t(1) << 20;

int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(signal_pipe[1], &b, 1);
}

void print_line(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string &message, int status = 1)
{
    std::fprintf(stderr, "zelvotouch-sim: %s\n", message.c_str());
    std::exit(status);
}

[[noreturn]] void bad_argument(const std::string &message)
{
    die(message + "\n" + kUsage, 2);
}

// The controller's end of the serial line: a pseudo-terminal whose terminal side the driver opens.
// The simulator keeps the terminal side open itself, so the line and its settings stay up while
// the driver has the port closed. A listening line instead leaves its terminal side to its reader:
// the raw settings stay with the pseudo-terminal, and the line carries bytes only while someone
// has it open.
struct Line {
    int master = -1;
    int terminal = -1;
    std::string path;
    FormatCommandReader commands;
    bool reader_seen = false; // a listening line had a reader when it last sent bytes

    void open(bool listening = false)
    {
        char name[128];
        if (openpty(&master, &terminal, name, nullptr, nullptr) != 0)
            die(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        path = name;
        termios raw{};
        tcgetattr(terminal, &raw);
        cfmakeraw(&raw);
        cfsetspeed(&raw, B9600);
        tcsetattr(terminal, TCSANOW, &raw);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        if (listening) {
            close(terminal);
            terminal = -1;
        }
    }

    // Sends bytes to a listening line's reader. With nobody reading, the bytes are lost, and so is
    // what the last reader left unread when it closed the terminal: a serial port that is not open
    // keeps nothing. A reader that falls behind loses bytes too (an overrun); the controller never waits.
    void deliver(const uint8_t *bytes, size_t count)
    {
        if (master < 0)
            return;
        pollfd p{master, POLLOUT, 0};
        poll(&p, 1, 0);
        if (p.revents & POLLHUP) { // no descriptor open on the terminal side
            if (reader_seen) {
                drop_unread_input();
                reader_seen = false;
            }
            return;
        }
        reader_seen = true;
        [[maybe_unused]] ssize_t n = write(master, bytes, count);
    }

    // The terminal side keeps its unread input across a close; only a descriptor on that side can
    // flush it, so the simulator opens one for the moment.
    void drop_unread_input()
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            tcflush(fd, TCIFLUSH);
            close(fd);
        }
    }

    // Lets go of the simulator's own descriptor on the terminal side, so that the line counts as
    // open only while a reader has it open.
    void close_terminal()
    {
        if (terminal >= 0)
            close(terminal);
        terminal = -1;
    }

    // Whether every byte sent has been taken by a reader, or nobody has the line open to take
    // them. Asks through a descriptor of its own on the terminal side, so the simulator's
    // descriptor must be closed (close_terminal) for the second answer.
    bool drained() const
    {
        if (master < 0)
            return true;
        pollfd p{master, 0, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP))
            return true; // no descriptor open on the terminal side
        const int probe = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0)
            return true; // the queue cannot be seen: nothing to wait for
        // A poll on the terminal side first moves bytes still on their way into its input queue.
        pollfd q{probe, POLLIN, 0};
        poll(&q, 1, 0);
        int unread = 0;
        const bool known = ioctl(probe, FIONREAD, &unread) == 0;
        close(probe);
        return !known || unread == 0;
    }

    // Closing the master hangs the line up for every process that has the terminal open.
    void hang_up()
    {
        if (master >= 0)
            close(master);
        if (terminal >= 0)
            close(terminal);
        master = terminal = -1;
    }
};

struct Options {
    bool fast = false;
    int data_format = 0;
    int terminals = 1;
    uint32_t seed = 1;
    std::optional<std::string> script_file;
    std::vector<std::string> command_lines;
};

// A whole decimal number from 0 to 2^32 - 1.
bool parse_seed(const std::string &text, uint32_t &seed)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    if (value > UINT32_MAX)
        return false;
    seed = static_cast<uint32_t>(value);
    return true;
}

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                bad_argument(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--fast") {
            o.fast = true;
        } else if (arg == "--format") {
            const std::string v = value();
            if (v != "0" && v != "1")
                bad_argument("--format takes 0 or 1");
            o.data_format = v[0] - '0';
        } else if (arg == "--terminals") {
            const std::string v = value();
            if (v != "1" && v != "2")
                bad_argument("--terminals takes 1 or 2");
            o.terminals = v[0] - '0';
        } else if (arg == "--seed") {
            if (!parse_seed(value(), o.seed))
                bad_argument("--seed takes a whole number from 0 to 4294967295");
        } else if (arg == "--script") {
            o.script_file = value();
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find(' ') == std::string::npos) {
            bad_argument("unknown option " + arg);
        } else {
            o.command_lines.push_back(arg);
        }
    }
    if (o.script_file && !o.command_lines.empty())
        bad_argument("give either --script FILE or commands, not both");
    return o;
}

// Opens the script file for reading; a file that cannot be read ends the simulator here, before
// it opens any line.
int open_script(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open " + path + ": " + std::strerror(errno), 2);
    struct stat st{};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        die("cannot read " + path + ": " + std::strerror(EISDIR), 2);
    return fd;
}

class Simulator {
public:
    Simulator(const Options &options, int script_fd)
        : fast_(options.fast), data_format_(options.data_format), script_(options.seed),
          command_lines_(options.command_lines.begin(), options.command_lines.end()), input_fd_(script_fd)
    {
        if (!options.command_lines.empty())
            source_name_ = "<command line>";
        else if (options.script_file)
            source_name_ = *options.script_file;
        else
            input_fd_ = STDIN_FILENO;
    }

    int run(int terminals)
    {
        line_.open();
        print_line(line_.path);
        listeners_.resize(static_cast<size_t>(terminals - 1));
        for (Line &listener : listeners_) {
            listener.open(/*listening=*/true);
            print_line(listener.path);
        }

        for (;;) {
            take_command_lines();
            carry_out_actions();
            if (input_done_ && !script_.has_actions() && idle()) {
                // The script has ended: the line goes down once its readers have taken the last
                // bytes, which a hang-up would throw away, or when they take too long.
                if (!draining_) {
                    draining_ = true;
                    drain_until_ = Clock::now() + kDrainPatience;
                    line_.close_terminal();
                }
                if (every_reader_done() || Clock::now() >= drain_until_)
                    break;
            }

            std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
            const bool want_input =
                input_fd_ >= 0 && !input_done_ && script_.queued_bytes() < kReadAheadBytes;
            if (want_input)
                fds.push_back({input_fd_, POLLIN, 0});
            const size_t line_slot = fds.size();
            if (line_.master >= 0)
                fds.push_back({line_.master, short(POLLIN | (write_blocked_ ? POLLOUT : 0)), 0});

            timespec timeout{};
            const auto wake = next_wake();
            if (wake) {
                const auto left = std::max(Clock::duration::zero(), *wake - Clock::now());
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
                timeout.tv_sec = static_cast<time_t>(secs.count());
                timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
            }
            if (ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, nullptr) < 0 && errno != EINTR)
                die(std::string("poll: ") + std::strerror(errno));
            if (fds[0].revents)
                break; // SIGINT or SIGTERM: at once
            if (want_input && fds[1].revents)
                read_input();
            if (line_slot < fds.size()) {
                if (fds[line_slot].revents & (POLLOUT | POLLHUP | POLLERR))
                    write_blocked_ = false;
                if (fds[line_slot].revents & (POLLIN | POLLHUP | POLLERR))
                    read_line();
            }
            send_due_bytes();
        }
        hang_up();
        return 0;
    }

private:
    bool idle() const
    {
        return !pending_ && !sleeping_ && !waiting_format_;
    }

    // Closing the masters hangs every line up for every process that has a terminal open.
    void hang_up()
    {
        line_.hang_up();
        for (Line &listener : listeners_)
            listener.hang_up();
    }

    bool every_reader_done() const
    {
        if (!line_.drained())
            return false;
        for (const Line &listener : listeners_)
            if (!listener.drained())
                return false;
        return true;
    }

    void add_script_line(const std::string &text)
    {
        ++line_number_;
        std::string error;
        if (!script_.add_line(text, error))
            die(source_name_ + ":" + std::to_string(line_number_) + ": " + error, 2);
    }

    // The command-line script is taken line by line as the play makes room for it.
    void take_command_lines()
    {
        if (input_fd_ >= 0 || input_done_)
            return;
        while (!command_lines_.empty() && script_.queued_bytes() < kReadAheadBytes) {
            add_script_line(command_lines_.front());
            command_lines_.pop_front();
        }
        input_done_ = command_lines_.empty();
    }

    void read_input()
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
        for (size_t eol; (eol = partial_input_.find('\n', start)) != std::string::npos; start = eol + 1)
            add_script_line(partial_input_.substr(start, eol - start));
        partial_input_.erase(0, start);
        // A line without its end would grow without bound.
        if (partial_input_.size() > TouchScript::kMaxLineLength)
            die(source_name_ + ":" + std::to_string(line_number_ + 1) + ": line longer than " +
                    std::to_string(TouchScript::kMaxLineLength) + " bytes",
                2);
    }

    // Reads what the driver wrote to the controller and obeys its format commands.
    void read_line()
    {
        uint8_t buf[256];
        ssize_t n;
        while ((n = read(line_.master, buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (auto format = line_.commands.feed(buf[i])) {
                    data_format_ = *format;
                    ++formats_received_;
                    print_line("format " + std::to_string(*format));
                }
            }
        }
    }

    // Starts queued actions until one has to wait: for its bytes to go out, a pause or a command.
    void carry_out_actions()
    {
        const auto now = Clock::now();
        if (sleeping_ && now >= wake_at_)
            sleeping_ = false;
        if (waiting_format_) {
            if (formats_received_ > formats_awaited_) {
                waiting_format_ = false;
                ++formats_awaited_;
            } else if (now >= wake_at_) {
                die("no format command arrived within the wait-format time");
            }
        }
        if (resting_ && (script_.has_actions() || input_done_))
            resting_ = false; // the finger goes on with the next command, or the script has ended
        while (idle() && script_.has_actions()) {
            Action a = *script_.next_action();
            switch (a.op) {
            case Action::Op::Report:
                queue_bytes(encode_report(a.report, data_format_));
                break;
            case Action::Op::Raw:
                queue_bytes(a.bytes);
                break;
            case Action::Op::Sleep:
                sleeping_ = true;
                wake_at_ = Clock::now() + std::chrono::milliseconds(a.ms);
                break;
            case Action::Op::WaitFormat:
                if (formats_received_ > formats_awaited_) {
                    ++formats_awaited_;
                } else {
                    waiting_format_ = true;
                    wake_at_ = Clock::now() + std::chrono::milliseconds(a.ms);
                }
                break;
            case Action::Op::Echo:
                print_line(a.text);
                break;
            case Action::Op::Hangup:
                hang_up(); // a line drop: what the reader has not read yet is lost
                print_line("hangup");
                break;
            case Action::Op::Rest:
                resting_ = true;
                rest_report_ = a.report;
                next_rest_at_ = now;
                break;
            }
        }
        // A resting finger reports at the line's pace even when --fast: its reports have no end.
        if (resting_ && idle() && !script_.has_actions() && Clock::now() >= next_rest_at_) {
            const std::vector<uint8_t> bytes = encode_report(rest_report_, data_format_);
            queue_bytes(bytes);
            // One report time after the last one's slot, so the reports keep the line's pace
            // without drift; a finger that fell behind (the line was full) goes on from now.
            next_rest_at_ =
                std::max<Clock::time_point>(next_rest_at_ + kByteTime * bytes.size(), Clock::now());
        }
    }

    void queue_bytes(const std::vector<uint8_t> &bytes)
    {
        if (line_.master < 0)
            return; // hung up: the line carries nothing any more
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        out_offset_ = 0;
        pending_ = !out_.empty();
        // The pace goes on from the last byte's time slot, so it does not drift; after a pause
        // it starts again now.
        next_byte_at_ = std::max(next_byte_at_, Clock::now());
    }

    // Writes the bytes whose time has come: all of them when fast, else one per byte time.
    void send_due_bytes()
    {
        if (!pending_ || write_blocked_ || line_.master < 0)
            return;
        size_t count = out_.size() - out_offset_;
        if (!fast_) {
            const auto now = Clock::now();
            if (now < next_byte_at_)
                return;
            const size_t due = 1 + static_cast<size_t>((now - next_byte_at_) / kByteTime);
            count = std::min(count, due);
        }
        const ssize_t n = write(line_.master, out_.data() + out_offset_, count);
        if (n < 0) {
            if (errno == EAGAIN)
                write_blocked_ = true; // the terminal's input queue is full: wait until it is read
            else if (errno != EINTR)
                die(std::string("write to the line: ") + std::strerror(errno));
            return;
        }
        for (Line &listener : listeners_)
            listener.deliver(out_.data() + out_offset_, static_cast<size_t>(n));
        out_offset_ += static_cast<size_t>(n);
        if (!fast_)
            next_byte_at_ += kByteTime * n;
        if (static_cast<size_t>(n) < count)
            write_blocked_ = true;
        if (out_offset_ == out_.size()) {
            out_.clear();
            out_offset_ = 0;
            pending_ = false;
        }
    }

    // When the loop must wake up with nothing to read: the next byte's time slot, the end of a
    // pause, the next resting report, the next look at the readers; nothing to wait for a
    // descriptor only. Waiting sleeps: the pace comes from these times, not from the line, which
    // always takes bytes until its queue is full.
    std::optional<Clock::time_point> next_wake() const
    {
        std::optional<Clock::time_point> wake;
        auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
        const auto now = Clock::now();
        if (pending_ && !write_blocked_)
            consider(fast_ ? now : next_byte_at_);
        if (sleeping_ || waiting_format_)
            consider(wake_at_);
        if (resting_ && !pending_)
            consider(next_rest_at_);
        if (draining_)
            consider(now + kDrainCheck);
        return wake;
    }

    bool fast_;
    int data_format_;
    TouchScript script_;
    Line line_;
    std::vector<Line> listeners_; // further terminals that carry the same bytes (--terminals)
    std::deque<std::string> command_lines_;
    int input_fd_ = -1;
    std::string source_name_ = "<stdin>";
    bool input_done_ = false;
    std::string partial_input_;
    int line_number_ = 0;
    std::vector<uint8_t> out_;
    size_t out_offset_ = 0;
    bool pending_ = false;
    bool write_blocked_ = false;
    Clock::time_point next_byte_at_{};
    bool sleeping_ = false;
    bool waiting_format_ = false;
    Clock::time_point wake_at_{};
    bool resting_ = false;
    Report rest_report_{Kind::Move, 0, 0};
    Clock::time_point next_rest_at_{};
    unsigned formats_received_ = 0;
    unsigned formats_awaited_ = 0;
    bool draining_ = false;
    Clock::time_point drain_until_{};
};

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse_options(argc, argv);
    const int script_fd = options.script_file ? open_script(*options.script_file) : -1;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        die("pipe failed");
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    Simulator simulator(options, script_fd);
    return simulator.run(options.terminals);
}
