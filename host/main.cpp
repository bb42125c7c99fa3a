// zelvotouch-xhost: runs an X input-driver module as the X server would, on real serial ports.
#include "config_file.h"
#include "host_backend.h"
#include "module_loader.h"
#include "server.h"
#include "x_display.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kUsage =
    "usage: zelvotouch-xhost -config FILE [-module FILE]... [-screen WxH]...\n"
    "                        [-display NAME | -xtest] [-verbose N]\n"
    "  -config FILE    configuration in xorg.conf syntax; every Section \"InputDevice\" whose\n"
    "                  Driver a loaded module registered is pre-initialised and switched on\n"
    "  -module FILE    driver module to load (repeatable; default: zelvotouch_drv.so beside\n"
    "                  this program)\n"
    "  -screen WxH     a screen of W by H pixels (repeatable; default: the X display's screens,\n"
    "                  else one of 1024x768)\n"
    "  -display NAME   also move and click the real pointer of this X display (XTest)\n"
    "  -xtest          the same on the display that $DISPLAY names\n"
    "  -verbose N      log verbosity level (default 3)\n"
    "Log lines go to standard error, one line per pointer event to standard output:\n"
    "  motion X Y | button N press X Y | button N release X Y\n"
    "SIGTERM, SIGINT or SIGHUP switches every device off and ends the program; a SIGINT or\n"
    "SIGHUP that was ignored when it started (nohup, a background job) stays ignored.\n";

constexpr int kDefaultVerbosity = 3;
constexpr std::pair<int, int> kDefaultScreen{1024, 768};

struct CommandLine {
    std::string config;
    std::vector<std::string> modules;
    std::vector<std::pair<int, int>> screens;
    bool use_display = false;
    std::string display; // empty: $DISPLAY
    int verbosity = kDefaultVerbosity;
};

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "zelvotouch-xhost: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Sizes stay within the server's 16-bit screen dimensions.
constexpr int kLargestScreenSide = 32767;

// Reads the decimal digits at `p` as one side of a screen; false when there are none or the number is
// out of range, however many digits it has.
bool parse_screen_side(const char *&p, int &side)
{
    if (*p < '0' || *p > '9')
        return false;
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kLargestScreenSide)
            return false;
    }
    side = static_cast<int>(value);
    return side >= 1;
}

bool parse_screen(const std::string &text, std::pair<int, int> &size)
{
    const char *p = text.c_str();
    int w = 0, h = 0;
    if (!parse_screen_side(p, w) || *p++ != 'x' || !parse_screen_side(p, h) || *p != '\0')
        return false;
    size = {w, h};
    return true;
}

std::string program_directory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

CommandLine parse_command_line(int argc, char **argv)
{
    CommandLine c;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-config") {
            c.config = value();
        } else if (arg == "-module") {
            c.modules.push_back(value());
        } else if (arg == "-screen") {
            std::pair<int, int> size;
            const std::string text = value();
            if (!parse_screen(text, size))
                usage_error("-screen takes WIDTHxHEIGHT in pixels, each from 1 to " +
                            std::to_string(kLargestScreenSide) + ", not \"" + text + "\"");
            c.screens.push_back(size);
        } else if (arg == "-display") {
            c.display = value();
            if (c.display.empty())
                usage_error("-display needs a display name");
            c.use_display = true;
        } else if (arg == "-xtest") {
            c.use_display = true;
        } else if (arg == "-verbose") {
            const std::string text = value();
            char *end = nullptr;
            const long level = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || level < 0 || level > 100)
                usage_error("-verbose takes a level from 0 to 100");
            c.verbosity = static_cast<int>(level);
        } else if (arg == "-help" || arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            usage_error("unknown argument \"" + arg + "\"");
        }
    }
    if (c.config.empty())
        usage_error("-config FILE is required");
    if (c.modules.empty())
        c.modules.push_back(program_directory() + "/zelvotouch_drv.so");
    if (c.screens.size() > MAXSCREENS)
        usage_error("at most " + std::to_string(MAXSCREENS) + " screens");
    return c;
}

