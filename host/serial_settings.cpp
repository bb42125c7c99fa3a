// The serial line settings of a device's options, as termios raw-mode settings.
#include "serial_settings.h"

#include "xf86_input.h"

#include <cerrno>
#include <cstdlib>

namespace xhost {

namespace {

// Scans the pairs in order with the server's name comparison, so the first entry whose name
// matches the key wins when a key appears twice.
const std::string *find(const OptionLookup &options, const char *key)
{
    for (const auto &[name, value] : options)
        if (xf86NameCmp(name.c_str(), key) == 0)
            return &value;
    return nullptr;
}

// Accepts only decimal text that strtol consumes to the end, with no leading sign, within lo to
// hi; errno catches values too large for a long. For example "8" passes for 5 to 8, "08x" and "-1"
// fail.
bool whole_number(const std::string &text, long lo, long hi, long &value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= lo && value <= hi;
}

bool same(const std::string &a, const char *b)
{
    return xf86NameCmp(a.c_str(), b) == 0;
}

// Pairs a baud rate as written in the options with the termios speed code for it.
struct BaudRate {
    long rate;
    speed_t code;
};
constexpr BaudRate kBaudRates[] = {{50, B50},         {75, B75},         {110, B110},     {134, B134},
                                   {150, B150},       {200, B200},       {300, B300},     {600, B600},
                                   {1200, B1200},     {1800, B1800},     {2400, B2400},   {4800, B4800},
                                   {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
                                   {115200, B115200}, {230400, B230400}};

} // namespace

// Starts from raw mode with flow control off, then applies each option that is present over it.
// The first invalid option ends the call with its message, leaving `line` part-changed.
std::optional<std::string> apply_serial_options(const OptionLookup &options, termios &line)
{
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cflag &= ~CRTSCTS;
    line.c_iflag &= ~(IXON | IXOFF | IXANY);
    auto invalid = [](const char *key, const std::string &value, const char *accepted) {
        return std::string("invalid ") + key + " value \"" + value + "\" (accepted: " + accepted + ")";
    };
    long n = 0;

    // A rate must be in range and also listed in the table: "14400" is a whole number but has no
    // entry, so it is refused.
    if (const std::string *v = find(options, "BaudRate")) {
        const BaudRate *match = nullptr;
        if (whole_number(*v, 1, 10000000, n))
            for (const BaudRate &b : kBaudRates)
                if (b.rate == n)
                    match = &b;
        if (match == nullptr)
            return invalid("BaudRate", *v, "50 to 230400, a standard rate");
        cfsetispeed(&line, match->code);
        cfsetospeed(&line, match->code);
    }
    if (const std::string *v = find(options, "DataBits")) {
        if (!whole_number(*v, 5, 8, n))
            return invalid("DataBits", *v, "5, 6, 7 or 8");
        constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        // CSIZE is cleared before the size is set; the table starts at CS5, so "8" gives index 3,
        // CS8.
        line.c_cflag = (line.c_cflag & ~CSIZE) | sizes[n - 5];
    }
    if (const std::string *v = find(options, "StopBits")) {
        if (!whole_number(*v, 1, 2, n))
            return invalid("StopBits", *v, "1 or 2");
        line.c_cflag = n == 2 ? (line.c_cflag | CSTOPB) : (line.c_cflag & ~CSTOPB);
    }
    if (const std::string *v = find(options, "Parity")) {
        // Both parity bits are cleared first, so "None" leaves parity off.
        line.c_cflag &= ~(PARENB | PARODD);
        if (same(*v, "Odd"))
            line.c_cflag |= PARENB | PARODD;
        else if (same(*v, "Even"))
            line.c_cflag |= PARENB;
        else if (!same(*v, "None"))
            return invalid("Parity", *v, "None, Odd or Even");
    }
    if (const std::string *v = find(options, "Vmin")) {
        if (!whole_number(*v, 0, 255, n))
            return invalid("Vmin", *v, "0 to 255");
        line.c_cc[VMIN] = static_cast<cc_t>(n);
    }
    if (const std::string *v = find(options, "Vtime")) {
        if (!whole_number(*v, 0, 255, n))
            return invalid("Vtime", *v, "0 to 255");
        line.c_cc[VTIME] = static_cast<cc_t>(n);
    }
    // No flow control is set when this option is absent, because it was cleared at the top.
    if (const std::string *v = find(options, "FlowControl")) {
        if (same(*v, "Xon"))
            line.c_iflag |= IXON;
        else if (same(*v, "Xoff"))
            line.c_iflag |= IXOFF;
        else if (same(*v, "XonXoff"))
            line.c_iflag |= IXON | IXOFF;
        else if (same(*v, "RtsCts"))
            line.c_cflag |= CRTSCTS;
        else if (!same(*v, "None"))
            return invalid("FlowControl", *v, "None, Xon, Xoff, XonXoff or RtsCts");
    }
    // Nothing means every option present was valid.
    return std::nullopt;
}

} // namespace xhost
