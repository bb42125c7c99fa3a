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
    "                      [--script FILE | - | COMMAND...]\n"
    "Opens a pseudo-terminal, prints the path of its terminal side, then plays the touch script\n"
    "(each COMMAND argument is one script line; without them the script comes from FILE, or from\n"
    "standard input for - or no argument) as a ZelvoTouch controller: 10-byte controller packets\n"
    "until a driver sends the format command \"ZV1\", then 5-byte binary packets. Lines are paced\n"
    "at 9600 baud 8N1 unless --fast. A terminal whose buffer is full because nobody reads it loses\n"
    "the bytes that do not fit, as an overrun line does (--fast waits for a reader, but at most 3 s\n"
    "for one that takes nothing); how many is told at exit. When the script ends, the line is hung\n"
    "up once the readers have taken the last bytes, or after 3 s, and the simulator exits.\n"
    "With --terminals 2 a second pseudo-terminal carries the same bytes, for a second reader of\n"
    "the line (the calibrator beside the driver); it delivers them only while a reader has it\n"
    "open, as a serial port does: bytes sent while nobody has it open are lost, and so is what\n"
    "the last reader left unread.\n"
    "Script commands: down X Y | move X Y [N] | hold N | rest | up | jitter J |\n"
    "                 panel W H LEFT RIGHT TOP BOTTOM [x-along-width|x-along-height] |\n"
    "                 panel off | raw HEX... | sleep MS | wait-format [MS] | echo TEXT | hangup\n"
    "(X and Y are raw controller units, or screen pixels while a panel is set; rest repeats\n"
    "the current point until the next command arrives; ';' separates commands, '#' starts a\n"
    "comment.)\n"
    "Standard output: the terminal path (one line per terminal), then \"format N\" for each\n"
    "format command received, the echo texts and \"hangup\".\n"
    "Exit status: 0 when the script has been played (or on SIGINT or SIGTERM, which hang up at\n"
    "once), 1 when wait-format timed out, 2 for a bad argument or script line.\n";

// One byte time of a 9600-baud line with 8 data bits, no parity and 1 stop bit (10 bits).
constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000 / 960);

// How long the readers get to take bytes before the simulator stops waiting for them: the last bytes
// before a hang-up (which throws away what they have not read), and, when --fast, room in a full buffer.
constexpr auto kReaderPatience = std::chrono::seconds(3);
// Room for this many bytes in a terminal buffer that --fast play has given up on shows that its
// reader is taking bytes again: more than the kernel's late moves into the terminal's input queue
// (4 KiB at most) free by themselves.
constexpr size_t kReaderProgress = 8192;
// How often the end of a script or a hangup looks whether the readers have taken the last bytes.
constexpr auto kDrainCheck = std::chrono::milliseconds(5);

// How far ahead of the play the script is read: the memory its queued commands may take.
constexpr size_t kReadAheadBytes = size_t(1) << 20;

int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(signal_pipe[1], &b, 1);
    errno = saved;
}

// Each of the descriptors 0, 1 and 2 that is closed gets /dev/null. Otherwise the next descriptor
// opened (the signal pipe, a pseudo-terminal) would take its number: the script would be read from
// the signal pipe, or the terminal's path written into it.
bool open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = open("/dev/null", O_RDWR); // the lowest free number: fd itself
        if (null != fd) {
            if (null >= 0)
                close(null);
            return false;
        }
    }
    return true;
}

// Said at every exit once the play has begun (bytes dropped on full terminals); empty before.
std::string exit_report;

void print_line(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string &message, int status = 1)
{
    std::fprintf(stderr, "zelvotouch-sim: %s\n", message.c_str());
    if (!exit_report.empty())
        std::fprintf(stderr, "%s", exit_report.c_str());
    std::exit(status);
}

[[noreturn]] void bad_argument(const std::string &message)
{
    die(message + "\n" + kUsage, 2);
}

// One terminal of the controller's serial line: a pseudo-terminal whose terminal side a reader opens.
// The first terminal is the driver's: the simulator keeps its terminal side open itself, so the line and
// its settings stay up while the driver has the port closed, and bytes wait there for a reader who
// opens it late. A listening terminal (the second one) instead leaves its terminal side to its
// reader: the raw settings stay with the pseudo-terminal, and it carries bytes only while someone has
// it open.
struct Line {
    int master = -1;
    int terminal = -1; // the simulator's own descriptor on the terminal side (the first terminal only)
    std::string path;
    bool listening = false;
    bool reader_present = false; // listening: a reader had it open when last looked at
    FormatCommandReader commands;
    size_t done = 0;                              // bytes of the play buffer written or dropped here
    std::optional<Clock::time_point> full_since;  // its buffer has been full, its reader idle, since then
    bool waiting_for_room = false;                // --fast: the play waits until its reader takes bytes
    bool room_announced = false;                  // poll reported room while the play waited
    size_t taken_after_giving_up = 0;             // bytes taken since --fast play gave up waiting
    unsigned long long dropped = 0;               // bytes that found the buffer full