// Each of the descriptors 0, 1 and 2 that is closed gets /dev/null. Otherwise the next file opened, the
// X connection say, would take its number, and event or log lines would be written into it.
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

int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(signal_pipe[1], &b, 1);
    errno = saved;
}

using Clock = std::chrono::steady_clock;

// One configured input device and the server's records for it.
struct Device {
    xhost::InputDeviceSection section;
    IDevRec idev{};
    InputInfoPtr info = nullptr;
    DeviceIntPtr dev = nullptr;
    bool initialised = false;
    // The device in the host's own lines: its section's identifier and its port, which tell two panels
    // apart when the driver gives both the same name.
    std::string label;
    // Its port hung up or failed while it was on: it is switched on again once the port is back.
    bool waiting_for_port = false;
    Clock::time_point next_try;
    std::string last_failure; // what the last attempt to switch it on again logged
};

// The device's section identifier and port, as the host's own lines name it: "Right panel" (/dev/ttyS1).
std::string label_of(const std::string &identifier, const char *port)
{
    std::string label = "\"" + identifier + "\"";
    return port != nullptr && *port != '\0' ? label + " (" + port + ")" : label;
}

// How often a device whose port hung up or failed is tried again.
constexpr std::chrono::seconds kRetryInterval{1};

// Why the main loop ended.
enum class Ending { Signal, DisplayLost, DisplayStalled, PollFailed };

// How long the display may take to carry out one pass's events; past it the display counts as stalled
// and the host ends. Long enough for a display that is only busy, or grabbed for a moment.
constexpr std::chrono::milliseconds kDisplayPatience{10000};
// How long the display may take to carry out the releases of the devices switched off at the end: the
// host ends within about two seconds of a stop signal, whatever the display does.
constexpr std::chrono::milliseconds kClosingPatience{1000};

class Host {
public:
    Host(xhost::HostBackend &backend, xhost::XDisplay &display) : backend_(backend), display_(display) {}

    ~Host() { shut_down_all(); }

    void shut_down_all()
    {
        for (auto &d : devices_)
            shut_down(*d);
    }

    // Pre-initialises, initialises and switches on every section's device whose driver is registered.
    void start(const std::vector<xhost::InputDeviceSection> &sections)
    {
        for (const auto &section : sections) {
            InputDriverPtr driver = xserver::find_input_driver(section.driver.c_str());
            if (driver == nullptr) {
                xf86Msg(X_ERROR, "No input driver matching `%s' for \"%s\"\n", section.driver.c_str(),
                        section.identifier.c_str());
                continue;
            }
            auto d = std::make_unique<Device>();
            d->section = section;
            d->idev.identifier = d->section.identifier.c_str();
            d->idev.driver = d->section.driver.c_str();
            d->idev.commonOptions = xserver::option_list_create(section.options);
            d->label = label_of(section.identifier, xserver::option_value(d->idev.commonOptions, "Device"));
            xf86Msg(X_CONFIG, "InputDevice \"%s\": driver \"%s\"\n", d->idev.identifier, d->idev.driver);
            d->info = driver->PreInit(driver, &d->idev, 0);
            if (d->info == nullptr || !(d->info->flags & XI86_CONFIGURED)) {
                xf86Msg(X_ERROR, "%s: the driver could not configure the device; skipped\n", d->label.c_str());
                shut_down(*d);
                continue;
            }
            d->dev = xserver::create_device(d->info);
            if (d->dev == nullptr) {
                xf86Msg(X_ERROR, "%s: out of memory\n", d->label.c_str());
                shut_down(*d);
                continue;
            }
            xf86Msg(X_INFO, "XINPUT: Adding extended input device \"%s\" (type: %s)\n",
                    d->info->name ? d->info->name : d->idev.identifier,
                    d->info->type_name ? d->info->type_name : "UNKNOWN");
            d->initialised = d->info->device_control(d->dev, DEVICE_INIT) == Success;
            if (!d->initialised)
                xf86Msg(X_ERROR, "%s: device initialisation failed\n", d->label.c_str());
            else if (switch_on(*d))
                xf86Msg(X_INFO, "%s: switched on\n", d->label.c_str());
            else
                xf86Msg(X_ERROR, "%s: cannot be switched on\n", d->label.c_str());
            devices_.push_back(std::move(d));
        }
    }

