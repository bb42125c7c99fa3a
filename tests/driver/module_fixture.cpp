// The module-loading test fixture and packet helpers.
#include "module_fixture.h"

#include "controller_packets.h"

#include <dlfcn.h>

namespace zelvotest {

// The module is opened once per process in a function-local static whose lambda runs on the first
// call. A dlopen failure is reported through ADD_FAILURE and leaves all three pointers null, so
// every later SetUp stops at its null checks.
const LoadedModule &loaded_module() {
    static const LoadedModule module = [] {
        LoadedModule m;
        // RTLD_NOW makes the loader resolve every undefined symbol at once, so any server
        // operation the test binary lacks makes the load fail here.
        m.handle = dlopen(ZELVOTOUCH_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m.handle == nullptr)
            ADD_FAILURE() << "dlopen: " << dlerror();
        else {
            // dlsym gives null for an absent name, and SetUp turns that into a failed assertion.
            m.module_data = static_cast<XF86ModuleData *>(dlsym(m.handle, "zelvotouchModuleData"));
            m.driver = static_cast<InputDriverRec *>(dlsym(m.handle, "ZELVOTOUCH"));
        }
        return m;
    }();
    return module;
}

void ModuleTest::SetUp() {
    ASSERT_NE(loaded_module().module_data, nullptr);
    ASSERT_NE(loaded_module().driver, nullptr);
    xserver::set_screens({{1024, 768}});
    // The count is taken before set-up runs, so blocks that set-up allocates and never frees show
    // up in TearDown's comparison.
    allocations_before = xserver::live_allocations();
    setup_module();
}

void ModuleTest::TearDown() {
    // Tests that stop after pre-initialisation never create a device, so they have nothing to
    // close.
    if (info != nullptr && dev != nullptr)
        info->device_control(dev, DEVICE_CLOSE);
    xserver::delete_input(info);
    // Frees the option list built by the last preinit call.
    xserver::option_list_free(idev.commonOptions);
    EXPECT_EQ(xserver::live_allocations(), allocations_before) << "blocks from Xcalloc left behind";
    EXPECT_EQ(xserver::live_serial_buffers(), 0);
    EXPECT_TRUE(server.open_fds.empty()) << "a port left open";
}

void ModuleTest::setup_module() {
    int errmaj = -1, errmin = -1;
    pointer result = loaded_module().module_data->setup(loaded_module().handle, nullptr, &errmaj, &errmin);
    // The test expects the non-null pointer value 1 from set-up.
    ASSERT_EQ(result, reinterpret_cast<pointer>(1));
    EXPECT_EQ(errmaj, -1); // set-up has no failure to report
    EXPECT_EQ(errmin, -1);
    driver = xserver::find_input_driver("zelvotouch");
    ASSERT_EQ(driver, loaded_module().driver);
}

InputInfoPtr ModuleTest::preinit(const Options &options) {
    // "Device" always comes first, so the option report lists it before the given options.
    Options section{{"Device", "/dev/ttyZ0"}};
    section.insert(section.end(), options.begin(), options.end());
    // Frees any list from an earlier call, so calling preinit more than once leaks nothing.
    xserver::option_list_free(idev.commonOptions);
    idev = IDevRec{"touch", "zelvotouch", xserver::option_list_create(section), nullptr};
    info = driver->PreInit(driver, &idev, 0);
    return info;
}

void ModuleTest::start(const Options &options) {
    ASSERT_NE(preinit(options), nullptr);
    ASSERT_TRUE(info->flags & XI86_CONFIGURED);
    dev = xserver::create_device(info);
    ASSERT_EQ(control(DEVICE_INIT), Success);
    ASSERT_EQ(control(DEVICE_ON), Success);
    // Clears what pre-initialisation and switching on recorded, so a test sees only what follows.
    server.clear_records();
}

void ModuleTest::read(const std::vector<uint8_t> &bytes) {
    server.feed(bytes);
    info->read_input(info);
}

std::vector<uint8_t> controller(int kind, int x, int y, int fifth) {
    // The casts wrap values that do not fit into 16 or 8 bits.
    auto packet = zelvosim::controller_packet(static_cast<zelvosim::Kind>(kind), static_cast<uint16_t>(x),
                                              static_cast<uint16_t>(y), static_cast<uint8_t>(fifth));
    return {packet.begin(), packet.end()};
}

std::vector<uint8_t> binary(bool touched, int x, int y) {
    auto packet = zelvosim::binary_packet(touched, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    return {packet.begin(), packet.end()};
}

std::vector<uint8_t> join(const std::vector<std::vector<uint8_t>> &parts) {
    std::vector<uint8_t> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<uint8_t> repeat(const std::vector<uint8_t> &part, int times) {
    std::vector<uint8_t> all;
    for (int i = 0; i < times; ++i)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace zelvotest