    void open(bool listen)
    {
        char name[128];
        if (openpty(&master, &terminal, name, nullptr, nullptr) != 0)
            die(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        path = name;
        listening = listen;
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

    // Listening: whether a reader has the terminal side open (else the master side reports a hang-up).
    bool has_reader() const
    {
        pollfd p{master, 0, 0};
        return !(poll(&p, 1, 0) > 0 && (p.revents & POLLHUP));
    }

    // Listening: the reader has closed the terminal. What it left unread is lost, as on a serial port
    // that nobody has open. The terminal side keeps its unread input across a close, and only a
    // descriptor on that side can flush it, so the simulator opens one for the moment.
    void reader_gone()
    {
        reader_present = false;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            tcflush(fd, TCIFLUSH);
            close(fd);
        }
    }

    // Whether --fast play has given up waiting for this terminal's reader: its buffer has taken no byte
    // for the readers' patience. It then loses what does not fit, until its reader takes bytes again.
    bool given_up(Clock::time_point now) const
    {
        return full_since && now - *full_since >= kReaderPatience;
    }

    // Writes bytes; answers how many the terminal's buffer took, and notes since when it has been full.
    // A full buffer still takes some bytes later on by itself, as the kernel moves them on to the
    // terminal's input queue, without announcing room; so only room that poll announced while the
    // play waited, or room for kReaderProgress bytes once the play has given up, shows a reader.
    size_t offer(const uint8_t *bytes, size_t count, Clock::time_point now)
    {
        const bool announced = room_announced;
        const bool dropping = given_up(now);
        room_announced = false;
        pollfd p{master, POLLOUT, 0};
        const bool had_room = poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
        const ssize_t n = write(master, bytes, count);
        if (n < 0 && errno == EINTR)
            return 0;
        if (n < 0 && errno != EAGAIN) {
            if (!listening)
                die(std::string("write to the line: ") + std::strerror(errno));
            return count; // a listening terminal's trouble only loses its own bytes
        }
        const size_t took = n < 0 ? 0 : static_cast<size_t>(n);
        if (dropping) {
            taken_after_giving_up = had_room ? taken_after_giving_up + took : taken_after_giving_up;
            if (taken_after_giving_up >= kReaderProgress) {
                full_since.reset();
                taken_after_giving_up = 0;
            }
        } else if (announced && took == count) {
            full_since.reset();
        } else if (took < count && (!full_since || (announced && took > 0))) {
            full_since = now;
            taken_after_giving_up = 0;
        }
        return took;
    }

    // The bytes still waiting for a reader on the terminal side; nothing when they cannot be counted.
    std::optional<int> queued()
    {
        if (master < 0)
            return 0;
        int fd = terminal;
        if (listening) {
            if (!has_reader()) {
                if (reader_present)
                    reader_gone();
                return 0;
            }
            // A reader in exclusive mode keeps this open from working: the bytes cannot be counted.
            fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return std::nullopt;
        }
        // A poll on the terminal side that finds its input queue empty first waits for the bytes still on
        // their way into it; so no input then means none is queued. The count alone can miss bytes on
        // their way while a reader empties the queue.
        pollfd p{fd, POLLIN, 0};
        const bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        int unread = 0;
        const bool known = ioctl(fd, FIONREAD, &unread) == 0;
        if (fd != terminal)
            close(fd);
        if (readable)
            return std::max(unread, 1);
        return known ? std::optional<int>(unread) : std::nullopt;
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
    bool script_from_stdin = false; // "-" or "--script -"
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
            const std::string v = value();
            if (o.script_file || o.script_from_stdin)
                bad_argument("give one script");
            if (v == "-")
                o.script_from_stdin = true;
            else
                o.script_file = v;
        } else if (arg == "-") {
            if (o.script_file || o.script_from_stdin)
                bad_argument("give one script");
            o.script_from_stdin = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find(' ') == std::string::npos) {
            bad_argument("unknown option " + arg);
        } else {
            o.command_lines.push_back(arg);
        }
    }
    if ((o.script_file || o.script_from_stdin) && !o.command_lines.empty())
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
        // What can be checked before the line opens is checked now, so that a bad line is refused
        // before anything plays: every command line, and a script file as far as it is read ahead.
        check_command_lines();
        struct stat st{};
        if (input_fd_ >= 0 && fstat(input_fd_, &st) == 0 && S_ISREG(st.st_mode))
            while (!input_done_ && script_.queued_bytes() < kReadAheadBytes)
                read_input();
        take_command_lines();

