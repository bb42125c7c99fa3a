// A switched-on device of the built zelvotouch_drv.so, fed from a prepared stream, on a server that discards events.
#ifndef ZELVO_BENCH_DRIVER_HARNESS_H
#define ZELVO_BENCH_DRIVER_HARNESS_H

#include "server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvobench {

// One second of a 9600-baud line in controller packets: what the port holds for each ReadInput call.
constexpr int kPacketsPerCall = 96;

// The bytes of one touch packet in the data format.
size_t packet_size(int data_format);

// Moving touches in the data format, every packet far enough from the last to post motion; `packets` of them.
std::vector<uint8_t> touch_stream(int data_format, int packets);

// Hands out the stream, cyclically, a given number of bytes per ReadInput call; counts and drops every event.
class DiscardServer : public xserver::Backend {
public:
    explicit DiscardServer(std::vector<uint8_t> stream) : stream_(std::move(stream)) {}
    // The bytes the port holds for the next call.
    void arrive(size_t bytes) { waiting_ = bytes; }

    int open_serial(const xserver::OptionList &) override { return kPort; }
    void close_serial(int) override {}
    void flush_input(int) override { waiting_ = 0; }
    ssize_t write(int, const unsigned char *, size_t n) override { return static_cast<ssize_t>(n); }
    void log(xserver::LogKind, int, const std::string &) override {}
    ssize_t read(int fd, unsigned char *buf, size_t n) override;
    void set_screen(InputInfoPtr, int, int, int) override {}
    void post_motion(DeviceIntPtr, bool, int, int, const int *) override { ++events; }
    void post_button(DeviceIntPtr, bool, int, bool, int, int, const int *) override { ++events; }

    long events = 0;

private:
    static constexpr int kPort = 3;
    std::vector<uint8_t> stream_;
    size_t position_ = 0;
    size_t waiting_ = 0;
};

// The module loaded by the host's loader, one device pre-initialised, initialised and switched on.
class Device {
public:
    // Installs `server` and starts the device in the data format; false with `error` set on failure.
    bool start(DiscardServer &server, int data_format, std::string &error);
    // One call of the device's read entry.
    void read_input() { info_->read_input(info_); }
    ~Device();

private:
    IDevRec idev_{};
    InputInfoPtr info_ = nullptr;
    DeviceIntPtr dev_ = nullptr;
};

// The module beside the benchmark programs in the build tree.
extern const char *const kModulePath;

} // namespace zelvobench

#endif
