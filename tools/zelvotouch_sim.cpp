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
#include <poll.h>
#include <pty.h>
#include <string>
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
    "8N1 unless --fast. When the script ends the line is hung up and the simulator exits.\n"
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
    std::string script_file;
    std::vector<std::string> command_lines;
};

Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die(arg + " needs a value\n" + kUsage, 2);
            return argv[++i];
        };
        if (arg == "--fast") {
            o.fast = true;
        } else if (arg == "--format") {
            const std::string v = value();
            if (v != "0" && v != "1")
                die("--format takes 0 or 1", 2);
            o.data_format = v[0] - '0';
        } else if (arg == "--terminals") {
            const std::string v = value();
            if (v != "1" && v != "2")
                die("--terminals takes 1 or 2", 2);
            o.terminals = v[0] - '0';
        } else if (arg == "--seed") {
            o.seed = static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (arg == "--script") {
            o.script_file = value();
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find(' ') == std::string::npos) {
            die("unknown option " + arg + "\n" + kUsage, 2);
        } else {
            o.command_lines.push_back(arg);
        }
    }
    if (!o.script_file.empty() && !o.command_lines.empty())
        die("give either --script FILE or commands, not both", 2);
    return o;
}

class Simulator {
public:
    explicit Simulator(const Options &options)
        : fast_(options.fast), data_format_(options.data_format), script_(options.seed)
    {
    }

    int run(const Options &options)
    {
        line_.open();
        print_line(line_.path);
        listeners_.resize(static_cast<size_t>(options.terminals - 1));
        for (Line &listener : listeners_) {
            listener.open(/*listening=*/true);
            print_line(listener.path);
        }

        std::string source_name = "<stdin>";
        if (!options.command_lines.empty()) {
            source_name = "<command line>";
            for (const auto &text : options.command_lines)
                add_script_line(text, source_name);
            input_done_ = true;
        } else if (!options.script_file.empty()) {
            source_name = options.script_file;
            input_fd_ = open(options.script_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (input_fd_ < 0)
                die("cannot open " + options.script_file + ": " + std::strerror(errno), 2);
        } else {
            input_fd_ = STDIN_FILENO;
        }

        for (;;) {
            carry_out_actions();
            if (input_done_ && queue_.empty() && idle())
                break;

            std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
            const bool want_input = !input_done_ && queue_.size() < kQueueLimit;
            if (want_input)
                fds.push_back({input_fd_, POLLIN, 0});
            const size_t line_slot = fds.size();
            if (line_.master >= 0)
                fds.push_back({line_.master, short(POLLIN | (pending_ ? POLLOUT : 0)), 0});

            if (poll(fds.data(), fds.size(), poll_timeout_ms()) < 0 && errno != EINTR)
                die(std::string("poll: ") + std::strerror(errno));
            if (fds[0].revents)
                break; // SIGINT or SIGTERM
            if (want_input && fds[1].revents)
                read_input(source_name);
            if (line_slot < fds.size() && (fds[line_slot].revents & (POLLIN | POLLHUP | POLLERR)))
                read_line();
            send_due_bytes();
        }
        hang_up();
        return 0;
    }

private:
    static constexpr size_t kQueueLimit = 100000; // stop reading the script while this much waits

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

    void add_script_line(const std::string &text, const std::string &source)
    {
        ++line_number_;
        std::vector<Action> actions;
        std::string error;
        if (!script_.parse_line(text, actions, error))
            die(source + ":" + std::to_string(line_number_) + ": " + error, 2);
        queue_.insert(queue_.end(), actions.begin(), actions.end());
    }

    void read_input(const std::string &source)
    {
        char buf[4096];
        const ssize_t n = read(input_fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n <= 0) {
            if (!partial_input_.empty())
                add_script_line(partial_input_, source);
            partial_input_.clear();
            input_done_ = true;
            return;
        }
        partial_input_.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = partial_input_.find('\n')) != std::string::npos;) {
            add_script_line(partial_input_.substr(0, eol), source);
            partial_input_.erase(0, eol + 1);
        }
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
        if (resting_ && (!queue_.empty() || input_done_))
            resting_ = false; // the finger goes on with the next command, or the script has ended
        while (idle() && !queue_.empty()) {
            Action a = std::move(queue_.front());
            queue_.pop_front();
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
                hang_up();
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
        if (resting_ && idle() && queue_.empty() && Clock::now() >= next_rest_at_) {
            const std::vector<uint8_t> bytes = encode_report(rest_report_, data_format_);
            queue_bytes(bytes);
            next_rest_at_ = Clock::now() + kByteTime * bytes.size();
        }
    }

    void queue_bytes(const std::vector<uint8_t> &bytes)
    {
        if (line_.master < 0)
            return; // hung up: the line carries nothing any more
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        out_offset_ = 0;
        pending_ = !out_.empty();
        next_byte_at_ = std::max(next_byte_at_, Clock::now());
    }

    // Writes the bytes whose time has come: all of them when fast, else one per byte time.
    void send_due_bytes()
    {
        if (!pending_ || line_.master < 0)
            return;
        const auto now = Clock::now();
        size_t count = out_.size() - out_offset_;
        if (!fast_) {
            if (now < next_byte_at_)
                return;
            const size_t due = 1 + static_cast<size_t>((now - next_byte_at_) / kByteTime);
            count = std::min(count, due);
        }
        const ssize_t n = write(line_.master, out_.data() + out_offset_, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            die(std::string("write to the line: ") + std::strerror(errno));
        }
        for (Line &listener : listeners_)
            listener.deliver(out_.data() + out_offset_, static_cast<size_t>(n));
        out_offset_ += static_cast<size_t>(n);
        next_byte_at_ += kByteTime * n;
        if (out_offset_ == out_.size()) {
            out_.clear();
            out_offset_ = 0;
            pending_ = false;
        }
    }

    int poll_timeout_ms() const
    {
        const auto now = Clock::now();
        auto until = [&](Clock::time_point t) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
            return static_cast<int>(std::max<long long>(0, ms));
        };
        int timeout = -1;
        auto consider = [&](int ms) { timeout = timeout < 0 ? ms : std::min(timeout, ms); };
        if (pending_ && !fast_)
            consider(until(next_byte_at_));
        if (sleeping_ || waiting_format_)
            consider(until(wake_at_));
        if (resting_ && !pending_)
            consider(until(next_rest_at_));
        return timeout;
    }

    bool fast_;
    int data_format_;
    TouchScript script_;
    Line line_;
    std::vector<Line> listeners_; // further terminals that carry the same bytes (--terminals)
    int input_fd_ = -1;
    bool input_done_ = false;
    std::string partial_input_;
    int line_number_ = 0;
    std::deque<Action> queue_;
    std::vector<uint8_t> out_;
    size_t out_offset_ = 0;
    bool pending_ = false;
    Clock::time_point next_byte_at_{};
    bool sleeping_ = false;
    bool waiting_format_ = false;
    Clock::time_point wake_at_{};
    bool resting_ = false;
    Report rest_report_{Kind::Move, 0, 0};
    Clock::time_point next_rest_at_{};
    unsigned formats_received_ = 0;
    unsigned formats_awaited_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse_options(argc, argv);
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        die("pipe failed");
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    Simulator simulator(options);
    return simulator.run(options);
}
