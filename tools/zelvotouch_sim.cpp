// ZelvoTouch controller simulator: plays a touch script on a pseudo-terminal as the controller would.
#include "messages.h"
#include "player.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zelvosim;

namespace {

// Printed for --help on standard output, and appended to every bad-argument message, which ends
// the run with status 2.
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

// A self-pipe: the handler writes a byte to the write end and play polls the read end, so a signal
// ends the loop through the ordinary wait. Both ends are non-blocking and close on exec.
int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    // errno is saved so the interrupted code sees its own value. If the non-blocking pipe is full,
    // the write fails, but a byte is already waiting there.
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
        // F_GETFD fails with EBADF only for a closed descriptor; an open one, or any other
        // failure, is left alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = open("/dev/null", O_RDWR); // the lowest free number: fd itself
        // Descriptors below fd are already open when it is checked, so a different number means
        // the slot cannot be filled. The function then answers false and main exits with 1.
        if (null != fd) {
            if (null >= 0)
                close(null);
            return false;
        }
    }
    return true;
}

[[noreturn]] void bad_argument(const std::string &message)
{
    die(message + "\n" + kUsage, 2);
}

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
    // Ten digits at most keep stoull from overflowing or throwing; the UINT32_MAX test then
    // rejects 4294967296 to 9999999999.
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
        // Takes the next argument as this option's value and steps past it; a missing value ends
        // with status 2.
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
            // The checks above leave a single digit, so subtracting '0' gives 0 or 1.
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
            // A lone '-' reads the script from standard input, like "--script -". Giving either
            // twice, or after a file, is refused.
            if (o.script_file || o.script_from_stdin)
                bad_argument("give one script");
            o.script_from_stdin = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg.size() > 1 && arg[0] == '-' && arg.find(' ') == std::string::npos) {
            bad_argument("unknown option " + arg);
        } else {
            // Every other argument, including one that starts with '-' but holds a space, is one
            // script line in the order given.
            o.command_lines.push_back(arg);
        }
    }
    // Command lines exclude a file or stdin script; with none of the three, script_source falls
    // back to standard input.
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
    // Opening a directory read-only succeeds, so it is caught here rather than at the first read,
    // with the same status 2.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        die("cannot read " + path + ": " + std::strerror(EISDIR), 2);
    return fd;
}

ScriptSource script_source(const Options &options, int script_fd)
{
    // Command lines need no descriptor, hence -1. --script FILE uses the descriptor already
    // opened; otherwise the script comes from standard input.
    if (!options.command_lines.empty())
        return {options.command_lines, -1, "<command line>"};
    if (options.script_file)
        return {{}, script_fd, *options.script_file};
    return {{}, STDIN_FILENO, "<stdin>"};
}

// Waits until a descriptor has something, or until `wake` (without end when there is none).
void wait_for(std::vector<pollfd> &fds, std::optional<Clock::time_point> wake)
{
    timespec timeout{};
    if (wake) {
        // A wake time already past gives a zero timeout, so ppoll only checks the descriptors. The
        // remainder is split into whole seconds and nanoseconds for timespec.
        const auto left = std::max(Clock::duration::zero(), *wake - Clock::now());
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        timeout.tv_sec = static_cast<time_t>(secs.count());
        timeout.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - secs).count());
    }
    // EINTR is expected when a signal arrives; the handler's byte in the pipe then shows up on the
    // next pass.
    if (ppoll(fds.data(), fds.size(), wake ? &timeout : nullptr, nullptr) < 0 && errno != EINTR)
        die(std::string("poll: ") + std::strerror(errno));
}

// Plays the script until it has ended and the readers have taken the last bytes, which the hang-up after it
// would throw away (or they took too long), or until SIGINT or SIGTERM.
void play(Player &player, Wire &wire)
{
    for (;;) {
        // Each pass first lets the player do whatever it has due, before the finish test.
        player.act();
        // Once the script has finished, settled is asked on each pass; its first call starts the
        // readers' wait.
        if (player.finished() && wire.settled())
            return;

        // Index 0 is the signal pipe and 1 the player's input. From 2 on come the wire's
        // terminals, in the order take_events reads them back.
        std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}, {player.input_wanted(), POLLIN, 0}};
        wire.add_waits(fds);
        // Sleeps until a descriptor is ready or the earlier of the two wake times; with neither,
        // it waits for a descriptor alone.
        wait_for(fds, earliest(player.next_wake(), wire.next_wake()));
        // Returns without waiting for the readers, so main hangs up straight away.
        if (fds[0].revents)
            return; // SIGINT or SIGTERM: at once
        if (fds[1].revents)
            player.read_input();
        // The formats chosen by the driver's commands reach the player before the wire sends on
        // this pass.
        for (const int format : wire.take_events(&fds[2]))
            player.obey_format(format);
        wire.send();
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Runs before anything opens a descriptor, so neither the pipe nor a terminal can take a
    // standard number.
    if (!open_standard_descriptors())
        return 1;
    const Options options = parse_options(argc, argv);
    const int script_fd = options.script_file ? open_script(*options.script_file) : -1;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        die("pipe failed");
    // sa_flags stays zero, so there is no SA_RESTART: a signal interrupts ppoll with EINTR rather
    // than restarting it.
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe or terminal fails with EPIPE instead of
    // killing the simulator.
    std::signal(SIGPIPE, SIG_IGN);

    Wire wire(options.fast);
    Player player(wire, script_source(options, script_fd), options.seed, options.data_format);
    player.read_ahead();
    // One path per line on standard output, the driver's terminal first, then the listening one.
    for (int i = 0; i < options.terminals; ++i)
        print_line(wire.open_terminal());
    player.begin();
    play(player, wire);
    // Reached both at the script's end and after a signal; the hangup loses whatever the readers
    // still have unread.
    wire.hang_up();
    // Tells what was set for the exit, such as the drop counts the wire recorded.
    tell_exit_report();
    // The player's status decides the exit code, as listed under exit status in the usage text.
    return player.exit_status();
}