    bool any_on() const
    {
        return std::any_of(devices_.begin(), devices_.end(),
                           [](const auto &d) { return d->dev != nullptr && d->dev->public_.on; });
    }

    // Calls each device's read entry when its port is readable, until a stop signal comes or the X
    // display's connection breaks or stalls; the display is watched too, so that its loss is noticed at
    // once. Each pass gives every ready port a bounded share of input, then pays one round trip to the
    // display for all the pass's events and writes their lines.
    Ending run()
    {
        for (;;) {
            // Before the descriptors are gathered: a port opened again may take the number of one that
            // closed, and must not be given an earlier poll's result.
            switch_on_ports_that_are_back();
            std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}, {display_.connection_fd(), POLLIN, 0}};
            for (int fd : xserver::watched_fds())
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), time_to_next_try()) < 0) {
                if (errno == EINTR)
                    continue;
                xf86Msg(X_ERROR, "poll: %s\n", std::strerror(errno));
                return Ending::PollFailed;
            }
            if (fds[0].revents != 0)
                return Ending::Signal;
            if (fds[1].revents != 0)
                display_.process_input();
            if (display_.lost())
                return Ending::DisplayLost;
            for (size_t i = 2; i < fds.size(); ++i)
                if (fds[i].revents != 0)
                    dispatch(fds[i].fd, fds[i].revents);
            switch (backend_.deliver(kDisplayPatience, /*watch_stop=*/true)) {
            case xhost::XDisplay::Answer::Done:
                break;
            case xhost::XDisplay::Answer::Stopped:
                return Ending::Signal;
            case xhost::XDisplay::Answer::TimedOut:
                return Ending::DisplayStalled;
            case xhost::XDisplay::Answer::Lost:
                return Ending::DisplayLost;
            }
        }
    }

