// The benchmark device: the built module on a server that hands out a prepared stream and discards events.
#include "driver_harness.h"

#include "controller_packets.h"
#include "module_loader.h"

namespace zelvobench {

const char *const kModulePath = ZELVO_MODULE;

// Measures the packet size by building one packet at (0, 0): data format 0 uses a controller Move
// packet, any other format a binary packet.
size_t packet_size(int data_format) {
    return data_format == 0 ? zelvosim::controller_packet(zelvosim::Kind::Move, 0, 0).size()
                            : zelvosim::binary_packet(true, 0, 0).size();
}

std::vector<uint8_t> touch_stream(int data_format, int packets) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < packets; ++i) {
        // Two points 100 raw units apart in turn: with MoveStep 0 every packet moves the pointer.
        const uint16_t x = static_cast<uint16_t>(900 + 100 * (i % 2)), y = static_cast<uint16_t>(500 + 100 * (i % 2));
        if (data_format == 0) {
            // The first packet is Down, the last Up and the rest Move; with a single packet, the i
            // == 0 test wins and it is Down.
            const zelvosim::Kind kind = i == 0 ? zelvosim::Kind::Down
                                        : i == packets - 1 ? zelvosim::Kind::Up
                                                           : zelvosim::Kind::Move;
            const auto packet = zelvosim::controller_packet(kind, x, y);
            stream.insert(stream.end(), packet.begin(), packet.end());
        } else {
            // Every packet but the last reports the touch as still on.
            const auto packet = zelvosim::binary_packet(i != packets - 1, x, y);
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
    }
    return stream;
}

// Copies at most n of the bytes the last arrive() allowed, wrapping at the stream's end. Example:
// 10 bytes, position 8, 5 waiting, n 64 gives bytes 8, 9, 0, 1, 2, leaves position 3 and returns
// 5. Later reads return 0 until the next arrive().
ssize_t DiscardServer::read(int, unsigned char *buf, size_t n) {
    size_t count = 0;
    while (count < n && waiting_ > 0) {
        buf[count++] = stream_[position_];
        position_ = position_ + 1 == stream_.size() ? 0 : position_ + 1;
        --waiting_;
    }
    return static_cast<ssize_t>(count);
}

bool Device::start(DiscardServer &server, int data_format, std::string &error) {
    // The backend is installed before the module loads, so every server call the module makes
    // reaches this server.
    xserver::set_backend(&server);
    xserver::set_screens({{1024, 768}});
    // The module is loaded only while no zelvotouch driver is registered, so a later start in the
    // same process reuses it.
    if (xserver::find_input_driver("zelvotouch") == nullptr && !xhost::load_module(kModulePath, error))
        return false;
    InputDriverPtr driver = xserver::find_input_driver("zelvotouch");
    idev_ = IDevRec{"touch", "zelvotouch",
                    xserver::option_list_create({{"Device", "/dev/bench"},
                                                 {"ZELVODATA", std::to_string(data_format)}}),
                    nullptr};
    info_ = driver->PreInit(driver, &idev_, 0);
    if (info_ == nullptr || !(info_->flags & XI86_CONFIGURED)) {
        error = "pre-initialisation failed";
        return false;
    }
    dev_ = xserver::create_device(info_);
    // The device is switched on only after DEVICE_INIT succeeded; the || stops at the first
    // failure.
    if (info_->device_control(dev_, DEVICE_INIT) != Success || info_->device_control(dev_, DEVICE_ON) != Success) {
        error = "the device did not switch on";
        return false;
    }
    return true;
}

// DEVICE_CLOSE is sent only when start got as far as creating the device. The input and option
// list are released even after a failed start.
Device::~Device() {
    if (info_ != nullptr && dev_ != nullptr)
        info_->device_control(dev_, DEVICE_CLOSE);
    xserver::delete_input(info_);
    xserver::option_list_free(idev_.commonOptions);
    // The backend is cleared last, after every call into the module.
    xserver::set_backend(nullptr);
}

} // namespace zelvobench
