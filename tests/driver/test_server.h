// A stand-in server for driver tests: records what the driver does, scripts its reads, fails on demand.
#ifndef ZELVO_TESTS_DRIVER_TEST_SERVER_H
#define ZELVO_TESTS_DRIVER_TEST_SERVER_H

#include "server.h"

#include <cstdint>
#include <deque>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zelvotest {

struct LogLine {
    xserver::LogKind kind;
    int level; // message type, verbosity level, or 0 for ErrorF
    std::string text;
    bool operator==(const LogLine &other) const {
        return kind == other.kind && level == other.level && text == other.text;
    }
};
LogLine msg(MessageType type, const std::string &text);
LogLine verb(int level, const std::string &text);
LogLine error(const std::string &text);
void PrintTo(const LogLine &line, std::ostream *os);

// One posted event, or an xf86XInputSetScreen call.
struct Event {
    enum Kind { SetScreen, Motion, Button } kind;
    int button = 0;      // Button only
    bool down = false;   // Button only
    int screen = 0;      // SetScreen only
    bool absolute = true;
    int first = 0;
    std::vector<int> valuators; // x, y (SetScreen: its x, y)
    bool operator==(const Event &other) const {
        return kind == other.kind && button == other.button && down == other.down && screen == other.screen &&
               absolute == other.absolute && first == other.first && valuators == other.valuators;
    }
};
Event motion(int x, int y);
Event press(int button, int x, int y);
Event release(int button, int x, int y);
Event set_screen(int screen, int x, int y);
void PrintTo(const Event &event, std::ostream *os);

class TestServer : public xserver::Backend {
public:
    // Installs this backend and clears the server's registrations; the destructor restores the default.
    TestServer();
    ~TestServer() override;

    // ---- What the driver did ----
    std::vector<LogLine> log_lines;
    std::vector<Event> events;               // in the order posted, SetScreen calls included
    std::vector<Event> pointer_events() const; // events without the SetScreen calls
    std::vector<std::vector<uint8_t>> write_attempts; // every XisbWrite, whole
    std::vector<uint8_t> written;            // the bytes that went out
    std::vector<xserver::OptionList> opens;  // options of every xf86OpenSerial call
    std::vector<int> closes, flushes, watch_adds, watch_removes;
    std::vector<xserver::DeviceClass> classes;   // classes set up successfully
    int motion_histories = 0;
    std::vector<size_t> serial_buffer_sizes; // every XisbNew asked for
    std::set<int> open_fds;                   // descriptors opened and not closed

    // ---- What the driver is given ----
    // Bytes the next reads hand out (one ReadInput call drains what is there when it starts).
    void feed(const std::vector<uint8_t> &bytes);
    size_t pending() const { return input_.size(); }
    bool open_fails = false;
    int short_writes = 0; // this many coming writes go out one byte short
    std::set<xserver::DeviceClass> failing_classes;
    // Allocations of the kind fail once `after` more of them have succeeded.
    void fail_allocations(xserver::Allocation kind, int after = 0);

    void clear_records();

    // ---- Backend ----
    void log(xserver::LogKind kind, int level, const std::string &text) override;
    int verbosity() const override { return 10; }
    int open_serial(const xserver::OptionList &options) override;
    void close_serial(int fd) override;
    void flush_input(int fd) override;
    ssize_t read(int fd, unsigned char *buf, size_t n) override;
    ssize_t write(int fd, const unsigned char *buf, size_t n) override;
    bool allow_allocation(xserver::Allocation kind, size_t size) override;
    bool init_class(xserver::DeviceClass cls, DeviceIntPtr dev, int count) override;
    void motion_history_allocate(InputInfoPtr info) override;
    void set_screen(InputInfoPtr info, int screen, int x, int y) override;
    void post_motion(DeviceIntPtr dev, bool absolute, int first, int num, const int *valuators) override;
    void post_button(DeviceIntPtr dev, bool absolute, int button, bool down, int first, int num,
                     const int *valuators) override;
    void watch_added(int fd) override { watch_adds.push_back(fd); }
    void watch_removed(int fd) override { watch_removes.push_back(fd); }

private:
    std::deque<uint8_t> input_;
    int next_fd_ = 100;
    int allocations_left_[3] = {-1, -1, -1}; // per Allocation kind; -1 never fails
};

} // namespace zelvotest

#endif