private:
    Device *owner_of(int fd)
    {
        for (auto &d : devices_)
            if (d->info != nullptr && d->info->fd == fd && d->dev != nullptr && d->dev->public_.on)
                return d.get();
        return nullptr;
    }

    void dispatch(int fd, short revents)
    {
        Device *d = owner_of(fd);
        if (d == nullptr) {
            // Watched by no switched-on device: stop watching, or the loop would wake for it forever.
            xf86Msg(X_WARNING, "descriptor %d is watched by no device; no longer watched\n", fd);
            RemoveEnabledDevice(fd);
            return;
        }
        bool dead = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (revents & POLLIN) {
            backend_.begin_read(fd);
            d->info->read_input(d->info);
            const auto end = backend_.end_read();
            // A port that hung up keeps the bytes it received: they are read first, a share per pass.
            if (end == xhost::HostBackend::ReadEnd::ShareUsed && (revents & (POLLERR | POLLNVAL)) == 0)
                dead = false;
            dead = dead || end == xhost::HostBackend::ReadEnd::Dead;
        }
        if (dead)
            switch_off_failed(*d, fd);
    }

    // A port that hung up or failed is switched off, so that its descriptor leaves the watched set, and
    // is tried again from a second later: a port that fails again at once costs one open a second.
    void switch_off_failed(Device &d, int fd)
    {
        xf86Msg(X_WARNING,
                "%s: the serial port hung up or failed; switching the device off and trying the port again every "
                "second\n",
                d.label.c_str());
        d.info->device_control(d.dev, DEVICE_OFF);
        const auto &watched = xserver::watched_fds();
        if (std::find(watched.begin(), watched.end(), fd) != watched.end())
            RemoveEnabledDevice(fd);
        d.dev->public_.on = FALSE;
        backend_.release_buttons(d.dev);
        d.waiting_for_port = true;
        d.next_try = Clock::now() + kRetryInterval;
        d.last_failure.clear();
    }

    // The driver's own device control, as the server switches a device on again after a VT switch: it
    // opens the port by its configured path.
    static bool switch_on(Device &d)
    {
        return d.info->device_control(d.dev, DEVICE_ON) == Success && d.dev->public_.on;
    }

    // Tries each device whose port is due again. A failed attempt's lines (why the port cannot be
    // opened) are logged the first time, and again only when they change, not every second; those of
    // the attempt that succeeds are all logged.
    void switch_on_ports_that_are_back()
    {
        const auto now = Clock::now();
        for (auto &d : devices_) {
            if (!d->waiting_for_port || now < d->next_try)
                continue;
            backend_.begin_quiet();
            const bool on = switch_on(*d);
            std::string lines = backend_.end_quiet();
            if (on) {
                backend_.write_log(lines);
                d->waiting_for_port = false;
                xf86Msg(X_INFO, "%s: switched on\n", d->label.c_str());
                continue;
            }
            if (lines != d->last_failure)
                backend_.write_log(lines);
            d->last_failure = std::move(lines);
            d->next_try = now + kRetryInterval;
        }
    }

    // The poll's time-out: until the next device is due to be tried, or none (-1) while none waits.
    int time_to_next_try() const
    {
        std::optional<Clock::time_point> next;
        for (const auto &d : devices_)
            if (d->waiting_for_port && (!next || d->next_try < *next))
                next = d->next_try;
        if (!next)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    }

    // Switches the device off, closes it and releases its records.
    void shut_down(Device &d)
    {
        if (d.dev != nullptr && d.dev->public_.on) {
            d.info->device_control(d.dev, DEVICE_OFF);
            xf86Msg(X_INFO, "%s: switched off\n", d.label.c_str());
        }
        if (d.dev != nullptr)
            backend_.release_buttons(d.dev);
        if (d.initialised)
            d.info->device_control(d.dev, DEVICE_CLOSE);
        d.initialised = false;
        xserver::delete_input(d.info);
        d.info = nullptr;
        d.dev = nullptr;
        xserver::option_list_free(d.idev.commonOptions);
        d.idev.commonOptions = nullptr;
    }

    xhost::HostBackend &backend_;
    xhost::XDisplay &display_;
    std::vector<std::unique_ptr<Device>> devices_;
};

// A configuration is a few kilobytes; one of 300,000 options is about 10 MiB. Past this bound the file
// is no configuration (a device such as /dev/zero, say) and is not read on.
constexpr size_t kLargestConfiguration = 64u << 20;

