// The stand-in X server's shared operations: the hooks a host or a test installs, and the server-side helpers.
//
// The operations of xf86_input.h are implemented once, in this folder (library `xserver_ops`). What differs between
// servers goes through one installed Backend: the host program talks to a real serial port and posts real events,
// the test server records everything and fails on demand.
//
// How a host runs a driver module:
//   1. xserver::set_backend(&my_backend);           // before anything logs, opens or allocates
//   2. xserver::set_screens({{1024, 768}});         // fills the global screenInfo
//   3. dlopen the module, find "<name>ModuleData" and call its setup(handle, nullptr, &maj, &min):
//      the driver registers itself through xf86AddInputDriver.
//   4. IDevRec idev{identifier, "zelvotouch", xserver::option_list_create({{"Device", "/dev/ttyS0"}}), nullptr};
//      InputDriverPtr drv = xserver::find_input_driver("zelvotouch");
//      InputInfoPtr info = drv->PreInit(drv, &idev, 0);   // null, or a record; usable if flags has XI86_CONFIGURED
//   5. DeviceIntPtr dev = xserver::create_device(info);  // the server's device, info->dev points to it
//      info->device_control(dev, DEVICE_INIT); info->device_control(dev, DEVICE_ON);
//   6. Main loop: poll the descriptors of xserver::watched_fds(); when info->fd is readable call info->read_input(info).
//   7. At the end: info->device_control(dev, DEVICE_OFF / DEVICE_CLOSE), xserver::delete_input(info),
//      xserver::option_list_free(idev.commonOptions).
#ifndef ZELVO_XSERVER_SERVER_H
#define ZELVO_XSERVER_SERVER_H

#include "xf86_input.h"

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace xserver {

// One option of a configuration section: a key and its value (the value may be empty).
struct Option {
    std::string key;
    std::string value;
    bool used = false;
};

// The option list behind every `pointer` option argument of xf86_input.h.
struct OptionList {
    std::vector<Option> entries;
};

// Which logging operation produced a line.
enum class LogKind {
    Message, // xf86Msg: level is the MessageType
    Verbose, // xf86ErrorFVerb / xf86ErrorF: level is the verbosity level
    Error,   // ErrorF: unconditional, level 0
};

// Which server allocation a Backend may refuse.
enum class Allocation {
    Memory,       // Xcalloc
    InputRecord,  // xf86AllocateInput
    SerialBuffer, // XisbNew
};

// The device classes a driver sets up at DEVICE_INIT.
enum class DeviceClass { Button, Valuator, Proximity };

// The parts of a server that differ between the host and the tests. Every hook has a harmless default.
class Backend {
public:
    virtual ~Backend() = default;

    // A complete, formatted log line (usually ending in '\n').
    virtual void log(LogKind kind, int level, const std::string &text);
    // The threshold xf86GetVerbosity reports; xf86ErrorFVerb/xf86ErrorF lines above it never reach log().
    virtual int verbosity() const { return 1; }

    // The serial port that the options name, opened with their line settings: a descriptor or -1.
    // The default opens nothing; the other serial defaults act on the real descriptor.
    virtual int open_serial(const OptionList &options);
    virtual void close_serial(int fd);
    virtual void flush_input(int fd);
    // Never waits: returns the count read, 0 or negative when nothing is waiting.
    virtual ssize_t read(int fd, unsigned char *buf, size_t n);
    // Returns the count written (possibly short) or negative on error.
    virtual ssize_t write(int fd, const unsigned char *buf, size_t n);

    // Veto on server allocations: false makes that allocation fail.
    virtual bool allow_allocation(Allocation kind, size_t size);
    // Veto on a device class: false makes its Init...ClassDeviceStruct fail.
    virtual bool init_class(DeviceClass cls, DeviceIntPtr dev, int count);
    virtual void motion_history_allocate(InputInfoPtr info) { (void)info; }

    virtual void set_screen(InputInfoPtr info, int screen, int x, int y);
    virtual void post_motion(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators);
    virtual void post_button(DeviceIntPtr dev, bool absolute, int button, bool down, int first, int num,
                             const int *valuators);

    // The set of descriptors the main loop watches changed.
    virtual void watch_added(int fd) { (void)fd; }
    virtual void watch_removed(int fd) { (void)fd; }
};

// Installs the backend every operation uses from now on; nullptr restores the do-nothing default.
void set_backend(Backend *backend);
Backend &backend();

// Fills screenInfo with one screen per (width, height) pair, at most MAXSCREENS.
void set_screens(const std::vector<std::pair<int, int>> &sizes);

// Option lists (heap objects; xf86OptionListFree / option_list_free releases them).
pointer option_list_create(const std::vector<std::pair<std::string, std::string>> &options);
void option_list_free(pointer list);
const OptionList &option_list(pointer list); // an empty list for nullptr
// The option's value, or nullptr when the list lacks it (names compare as xf86NameCmp does).
const char *option_value(pointer list, const char *key);
// The form of an option name under which two names are equal exactly when xf86NameCmp finds them equal:
// lower case, without '_', ' ' and tabs. Lets large option lists be indexed instead of searched.
std::string option_name_key(const std::string &name);

// Drivers registered with xf86AddInputDriver, by name; nullptr when none has that name.
InputDriverPtr find_input_driver(const char *name);
void clear_input_drivers();
// Every name the module asked for with xf86LoaderReqSymLists, in order.
const std::vector<std::string> &requested_symbols();

// The server's device for a record: public_.devicePrivate points back to it and info->dev points to it.
DeviceIntPtr create_device(InputInfoPtr info);
// Releases a record from xf86AllocateInput with everything hung on it: device, options, name, private_.
void delete_input(InputInfoPtr info);

// What the last button and valuator class set-ups asked for, as a server keeps it with the device.
struct ClassArguments {
    int buttons = 0;
    std::vector<int> button_map; // map[0] .. map[buttons]
    int axes = 0;
    ValuatorMotionProcPtr motion_proc = nullptr;
    int motion_history_size = 0;
    int axis_mode = -1;
};
const ClassArguments &class_arguments();

// The block duration last set on a buffer from XisbNew (0 until XisbBlockDuration sets one).
int serial_buffer_block_duration(const XISBuffer *b);

// Descriptors added with AddEnabledDevice and not removed since, in the order added.
const std::vector<int> &watched_fds();

// Blocks from Xcalloc not yet released with Xfree, and all Xcalloc successes since the start.
long live_allocations();
long total_allocations();
// Buffers from XisbNew not yet released with XisbFree.
long live_serial_buffers();

// Clears the registered drivers, requested symbols, class arguments and watched descriptors (not the counters).
void reset_state();

} // namespace xserver

#endif