        lines_.resize(static_cast<size_t>(terminals));
        for (size_t i = 0; i < lines_.size(); ++i) {
            lines_[i].open(/*listening=*/i > 0);
            print_line(lines_[i].path);
        }
        playing_ = true;

        for (;;) {
            take_command_lines();
            carry_out_actions();
            if (script_ended()) {
                // The line goes down once its readers have taken the last bytes, which a hang-up would
                // throw away, or when they take too long.
                if (!settling_since_)
                    settling_since_ = Clock::now();
                if (readers_settled())
                    break;
            }

            std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
            const bool want_input = input_fd_ >= 0 && !input_done_ && script_.queued_bytes() < kReadAheadBytes;
            if (want_input)
                fds.push_back({input_fd_, POLLIN, 0});
            const size_t first_line = fds.size();
            for (const Line &line : lines_)
                fds.push_back({watched(line) ? line.master : -1, line_events(line), 0});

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
            for (size_t i = 0; i < lines_.size(); ++i) {
                Line &line = lines_[i];
                const short revents = fds[first_line + i].revents;
                if (line.listening && line.reader_present && (revents & POLLHUP))
                    line.reader_gone();
                if (!line.listening && (revents & (POLLIN | POLLERR)))
                    read_commands(line);
                if (line.waiting_for_room && (revents & POLLOUT))
                    line.room_announced = true;
            }
            send_due_bytes();
        }
        hang_up();
        report_drops();
        return exit_status_;
    }

