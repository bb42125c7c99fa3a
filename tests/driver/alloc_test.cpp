// The read path allocates nothing: malloc and Xcalloc are counted across many ReadInput calls of the loaded module.
#include "alloc_counter.h"
#include "module_fixture.h"

namespace zelvotest {
namespace {

// Test cases print as their names (their bytes include padding).
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    return os << c.name;
}

// A server that allocates nothing itself: it hands out a prepared stream in fixed chunks and counts events.
class StreamServer : public xserver::Backend {
public:
    explicit StreamServer(std::vector<uint8_t> stream) : stream_(std::move(stream)) {}
    void next_call(size_t chunk) { chunk_left_ = chunk; }
    ssize_t read(int, unsigned char *buf, size_t n) override {
        size_t count = 0;
        while (count < n && chunk_left_ > 0) {
            buf[count++] = stream_[position_++ % stream_.size()];
            --chunk_left_;
        }
        return static_cast<ssize_t>(count);
    }
    void log(xserver::LogKind, int, const std::string &) override { ++log_lines; }
    void set_screen(InputInfoPtr, int, int, int) override {}
    void post_motion(DeviceIntPtr, bool, int, int, const int *) override { ++motions; }
    void post_button(DeviceIntPtr, bool, int, bool, int, int, const int *) override { ++buttons; }
    long motions = 0, buttons = 0, log_lines = 0;

private:
    std::vector<uint8_t> stream_;
    size_t position_ = 0;
    size_t chunk_left_ = 0;
};

struct StreamCase {
    const char *name;
    Options options;
    std::vector<uint8_t> stream;
};

std::vector<uint8_t> touches(int data_format) {
    std::vector<std::vector<uint8_t>> parts;
    for (int i = 0; i < 40; ++i) {
        int x = 100 + 37 * i, y = 1900 - 41 * i;
        parts.push_back(data_format == 0 ? controller(i == 0 ? 0x81 : (i == 39 ? 0x84 : 0x82), x, y)
                                         : binary(i != 39, x, y));
        parts.push_back(parts.back()); // a still packet for the long press
    }
    parts.push_back(std::vector<uint8_t>(120, 0x00));                    // noise past the byte limit
    parts.push_back({0x01, 'Z', 'V', '1', 0x0D, 0x55, 0x54, 0x83, 0x00}); // a text reply and a broken packet
    return join(parts);
}

const StreamCase kStreams[] = {
    {"ControllerPackets", {{"RBDelay", "-1"}, {"MouseMode", "4"}}, touches(0)},
    {"BinaryPackets", {{"ZELVODATA", "1"}, {"RBDelay", "-1"}}, touches(1)},
};

class NoAllocation : public ModuleTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(NoAllocation, OnThePacketPath) {
    start(GetParam().options);
    StreamServer stream(GetParam().stream);
    xserver::set_backend(&stream);
    long xcalloc_before = xserver::total_allocations();
    testing_support::start_counting_allocations();
    for (int call = 0; call < 20000; ++call) {
        stream.next_call(1 + call % 37); // packets split across calls in every way
        info->read_input(info);
    }
    const long mallocs = testing_support::stop_counting_allocations();
    xserver::set_backend(&server);
    EXPECT_EQ(mallocs, 0);
    EXPECT_EQ(xserver::total_allocations(), xcalloc_before);
    EXPECT_GT(stream.motions, 1000); // the stream really was read
    EXPECT_GT(stream.buttons, 1000);
}

INSTANTIATE_TEST_SUITE_P(ReadInput, NoAllocation, ::testing::ValuesIn(kStreams),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zelvotest
