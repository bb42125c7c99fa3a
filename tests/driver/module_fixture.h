// A test fixture that loads the built zelvotouch_drv.so and drives it only through its records, as a server does.
#ifndef ZELVO_TESTS_DRIVER_MODULE_FIXTURE_H
#define ZELVO_TESTS_DRIVER_MODULE_FIXTURE_H

#include "test_server.h"
#include "zelvotouch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelvotest {

using Options = std::vector<std::pair<std::string, std::string>>;

// The module, loaded once per process with dlopen(RTLD_NOW).
struct LoadedModule {
    void *handle = nullptr;
    XF86ModuleData *module_data = nullptr;
    InputDriverRec *driver = nullptr;
};
const LoadedModule &loaded_module();

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers the driver through the module data record's set-up function.
    void setup_module();
    // Pre-initialises one device whose section holds "Device" and the given options.
    InputInfoPtr preinit(const Options &options = {});
    // Pre-initialises, initialises and switches on a device, then clears the records.
    void start(const Options &options = {});
    int control(int what) { return info->device_control(dev, what); }
    // One ReadInput call that sees these bytes (after any the port still holds).
    void read(const std::vector<uint8_t> &bytes);
    zelvo::ZelvoPrivateRec *priv() { return static_cast<zelvo::ZelvoPrivateRec *>(info->private_); }

    TestServer server;
    InputDriverPtr driver = nullptr;
    IDevRec idev{};
    InputInfoPtr info = nullptr;
    DeviceIntPtr dev = nullptr;
    long allocations_before = 0;
};

// Packets on the wire.
std::vector<uint8_t> controller(int kind, int x, int y, int fifth = 0); // kind 0x81, 0x82 or 0x84
std::vector<uint8_t> binary(bool touched, int x, int y);
std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>> &parts);
std::vector<uint8_t> repeat(const std::vector<uint8_t> &part, int times);

} // namespace zelvotest

#endif