private:
    bool idle() const
    {
        return !pending_ && !sleeping_ && !waiting_format_ && !hanging_up_;
    }

    bool script_ended() const
    {
        return input_done_ && !script_.has_actions() && idle() && !resting_;
    }

    // Whether the loop watches a terminal's master. A listening terminal is watched for its reader's
    // close while it has one; without one its master reports a hang-up for as long as nobody opens it,
    // so it is not watched at all then (a new reader shows when bytes are next sent).
    static bool watched(const Line &line)
    {
        return line.master >= 0 && (!line.listening || line.reader_present || line.waiting_for_room);
    }

    // What to wait for on a watched terminal: the first terminal's master brings the driver's
    // commands; room when the play waits for it. A hang-up is reported without asking.
    static short line_events(const Line &line)
    {
        const short room = line.waiting_for_room ? POLLOUT : 0;
        return line.listening ? room : short(POLLIN | room);
    }

    // Closing the masters hangs every line up for every process that has a terminal open.
    void hang_up()
    {
        for (Line &line : lines_)
            line.hang_up();
    }

    void report_drops()
    {
        if (!exit_report.empty())
            std::fputs(exit_report.c_str(), stderr);
        exit_report.clear();
    }

    void note_drops()
    {
        std::string counts;
        bool any = false;
        for (const Line &line : lines_) {
            counts += (counts.empty() ? "" : ", ") + std::to_string(line.dropped) + " on " + line.path;
            any = any || line.dropped > 0;
        }
        if (any)
            exit_report = "zelvotouch-sim: bytes dropped because nobody took them from a full terminal: " + counts + "\n";
    }

    // Whether the readers have taken the bytes sent so far, or have had their time: at the end of a
    // script and at a hangup. A terminal that --fast play has given up on gets no more time; one whose
    // bytes cannot be counted gets all of it.
    bool readers_settled()
    {
        const auto now = Clock::now();
        if (!fast_ && now < next_byte_at_)
            return false; // the last byte's time slot has not passed
        if (now - *settling_since_ >= kReaderPatience)
            return true;
        for (Line &line : lines_) {
            if (fast_ && line.given_up(now))
                continue;
            const std::optional<int> unread = line.queued();
            if (!unread || *unread > 0)
                return false;
        }
        return true;
    }

    // Checks every command line before anything plays; a bad one ends the simulator with status 2.
    void check_command_lines()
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

    // Before the line is open a bad line refuses the script at once. Later the script ends there: what
    // came before it plays, then the simulator ends with status 2.
    void add_script_line(const std::string &text)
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
    void stop_script(const std::string &message)
    {
        std::fprintf(stderr, "zelvotouch-sim: %s\n", message.c_str());
        exit_status_ = 2;
        script_.clear();
        input_done_ = true;
        resting_ = false;
        command_lines_.clear();
        partial_input_.clear();
    }

    // The command-line script is taken line by line as the play makes room for it.
    void take_command_lines()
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

    // Reads what the driver wrote to the controller and obeys its format commands.
    void read_commands(Line &line)
    {
        uint8_t buf[256];
        ssize_t n;
        while ((n = read(line.master, buf, sizeof buf)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                if (auto format = line.commands.feed(buf[i])) {
                    data_format_ = *format;
                    ++formats_received_;
                    print_line("format " + std::to_string(*format));
                }
            }
        }
    }

    // Starts queued actions until one has to wait: for its bytes to go out, a pause, a command, or the
    // readers before a hangup.
    void carry_out_actions()
    {
        auto now = Clock::now();
        if (sleeping_ && now >= wake_at_) {
            sleeping_ = false;
            restart_pace_ = true;
        }
        if (waiting_format_) {
            if (formats_received_ > formats_awaited_) {
                waiting_format_ = false;
                restart_pace_ = true;
                ++formats_awaited_;
            } else if (now >= wake_at_) {
                die("no format command arrived within the wait-format time");
            }
        }
        if (hanging_up_ && readers_settled()) {
            hanging_up_ = false;
            settling_since_.reset();
            hang_up(); // a line drop: what the reader has not read yet is lost
            print_line("hangup");
        }
        if (resting_ && (script_.has_actions() || input_done_)) {
            resting_ = false; // the finger goes on with the next command, or the script has ended
            restart_pace_ = true;
        }
        while (idle() && script_.has_actions()) {
            Action a = *script_.next_action();
            now = Clock::now();
            switch (a.op) {
            case Action::Op::Report:
                if (!fits_format(a.report)) {
                    stop_script(beyond_format(a.report, a.line));
                    break;
                }
                queue_bytes(encode_report(a.report, data_format_));
                break;
            case Action::Op::Raw:
                queue_bytes(a.bytes);
                break;
            case Action::Op::Sleep:
                // The pause starts when the line falls silent: at the end of the last byte's time slot.
                sleeping_ = true;
                wake_at_ = (fast_ ? now : std::max(now, next_byte_at_)) + std::chrono::milliseconds(a.ms);
                break;
            case Action::Op::WaitFormat:
                if (formats_received_ > formats_awaited_) {
                    ++formats_awaited_;
                } else {
                    waiting_format_ = true;
                    wake_at_ = now + std::chrono::milliseconds(a.ms);
                }
                break;
            case Action::Op::Echo:
                print_line(a.text);
                break;
            case Action::Op::Hangup:
                // The line drops once the bytes before it have been sent and taken (or the readers had
                // their time): a dropped line loses only what is still to come.
                if (!lines_.empty() && lines_[0].master >= 0) {
                    hanging_up_ = true;
                    settling_since_ = now;
                } else {
                    print_line("hangup");
                }
                break;
            case Action::Op::Rest:
                resting_ = true;
                rest_report_ = a.report;
                rest_line_ = a.line;
                next_rest_at_ = now;
                break;
            }
        }
        if (idle() && !script_.has_actions() && !input_done_ && !resting_)
            restart_pace_ = true; // waiting for the script: the next bytes start when it comes
        if (!script_error_.empty() && idle() && !script_.has_actions()) {
            std::fprintf(stderr, "zelvotouch-sim: %s\n", script_error_.c_str());
            script_error_.clear();
            exit_status_ = 2;
        }
        // A resting finger reports at the line's pace even when --fast: its reports have no end.
        if (resting_ && idle() && !script_.has_actions() && Clock::now() >= next_rest_at_) {
            if (!fits_format(rest_report_)) {
                stop_script(beyond_format(rest_report_, rest_line_));
                return;
            }
            const std::vector<uint8_t> bytes = encode_report(rest_report_, data_format_);
            queue_bytes(bytes);
            // Paced, the reports follow each other on the line's own clock. When --fast, one report
            // time after the last one's; a finger that fell behind because the line was full goes on
            // from now.
            next_rest_at_ += kByteTime * bytes.size();
            if (held_back_)
                next_rest_at_ = std::max(next_rest_at_, Clock::now());
        }
    }

    // Whether the data format in use carries the point: data format 1 has 14 bits for each coordinate.
    bool fits_format(const Report &r) const
    {
        return r.aimed_x <= max_raw(data_format_) && r.aimed_y <= max_raw(data_format_);
    }

    std::string beyond_format(const Report &r, int line) const
    {
        return source_name_ + ":" + std::to_string(line) + ": point (" + std::to_string(r.aimed_x) + ", " +
               std::to_string(r.aimed_y) + ") is beyond data format " + std::to_string(data_format_) +
               ", which carries 0 to " + std::to_string(max_raw(data_format_));
    }

    void queue_bytes(const std::vector<uint8_t> &bytes)
    {
        if (lines_.empty() || lines_[0].master < 0 || bytes.empty())
            return; // hung up: the line carries nothing any more
        out_.assign(bytes.begin(), bytes.end());
        due_ = 0;
        for (Line &line : lines_)
            line.done = 0;
        pending_ = true;
        held_back_ = false;
        // The pace keeps its schedule from the last byte's time slot, so a late wake-up is made up;
        // after a pause (or at the start) it starts again now.
        if (restart_pace_)
            next_byte_at_ = std::max(next_byte_at_, Clock::now());
        restart_pace_ = false;
    }

    // Writes the bytes whose time has come to every terminal: all of them when fast, else those whose
    // time slots have begun.
    void send_due_bytes()
    {
        if (!pending_)
            return;
        const auto now = Clock::now();
        if (fast_) {
            due_ = out_.size();
        } else if (now >= next_byte_at_ && due_ < out_.size()) {
            const size_t slots = 1 + static_cast<size_t>((now - next_byte_at_) / kByteTime);
            const size_t count = std::min(out_.size() - due_, slots);
            due_ += count;
            next_byte_at_ += kByteTime * count;
        }
        bool all_done = true;
        for (Line &line : lines_) {
            feed(line, now);
            all_done = all_done && line.done == out_.size();
        }
        if (all_done) {
            out_.clear();
            due_ = 0;
            pending_ = false;
        }
    }

    // Gives one terminal the due bytes it has not had. Paced play keeps the wire's clock: what does not
    // fit a full buffer is lost, as on a line that overruns. --fast play waits for a reader to take
    // bytes, but not for one that has taken nothing for the readers' patience.
    void feed(Line &line, Clock::time_point now)
    {
        line.waiting_for_room = false;
        if (line.done >= due_)
            return;
        if (line.listening) {
            if (!line.has_reader()) {
                if (line.reader_present)
                    line.reader_gone();
                line.done = due_; // nobody has it open: the bytes are lost, as on a closed serial port
                return;
            }
            line.reader_present = true;
        }
        line.done += line.offer(out_.data() + line.done, due_ - line.done, now);
        if (line.done == due_)
            return;
        held_back_ = true;
        if (!fast_ || line.given_up(now)) {
            line.dropped += due_ - line.done;
            line.done = due_;
            note_drops();
            return;
        }
        line.waiting_for_room = true;
    }

    // When the loop must wake up with nothing to read: the next byte's time slot, the end of a pause,
    // the next resting report, the end of the wait for a full terminal, the next look at the readers;
    // nothing to wait for a descriptor only. Waiting sleeps: the pace comes from these times.
    std::optional<Clock::time_point> next_wake() const
    {
        std::optional<Clock::time_point> wake;
        auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
        const auto now = Clock::now();
        if (pending_) {
            if (!fast_ && due_ < out_.size())
                consider(next_byte_at_);
            for (const Line &line : lines_) {
                if (line.waiting_for_room)
                    consider(line.full_since ? *line.full_since + kReaderPatience : now);
                else if (fast_ && line.done < out_.size())
                    consider(now);
            }
        }
        if (sleeping_ || waiting_format_)
            consider(wake_at_);
        if (resting_ && !pending_)
            consider(next_rest_at_);
        if (hanging_up_ || settling_since_) {
            consider(now + kDrainCheck);
            // Until the last byte's time slot ends; once it has, only the readers are looked at.
            if (!fast_ && next_byte_at_ > now)
                consider(next_byte_at_);
        }
        return wake;
    }

    bool fast_;
    int data_format_;
    TouchScript script_;
    std::vector<Line> lines_; // the driver's terminal first, then the listening one (--terminals 2)
    bool playing_ = false;    // the line is open and its path printed
    int exit_status_ = 0;
    std::deque<std::string> command_lines_;
    int input_fd_ = -1;
    std::string source_name_ = "<stdin>";
    bool input_done_ = false;
    std::string partial_input_;
    int line_number_ = 0;
    std::string script_error_; // a bad line past the read-ahead, told once what came before has played
    std::vector<uint8_t> out_; // the bytes being played
    size_t due_ = 0;           // how many of them have had their time slot
    bool pending_ = false;
    bool held_back_ = false;   // a terminal's full buffer held back some of them
    Clock::time_point next_byte_at_{};
    bool restart_pace_ = true;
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
    std::optional<Clock::time_point> settling_since_; // the readers' time for the last bytes began
};

} // namespace

int main(int argc, char **argv)
{
    if (!open_standard_descriptors())
        return 1;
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
