// The stand-in server's operations of xf86_input.h, implemented once over the installed Backend.
#include "server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <unordered_set>

// Implements the server operations declared in xf86_input.h, forwarding everything that differs
// between servers (logging, serial I/O, allocation vetoes, class set-up and events) to the Backend
// that set_backend installed. The server's own state lives in file-local globals: registered
// drivers, requested symbols, watched descriptors, the last class arguments, the screens and the
// allocation counters. A driver module registers through xf86AddInputDriver, allocates its record
// with xf86AllocateInput and collects options into heap OptionList objects behind opaque pointers.
// Each operation looks up backend() when it is called, so a backend installed later only affects
// later calls. The xserver helpers let a host or test inspect and reset this state.
ScreenInfo screenInfo;

namespace xserver {
namespace {

// Stands in for the backend whenever none is installed; it writes log lines to stderr and opens no
// serial port.
Backend default_backend;
// Never null: set_backend maps nullptr back to the default.
Backend *current_backend = &default_backend;

// Pairs a registered driver with the module handle that was passed when it registered.
struct RegisteredDriver {
    InputDriverPtr driver;
    pointer module;
};
// Kept in registration order, with duplicates, so find_input_driver returns the earliest driver
// with a given name.
std::vector<RegisteredDriver> drivers;
std::vector<std::string> symbols;
// Holds no duplicates: AddEnabledDevice appends a descriptor only if it is absent.
std::vector<int> watched;
// Only the latest set-up is kept: each Init...ClassDeviceStruct call overwrites its own fields.
ClassArguments classes;
// Static storage that screenInfo.screens points into, so those pointers stay valid for the life of
// the program.
ScreenRec screens[MAXSCREENS];

// live_blocks counts Xcalloc blocks not yet given to Xfree; all_blocks only ever grows.
// reset_state leaves both alone.
long live_blocks = 0;
long all_blocks = 0;

// The first vsnprintf pass uses up args, so it measures the length and the copy feeds the second
// pass. The buffer gets one extra byte for the terminating null, which the final resize drops. A
// format that yields nothing or fails gives an empty string.
std::string format_text(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

OptionList *as_list(pointer list) { return static_cast<OptionList *>(list); }

// Returns the first entry whose key matches under xf86NameCmp, so with duplicate keys the earliest
// wins. The pointer refers into the vector and is only valid while the list does not grow.
Option *find_option(pointer list, const char *key) {
    if (list == nullptr || key == nullptr)
        return nullptr;
    for (Option &option : as_list(list)->entries)
        if (xf86NameCmp(option.key.c_str(), key) == 0)
            return &option;
    return nullptr;
}

// A whole decimal integer within int's range, with an optional sign; nothing else around it.
bool parse_int(const std::string &text, int *value) {
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    // strtol skips leading whitespace, so text[0] is checked on its own. Traces: " 5" fails that
    // check, "12x" stops with end at 'x', and "3000000000" fails on ERANGE or the INT_MAX bound.
    // "-7" gives -7.
    if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || parsed < INT_MIN ||
        parsed > INT_MAX)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

char *copy_string(const char *text) {
    if (text == nullptr)
        return nullptr;
    size_t length = std::strlen(text);
    // Allocating through Xcalloc lets the backend refuse the copy and makes the copy count as a
    // live block; the caller releases it with Xfree. The zeroed block already holds the
    // terminating null.
    char *copy = static_cast<char *>(Xcalloc(length + 1));
    if (copy != nullptr)
        std::memcpy(copy, text, length);
    return copy;
}

// Collects up to 32 int valuators of a varargs event call.
constexpr int kMaxValuators = 32;
// values must hold kMaxValuators ints. A negative num reads none, and past 32 only the first 32
// are read, so the count returned is what the backend is told.
int unpack_valuators(int num, va_list args, int *values) {
    int count = std::clamp(num, 0, kMaxValuators);
    for (int i = 0; i < count; ++i)
        values[i] = va_arg(args, int);
    return count;
}

} // namespace

// ---- Backend defaults -------------------------------------------------------------------------

void Backend::log(LogKind, int, const std::string &text) { std::fputs(text.c_str(), stderr); }
int Backend::open_serial(const OptionList &) { return -1; }
void Backend::close_serial(int fd) { ::close(fd); }
// Discards data that was received but not yet read on the real descriptor.
void Backend::flush_input(int fd) { tcflush(fd, TCIFLUSH); }

ssize_t Backend::read(int fd, unsigned char *buf, size_t n) {
    // A zero timeout keeps the call from blocking. When nothing is ready, or poll itself fails,
    // the result is 0 rather than a blocking read.
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0)
        return 0;
    return ::read(fd, buf, n);
}

ssize_t Backend::write(int fd, const unsigned char *buf, size_t n) { return ::write(fd, buf, n); }
bool Backend::allow_allocation(Allocation, size_t) { return true; }
bool Backend::init_class(DeviceClass, DeviceIntPtr, int) { return true; }
void Backend::set_screen(InputInfoPtr, int, int, int) {}
void Backend::post_motion(DeviceIntPtr, bool, int, int, const int *) {}
void Backend::post_button(DeviceIntPtr, bool, int, bool, int, int, const int *) {}

void set_backend(Backend *backend) { current_backend = backend != nullptr ? backend : &default_backend; }
Backend &backend() { return *current_backend; }

// ---- Server-side helpers ----------------------------------------------------------------------

void set_screens(const std::vector<std::pair<int, int>> &sizes) {
    // Resetting first clears the pointers of screens left over from an earlier call. For example,
    // {{1024, 768}, {800, 600}} gives numScreens 2, with screens[1] numbered 1 and sized 800 by
    // 600.
    screenInfo = ScreenInfo{};
    int count = static_cast<int>(std::min<size_t>(sizes.size(), MAXSCREENS));
    for (int i = 0; i < count; ++i) {
        screens[i] = ScreenRec{i, static_cast<short>(sizes[i].first), static_cast<short>(sizes[i].second)};
        screenInfo.screens[i] = &screens[i];
    }
    screenInfo.numScreens = count;
}

pointer option_list_create(const std::vector<std::pair<std::string, std::string>> &options) {
    auto *list = new OptionList;
    for (const auto &option : options)
        list->entries.push_back(Option{option.first, option.second, false});
    return list;
}

void option_list_free(pointer list) { delete as_list(list); }

const OptionList &option_list(pointer list) {
    // Gives callers a list to iterate over when the pointer is null, so they need no null checks.
    static const OptionList empty;
    return list != nullptr ? *as_list(list) : empty;
}

// Applies the same folding as xf86NameCmp, so "Baud_Rate", "baud rate" and "BAUDRATE" all map to
// "baudrate".
std::string option_name_key(const std::string &name) {
    std::string key;
    key.reserve(name.size());
    for (char c : name)
        if (c != '_' && c != ' ' && c != '\t')
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

const char *option_value(pointer list, const char *key) {
    const Option *option = find_option(list, key);
    return option != nullptr ? option->value.c_str() : nullptr;
}

// Compares names case-insensitively through xf86NameCmp. A null name, or a driver without a name,
// never matches.
InputDriverPtr find_input_driver(const char *name) {
    for (const RegisteredDriver &entry : drivers)
        if (name != nullptr && entry.driver->driverName != nullptr && xf86NameCmp(entry.driver->driverName, name) == 0)
            return entry.driver;
    return nullptr;
}

void clear_input_drivers() { drivers.clear(); }
const std::vector<std::string> &requested_symbols() { return symbols; }

DeviceIntPtr create_device(InputInfoPtr info) {
    // Uses plain calloc rather than Xcalloc, so the device is neither vetoed nor counted;
    // delete_input releases it with free. The zeroed record starts off.
    auto *dev = static_cast<DeviceIntPtr>(std::calloc(1, sizeof(DeviceIntRec)));
    if (dev == nullptr)
        return nullptr;
    dev->public_.devicePrivate = info;
    info->dev = dev;
    return dev;
}

void delete_input(InputInfoPtr info) {
    if (info == nullptr)
        return;
    // Each part is released by its allocator's counterpart: the device and the record (both from
    // calloc) with free, the option list with delete, and name and private_ (which drivers take
    // from Xcalloc) with Xfree, which keeps live_allocations balanced.
    std::free(info->dev);
    option_list_free(info->options);
    Xfree(info->name);
    Xfree(info->private_);
    std::free(info);
}

const std::vector<int> &watched_fds() { return watched; }
const ClassArguments &class_arguments() { return classes; }
long live_allocations() { return live_blocks; }
long total_allocations() { return all_blocks; }

// Leaves the backend, the screens and the allocation counters as they are.
void reset_state() {
    drivers.clear();
    symbols.clear();
    watched.clear();
    classes = ClassArguments{};
}

} // namespace xserver

using xserver::backend;

// ---- Module loading and driver registration ---------------------------------------------------

extern "C" void xf86LoaderReqSymLists(const char **list0, ...) {
    va_list lists;
    va_start(lists, list0);
    // Each argument is an array ended by a null name, and a null array ends the arguments; a null
    // list0 records nothing.
    for (const char **list = list0; list != nullptr; list = va_arg(lists, const char **))
        for (const char **name = list; *name != nullptr; ++name)
            xserver::symbols.push_back(*name);
    va_end(lists);
}

extern "C" void xf86AddInputDriver(InputDriverPtr driver, pointer module, int) {
    // A null driver is ignored; the flags argument plays no part.
    if (driver != nullptr)
        xserver::drivers.push_back(xserver::RegisteredDriver{driver, module});
}

// ---- Memory -----------------------------------------------------------------------------------

extern "C" pointer Xcalloc(unsigned long amount) {
    if (!backend().allow_allocation(xserver::Allocation::Memory, amount))
        return nullptr;
    // Asking for zero bytes still allocates one, so every success is a distinct non-null block and
    // is counted. A vetoed request returns null and is not counted.
    pointer block = std::calloc(1, amount != 0 ? amount : 1);
    if (block != nullptr) {
        ++xserver::live_blocks;
        ++xserver::all_blocks;
    }
    return block;
}

extern "C" void Xfree(pointer ptr) {
    // Freeing null is ignored and leaves the count alone.
    if (ptr == nullptr)
        return;
    --xserver::live_blocks;
    std::free(ptr);
}

extern "C" InputInfoPtr xf86AllocateInput(InputDriverPtr drv, int) {
    if (!backend().allow_allocation(xserver::Allocation::InputRecord, sizeof(InputInfoRec)))
        return nullptr;
    // Plain calloc, so the record is not counted as a live block. fd starts at -1 so that no open
    // port is implied.
    auto *info = static_cast<InputInfoPtr>(std::calloc(1, sizeof(InputInfoRec)));
    if (info != nullptr) {
        info->drv = drv;
        info->fd = -1;
    }
    return info;
}

// ---- Options ----------------------------------------------------------------------------------

// The section's own options first, in their order, then each default the section does not give.
extern "C" void xf86CollectInputOptions(InputInfoPtr pInfo, const char **defaultOpts, pointer extraOpts) {
    // The new list is built before the old pInfo->options is freed, so extraOpts may be that same
    // list. Example: a section with Device "/dev/ttyS0" and defaults {"device", "/dev/ttyS1",
    // "BaudRate", "9600", NULL} give Device=/dev/ttyS0 then BaudRate=9600.
    auto *collected = new xserver::OptionList;
    // The names taken so far, indexed: a section of many options is collected in linear time.
    std::unordered_set<std::string> taken;
    auto add_missing = [collected, &taken](const std::string &key, const std::string &value) {
        if (taken.insert(xserver::option_name_key(key)).second)
            collected->entries.push_back(xserver::Option{key, value, false});
    };
    if (pInfo->conf_idev != nullptr)
        for (const xserver::Option &option : xserver::option_list(pInfo->conf_idev->commonOptions).entries)
            add_missing(option.key, option.value);
    for (const xserver::Option &option : xserver::option_list(extraOpts).entries)
        add_missing(option.key, option.value);
    // Defaults are read two strings at a time and stop at the first null key or value.
    for (const char **pair = defaultOpts; pair != nullptr && pair[0] != nullptr && pair[1] != nullptr; pair += 2)
        add_missing(pair[0], pair[1]);
    xserver::option_list_free(pInfo->options);
    pInfo->options = collected;
}

extern "C" void xf86OptionListReport(pointer parm) {
    for (const xserver::Option &option : xserver::option_list(parm).entries) {
        // An option without a value is reported as its name alone.
        if (option.value.empty())
            xf86Msg(X_CONFIG, "Option \"%s\"\n", option.key.c_str());
        else
            xf86Msg(X_CONFIG, "Option \"%s\" \"%s\"\n", option.key.c_str(), option.value.c_str());
    }
}

// options: key, value, key, value ...; count is the number of strings, or -1 when a null ends the array.
extern "C" pointer xf86OptionListCreate(const char **options, int count, int used) {
    auto *list = new xserver::OptionList;
    // With count 3 and {"A", "1", "B"}, the test i + 1 < count keeps only A=1, so a key without
    // its value is dropped. A null value becomes empty, and every entry gets the given used flag.
    for (int i = 0; options != nullptr && (count < 0 || i + 1 < count) && options[i] != nullptr; i += 2)
        list->entries.push_back(xserver::Option{options[i], options[i + 1] ? options[i + 1] : "", used != 0});
    return list;
}

extern "C" void xf86OptionListFree(pointer opt) { xserver::option_list_free(opt); }

extern "C" int xf86SetIntOption(pointer optlist, const char *name, int deflt) {
    xserver::Option *option = xserver::find_option(optlist, name);
    if (option == nullptr)
        return deflt;
    // Marked as used even when its value fails to parse.
    option->used = true;
    int value = deflt;
    // Example: Threshold "12x" logs the warning and returns deflt; "-40" returns -40.
    if (!xserver::parse_int(option->value, &value)) {
        xf86Msg(X_WARNING, "Option \"%s\" requires an integer value\n", name);
        return deflt;
    }
    return value;
}

extern "C" char *xf86SetStrOption(pointer optlist, const char *name, const char *deflt) {
    xserver::Option *option = xserver::find_option(optlist, name);
    // Both results are fresh Xcalloc copies that the caller frees with Xfree. A missing option
    // with a null default gives nullptr, and a vetoed allocation also gives nullptr.
    if (option == nullptr)
        return xserver::copy_string(deflt);
    option->used = true;
    return xserver::copy_string(option->value.c_str());
}

extern "C" char *xf86FindOptionValue(pointer options, const char *name) {
    xserver::Option *option = xserver::find_option(options, name);
    // Points into the list's own string, valid while that option lives; the used flag is left as
    // it was.
    return option != nullptr ? &option->value[0] : nullptr;
}

// This server has no core-pointer options of its own to apply.
extern "C" void xf86ProcessCommonOptions(InputInfoPtr, pointer) {}

// Option names compare case-insensitively and ignore '_', ' ' and tabs, as in the server's configuration.
extern "C" int xf86NameCmp(const char *s1, const char *s2) {
    auto skip = [](const char *s) {
        while (*s == '_' || *s == ' ' || *s == '\t')
            ++s;
        return s;
    };
    if (s1 == nullptr || s2 == nullptr)
        return s1 == s2 ? 0 : (s1 == nullptr ? -1 : 1);
    for (;;) {
        s1 = skip(s1);
        s2 = skip(s2);
        int c1 = std::tolower(static_cast<unsigned char>(*s1));
        int c2 = std::tolower(static_cast<unsigned char>(*s2));
        // Example: "Baud_Rate" against "baudrate" skips the '_' and returns 0. Otherwise the
        // result is the difference of the first lower-cased characters that differ.
        if (c1 != c2 || c1 == 0)
            return c1 - c2;
        ++s1;
        ++s2;
    }
}

// ---- Serial port and the watched descriptors --------------------------------------------------

extern "C" int xf86OpenSerial(pointer options) { return backend().open_serial(xserver::option_list(options)); }
extern "C" int xf86SetSerial(int, pointer) { return 0; } // the backend's open already set the line
extern "C" int xf86CloseSerial(int fd) {
    backend().close_serial(fd);
    return 0;
}
extern "C" int xf86FlushInput(int fd) {
    backend().flush_input(fd);
    return 0;
}

extern "C" void AddEnabledDevice(int fd) {
    // The backend hears about every call, including one for a descriptor already watched.
    if (std::find(xserver::watched.begin(), xserver::watched.end(), fd) == xserver::watched.end())
        xserver::watched.push_back(fd);
    backend().watch_added(fd);
}

extern "C" void RemoveEnabledDevice(int fd) {
    // Removes every occurrence, and the backend is told even when fd was not watched.
    xserver::watched.erase(std::remove(xserver::watched.begin(), xserver::watched.end(), fd), xserver::watched.end());
    backend().watch_removed(fd);
}

// ---- Device classes ---------------------------------------------------------------------------

extern "C" Bool InitButtonClassDeviceStruct(DeviceIntPtr dev, int numButtons, CARD8 *map) {
    // The arguments are recorded before the backend's veto, so a refused set-up still shows what
    // was asked. numButtons + 1 entries are copied (map[0] through map[numButtons]); a null map
    // leaves the map empty.
    xserver::classes.buttons = numButtons;
    xserver::classes.button_map.clear();
    for (int i = 0; map != nullptr && i <= numButtons; ++i)
        xserver::classes.button_map.push_back(map[i]);
    return backend().init_class(xserver::DeviceClass::Button, dev, numButtons) ? TRUE : FALSE;
}

extern "C" Bool InitValuatorClassDeviceStruct(DeviceIntPtr dev, int numAxes, ValuatorMotionProcPtr motionProc,
                                              int numMotionEvents, int mode) {
    // As with buttons, the record is made whether or not the backend allows the class.
    xserver::classes.axes = numAxes;
    xserver::classes.motion_proc = motionProc;
    xserver::classes.motion_history_size = numMotionEvents;
    xserver::classes.axis_mode = mode;
    return backend().init_class(xserver::DeviceClass::Valuator, dev, numAxes) ? TRUE : FALSE;
}

extern "C" void InitValuatorAxisStruct(DeviceIntPtr, int, int, int, int, int, int) {}

extern "C" Bool InitProximityClassDeviceStruct(DeviceIntPtr dev) {
    return backend().init_class(xserver::DeviceClass::Proximity, dev, 0) ? TRUE : FALSE;
}

extern "C" void xf86MotionHistoryAllocate(InputInfoPtr pInfo) { backend().motion_history_allocate(pInfo); }

// This server keeps no motion history: no events to hand out.
extern "C" int xf86GetMotionEvents(DeviceIntPtr, xTimecoord *, unsigned long, unsigned long, ScreenPtr) { return 0; }

// Cx scaled from the range Rxlow..Rxhigh to Sxlow..Sxhigh, clamped to the latter.
extern "C" int xf86ScaleAxis(int Cx, int Sxhigh, int Sxlow, int Rxhigh, int Rxlow) {
    // An empty source range would divide by zero, so it maps to Sxlow.
    if (Rxhigh == Rxlow)
        return Sxlow;
    // The products are in long long so they cannot overflow int. Example: Cx 2048 over 0..4095
    // onto 0..1023 gives 2048*1023/4095 = 511, truncated. With Sxhigh 0 and Sxlow 1023 the axis
    // flips: Cx 0 gives 1023.
    long long scaled = (static_cast<long long>(Cx) - Rxlow) * (static_cast<long long>(Sxhigh) - Sxlow) /
                           (static_cast<long long>(Rxhigh) - Rxlow) +
                       Sxlow;
    // min and max make the clamp work for flipped targets where Sxhigh < Sxlow.
    return static_cast<int>(std::clamp<long long>(scaled, std::min(Sxlow, Sxhigh), std::max(Sxlow, Sxhigh)));
}

// ---- Events -----------------------------------------------------------------------------------

extern "C" void xf86XInputSetScreen(InputInfoPtr pInfo, int screen_number, int x, int y) {
    backend().set_screen(pInfo, screen_number, x, y);
}

extern "C" void xf86PostMotionEvent(DeviceIntPtr device, int is_absolute, int first_valuator, int num_valuators,
                                    ...) {
    int values[xserver::kMaxValuators];
    va_list args;
    va_start(args, num_valuators);
    int count = xserver::unpack_valuators(num_valuators, args, values);
    va_end(args);
    // The backend gets the clamped count rather than num_valuators.
    backend().post_motion(device, is_absolute != 0, first_valuator, count, values);
}

extern "C" void xf86PostButtonEvent(DeviceIntPtr device, int is_absolute, int button, int is_down,
                                    int first_valuator, int num_valuators, ...) {
    int values[xserver::kMaxValuators];
    va_list args;
    va_start(args, num_valuators);
    int count = xserver::unpack_valuators(num_valuators, args, values);
    va_end(args);
    backend().post_button(device, is_absolute != 0, button, is_down != 0, first_valuator, count, values);
}

// Proximity is not reported by this server.
extern "C" void xf86PostProximityEvent(DeviceIntPtr, int, int, int, ...) {}

// ---- Logging ----------------------------------------------------------------------------------

namespace xserver {
namespace {
void log_formatted(LogKind kind, int level, const char *format, va_list args) {
    // The line is formatted completely before the backend sees it, so the backend always receives
    // one finished string.
    backend().log(kind, level, format_text(format, args));
}

// A line above the backend's threshold is dropped unformatted, so a quiet server spends nothing on traces.
void log_verbose(int verb, const char *format, va_list args) {
    // With the default verbosity of 1, xf86ErrorF lines (level 1) get through and level-2 lines
    // are dropped.
    if (verb <= backend().verbosity())
        log_formatted(LogKind::Verbose, verb, format, args);
}
} // namespace
} // namespace xserver

extern "C" void xf86Msg(MessageType type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Messages are never filtered by verbosity; their MessageType is passed as the level.
    xserver::log_formatted(xserver::LogKind::Message, type, format, args);
    va_end(args);
}

extern "C" void xf86ErrorFVerb(int verb, const char *format, ...) {
    va_list args;
    va_start(args, format);
    xserver::log_verbose(verb, format, args);
    va_end(args);
}

// The plain error print is a verbose line at level 1.
extern "C" void xf86ErrorF(const char *format, ...) {
    va_list args;
    va_start(args, format);
    xserver::log_verbose(1, format, args);
    va_end(args);
}

extern "C" void ErrorF(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Level 0 with its own kind, so no verbosity threshold applies.
    xserver::log_formatted(xserver::LogKind::Error, 0, format, args);
    va_end(args);
}

extern "C" int xf86GetVerbosity(void) { return backend().verbosity(); }

// ---- The server's spellings of C library functions --------------------------------------------

extern "C" void *xf86memset(void *s, int c, size_t n) { return std::memset(s, c, n); }

extern "C" int xf86sscanf(const char *s, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Returns the number of fields assigned, or EOF when input ends before the first conversion.
    int matched = std::vsscanf(s, format, args);
    va_end(args);
    return matched;
}

// These forward straight to the C library and do not check for null.
extern "C" int xf86strcmp(const char *s1, const char *s2) { return std::strcmp(s1, s2); }
extern "C" size_t xf86strlen(const char *s) { return std::strlen(s); }
extern "C" int xf86strncmp(const char *s1, const char *s2, size_t n) { return std::strncmp(s1, s2, n); }
extern "C" char *xf86strncpy(char *dest, const char *src, size_t n) { return std::strncpy(dest, src, n); }