// The whole file, or what is wrong with it: a directory, a file over the bound, or the reason the
// system gives for a failed open or read.
bool read_file(const std::string &path, std::string &text, std::string &problem)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    struct stat status{};
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        problem = "it is a directory";
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = std::strerror(errno);
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        if (text.size() + static_cast<size_t>(n) > kLargestConfiguration) {
            close(fd);
            problem = "it is larger than " + std::to_string(kLargestConfiguration >> 20) +
                      " MiB, more than a configuration can be";
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!open_standard_descriptors())
        return 1;
    const CommandLine cl = parse_command_line(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    // Written by the stop signals' handler; readable from then on, which every wait of the host watches.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "(EE) pipe: %s\n", std::strerror(errno));
        return 1;
    }

    xhost::XDisplay display;
    if (cl.use_display) {
        std::string error;
        if (!display.open(cl.display, error)) {
            std::fprintf(stderr, "(EE) %s\n", error.c_str());
            return 1;
        }
    }
    xhost::HostBackend backend(cl.verbosity, STDOUT_FILENO, display.is_open() ? &display : nullptr, signal_pipe[0]);
    xserver::set_backend(&backend);

    std::vector<std::pair<int, int>> screens = cl.screens;
    MessageType screen_source = X_CMDLINE;
    if (screens.empty() && display.is_open()) {
        screens = display.screen_sizes();
        screen_source = X_PROBED;
    }
    if (screens.empty()) {
        screens.push_back(kDefaultScreen);
        screen_source = X_DEFAULT;
    }
    xserver::set_screens(screens);
    for (size_t i = 0; i < screens.size(); ++i)
        xf86Msg(screen_source, "screen %zu: %dx%d pixels\n", i, screens[i].first, screens[i].second);

    for (const std::string &module : cl.modules) {
        std::string error;
        if (!xhost::load_module(module, error)) {
            xf86Msg(X_ERROR, "%s\n", error.c_str());
            return 1;
        }
    }

    std::string text, problem;
    if (!read_file(cl.config, text, problem)) {
        xf86Msg(X_ERROR, "cannot read the configuration file %s: %s\n", cl.config.c_str(), problem.c_str());
        return 1;
    }
    const xhost::ConfigParse config = xhost::parse_config(text);
    if (!config.error.empty()) {
        xf86Msg(X_ERROR, "%s:%d: %s\n", cl.config.c_str(), config.error_line, config.error.c_str());
        return 1;
    }
    xf86Msg(X_INFO, "Using configuration file %s\n", cl.config.c_str());
    if (config.devices.empty()) {
        xf86Msg(X_ERROR, "the configuration file %s has no InputDevice section: no device to run\n",
                cl.config.c_str());
        return 1;
    }

    // From here on a stop signal ends the host through its loop, which switches every device off. The
    // handler is installed without SA_RESTART: a write blocked on a reader that never reads returns, and
    // the writer sees the stop. A SIGINT or SIGHUP that the host was started with ignored stays ignored,
    // as nohup and a non-interactive shell's background jobs expect; SIGTERM always ends the host.
    struct sigaction action{};
    action.sa_handler = on_signal;
    for (int stop_signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited{};
        if (stop_signal != SIGTERM && sigaction(stop_signal, nullptr, &inherited) == 0 &&
            inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(stop_signal, &action, nullptr);
    }

    int status = 0;
    {
        Host host(backend, display);
        host.start(config.devices);
        if (!host.any_on()) {
            xf86Msg(X_ERROR, "no input device could be switched on\n");
            status = 1;
        } else {
            switch (host.run()) {
            case Ending::Signal:
                xf86Msg(X_INFO, "Caught a signal: switching every device off\n");
                break;
            case Ending::DisplayLost:
                xf86Msg(X_ERROR, "the X display \"%s\" closed the connection: switching every device off\n",
                        display.name().c_str());
                status = 1;
                break;
            case Ending::DisplayStalled:
                xf86Msg(X_ERROR,
                        "the X display \"%s\" did not answer within %lld s: buttons it holds may stay pressed; "
                        "switching every device off\n",
                        display.name().c_str(), static_cast<long long>(kDisplayPatience.count() / 1000));
                status = 1;
                break;
            case Ending::PollFailed:
                status = 1;
                break;
            }
        }
        host.shut_down_all();
        // The releases of the devices just switched off go to the display, within a bound: a display that
        // does not take them leaves its buttons as they are, and is not waited for.
        if (display.is_open() && !display.lost() && !display.stalled() && display.has_unanswered_requests() &&
            display.round_trip(-1, kClosingPatience) == xhost::XDisplay::Answer::TimedOut) {
            xf86Msg(X_ERROR, "the X display \"%s\" did not answer: buttons it holds may stay pressed\n",
                    display.name().c_str());
            status = 1;
        }
        backend.set_ending();
        backend.write_held_lines();
    }
    xserver::set_backend(nullptr);
    return status;
}
