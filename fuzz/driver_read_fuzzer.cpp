// Fuzzes the driver's read entry: arbitrary bytes in any data format, split into calls at arbitrary points.
//
// Input layout (missing bytes read as 0):
//   byte 0        data format: 0, 1, 2 or -1 by its low two bits
//   byte 1        mouse mode, as a signed byte
//   bytes 2-5     screen width and height, 15 bits each, little endian
//   bytes 6-13    MoveStep and RBDelay, signed 32 bits each (MoveStep clamped at 0, as the option reading does)
//   bytes 14-29   the four borders, signed 32 bits each, set through the device-control request
//   then steps    an op byte each:
//                   0x00-0xEF  that many more bytes reach the port, then one ReadInput call
//                   0xF0-0xF7  absolute-calibration request with the next 16 bytes as borders
//                   0xF8-0xFB  a device control of another type (changes nothing)
//                   0xFC-0xFF  the device is switched off and on again (bytes still waiting in the port are dropped)
//
// The server checks every event as it is posted, and every call is followed by a check of the parser's fields.
#include "require.h"
#include "server.h"
#include "zelvotouch.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" InputDriverRec ZELVOTOUCH;

namespace {

using zelvo::ZelvoPrivateRec;

// Reads the input's fields; past its end every byte is 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t pos() const { return pos_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint8_t low = u8();
        return static_cast<uint16_t>(low | u8() << 8);
    }
    int32_t i32() {
        uint32_t v = u16();
        v |= static_cast<uint32_t>(u16()) << 16;
        return static_cast<int32_t>(v);
    }
    void skip(size_t n) { pos_ = n > size_ - pos_ ? size_ : pos_ + n; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

constexpr int kPort = 3; // the descriptor the server pretends to open

// The port hands out its bytes one per read: the events that follow a read belong to the packet that byte
// completed, so "at most one motion per packet" is a check per read.
class FuzzServer : public xserver::Backend {
public:
    ZelvoPrivateRec *priv = nullptr;
    std::vector<uint8_t> port; // bytes [next, end) wait in the port
    size_t next = 0;

    void start_stream() {
        port.clear();
        next = 0;
        std::memset(recent_, 0, sizeof recent_);
        handed_out_ = 0;
    }

    int open_serial(const xserver::OptionList &) override { return kPort; }
    void close_serial(int) override {}
    void flush_input(int) override { next = port.size(); }
    ssize_t write(int, const unsigned char *, size_t n) override { return static_cast<ssize_t>(n); }
    void log(xserver::LogKind, int, const std::string &) override {}
    bool allow_allocation(xserver::Allocation, size_t) override { return true; }
    bool init_class(xserver::DeviceClass, DeviceIntPtr, int) override { return true; }

    ssize_t read(int fd, unsigned char *buf, size_t n) override {
        REQUIRE(fd == kPort && n > 0);
        if (next >= port.size())
            return 0;
        buf[0] = port[next++];
        std::memmove(recent_, recent_ + 1, sizeof recent_ - 1);
        recent_[sizeof recent_ - 1] = buf[0];
        ++handed_out_;
        motions_ = 0;
        set_screen_ = false;
        return 1;
    }

    void set_screen(InputInfoPtr, int screen, int x, int y) override {
        REQUIRE(screen == priv->screen_number);
        check_point(x, y);
        set_screen_ = true;
        screen_x_ = x;
        screen_y_ = y;
    }

    void post_motion(DeviceIntPtr, bool absolute, int first, int num, const int *v) override {
        check_event(absolute, first, num, v);
        REQUIRE(++motions_ == 1); // at most one motion event per packet
        REQUIRE(set_screen_ && v[0] == screen_x_ && v[1] == screen_y_);
    }

    void post_button(DeviceIntPtr, bool absolute, int button, bool, int first, int num, const int *v) override {
        check_event(absolute, first, num, v);
        REQUIRE(button == 1 || button == 3);
    }

private:
    void check_point(int x, int y) const {
        REQUIRE(x >= 0 && x <= priv->screen_width);
        REQUIRE(y >= 0 && y <= priv->screen_height);
    }

    // Every event comes from a packet completed by the byte just read: the bytes read before it are that packet.
    void check_event(bool absolute, int first, int num, const int *v) const {
        REQUIRE(absolute && first == 0 && num == 2);
        check_point(v[0], v[1]);
        if (zelvo::is_binary_format(priv)) {
            REQUIRE(handed_out_ >= 5 && (recent_[5] & 0x80) != 0);
            return;
        }
        REQUIRE(handed_out_ >= 10);
        const uint8_t *p = recent_;
        REQUIRE(p[0] == 0x55 && p[1] == 0x54 && (p[2] == 0x81 || p[2] == 0x82 || p[2] == 0x84) && p[8] == 0);
        unsigned sum = p[2] + 0x53u + p[3] + p[4] + p[5] + p[6] + p[7];
        REQUIRE((sum & 0xFF) == p[9]);
    }

    uint8_t recent_[10]; // the last bytes handed out, oldest first
    size_t handed_out_ = 0;
    int motions_ = 0;
    bool set_screen_ = false;
    int screen_x_ = 0, screen_y_ = 0;
};

FuzzServer server;
IDevRec idev{};
InputInfoPtr info = nullptr;
DeviceIntPtr dev = nullptr;

// One device, pre-initialised and switched on through the driver's own records, for the whole run.
void start_device() {
    xserver::set_backend(&server);
    xserver::set_screens({{1024, 768}});
    REQUIRE(ZELVOTOUCH.PreInit != nullptr);
    idev.identifier = "touch";
    idev.driver = "zelvotouch";
    idev.commonOptions = xserver::option_list_create({{"Device", "/dev/fuzz"}});
    info = ZELVOTOUCH.PreInit(&ZELVOTOUCH, &idev, 0);
    REQUIRE(info != nullptr && (info->flags & XI86_CONFIGURED));
    dev = xserver::create_device(info);
    REQUIRE(dev != nullptr);
    REQUIRE(info->device_control(dev, DEVICE_INIT) == Success);
    REQUIRE(info->device_control(dev, DEVICE_ON) == Success);
    server.priv = static_cast<ZelvoPrivateRec *>(info->private_);
}

// The parser's fields stay within their table and the buffer; the settings stay as set.
void check_record(const ZelvoPrivateRec &p, const ZelvoPrivateRec &settings) {
    if (zelvo::is_binary_format(&p))
        REQUIRE(p.parse_state == zelvo::PARSE_IDLE || p.parse_state == zelvo::PARSE_TEXT ||
                p.parse_state == zelvo::PARSE_BINARY);
    else
        REQUIRE(p.parse_state == zelvo::PARSE_IDLE ||
                (p.parse_state >= zelvo::PARSE_GOT_U && p.parse_state <= zelvo::PARSE_CHECKSUM));
    REQUIRE(p.packet_len >= 0 && p.packet_len <= zelvo::PACKET_DATA_SIZE);
    REQUIRE(p.parse_state != zelvo::PARSE_IDLE || p.packet_len == 0);
    REQUIRE(p.binary_count >= 0 && p.binary_count <= 4);
    REQUIRE(p.touch_down == 0 || p.touch_down == 1);
    REQUIRE(p.rb_sent == 0 || p.rb_sent == 1);
    REQUIRE(p.hold_count >= 0);
    REQUIRE(p.border_left != p.border_right && p.border_top != p.border_bottom);
    REQUIRE(p.move_step == settings.move_step && p.rb_delay == settings.rb_delay &&
            p.mouse_mode == settings.mouse_mode && p.data_format == settings.data_format &&
            p.screen_width == settings.screen_width && p.screen_height == settings.screen_height);
}

void calibrate(Input &in, ZelvoPrivateRec *priv) {
    xDeviceAbsCalibCtl control{};
    control.control = DEVICE_ABS_CALIB;
    control.min_x = in.i32();
    control.max_x = in.i32();
    control.min_y = in.i32();
    control.max_y = in.i32();
    REQUIRE(info->control_proc(info, reinterpret_cast<xDeviceCtl *>(&control)) == Success);
    // A pair is taken as it is, or becomes 0 and 2000 when its two values are equal.
    if (control.min_x != control.max_x)
        REQUIRE(priv->border_left == control.min_x && priv->border_right == control.max_x);
    else
        REQUIRE(priv->border_left == 0 && priv->border_right == 2000);
    if (control.min_y != control.max_y)
        REQUIRE(priv->border_top == control.min_y && priv->border_bottom == control.max_y);
    else
        REQUIRE(priv->border_top == 0 && priv->border_bottom == 2000);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (info == nullptr)
        start_device();
    ZelvoPrivateRec *priv = server.priv;
    Input in(data, size);

    // A fresh record as pre-initialisation leaves it (zero-filled), with the settings the input chooses.
    XISBuffer *port_buffer = priv->serial_buffer;
    std::memset(priv, 0, sizeof *priv);
    priv->serial_buffer = port_buffer;
    static const int kFormats[] = {0, 1, 2, -1};
    priv->data_format = kFormats[in.u8() & 3];
    priv->mouse_mode = static_cast<int8_t>(in.u8());
    priv->screen_width = in.u16() & 0x7FFF;
    priv->screen_height = in.u16() & 0x7FFF;
    int move_step = in.i32();
    priv->move_step = move_step < 0 ? 0 : move_step;
    priv->rb_delay = in.i32();
    calibrate(in, priv);
    const ZelvoPrivateRec settings = *priv;

    server.start_stream();
    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op < 0xF0) {
            size_t from = in.pos();
            in.skip(op);
            server.port.insert(server.port.end(), data + from, data + in.pos());
            info->read_input(info);
        } else if (op < 0xF8) {
            calibrate(in, priv);
        } else if (op < 0xFC) {
            xDeviceAbsCalibCtl before{};
            before.min_x = priv->border_left;
            before.max_y = priv->border_bottom;
            xDeviceCtl other{};
            other.control = DEVICE_RESOLUTION;
            REQUIRE(info->control_proc(info, &other) == Success);
            REQUIRE(priv->border_left == before.min_x && priv->border_bottom == before.max_y);
        } else {
            ZelvoPrivateRec before = *priv;
            REQUIRE(info->device_control(dev, DEVICE_OFF) == Success && priv->serial_buffer == nullptr);
            REQUIRE(info->device_control(dev, DEVICE_ON) == Success && priv->serial_buffer != nullptr);
            REQUIRE(before.parse_state == priv->parse_state && before.packet_len == priv->packet_len &&
                    before.last_raw_x == priv->last_raw_x && before.hold_count == priv->hold_count);
        }
        check_record(*priv, settings);
    }
    return 0;
}
