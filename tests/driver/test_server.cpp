// The driver tests' stand-in server backend.
#include "test_server.h"

#include <algorithm>

namespace zelvotest {

// These build the expected lines, which are matched against log_lines on kind, level and text
// together.
LogLine msg(MessageType type, const std::string &text) { return {xserver::LogKind::Message, type, text}; }
LogLine verb(int level, const std::string &text) { return {xserver::LogKind::Verbose, level, text}; }
LogLine error(const std::string &text) { return {xserver::LogKind::Error, 0, text}; }

void PrintTo(const LogLine &line, std::ostream *os) {
    // The index is LogKind's numeric value, so this table must follow LogKind's order.
    static const char *const kinds[] = {"msg", "verb", "error"};
    *os << kinds[static_cast<int>(line.kind)] << "(" << line.level << ", \"";
    // Newlines print as \n so a failing expectation stays on one line.
    for (char c : line.text)
        *os << (c == '\n' ? std::string("\\n") : std::string(1, c));
    *os << "\")";
}

// The builders give the defaults a driver post is expected to carry: absolute, first valuator 0,
// and the valuators x and y.
Event motion(int x, int y) { return Event{Event::Motion, 0, false, 0, true, 0, {x, y}}; }
Event press(int button, int x, int y) { return Event{Event::Button, button, true, 0, true, 0, {x, y}}; }
Event release(int button, int x, int y) { return Event{Event::Button, button, false, 0, true, 0, {x, y}}; }
Event set_screen(int screen, int x, int y) { return Event{Event::SetScreen, 0, false, screen, true, 0, {x, y}}; }

void PrintTo(const Event &event, std::ostream *os) {
    std::vector<int> shown;
    switch (event.kind) {
    case Event::SetScreen:
        *os << "set_screen(";
        shown.push_back(event.screen);
        break;
    case Event::Motion:
        *os << "motion(";
        break;
    case Event::Button:
        *os << (event.down ? "press(" : "release(");
        shown.push_back(event.button);
        break;
    }
    // The screen or button number prints before the valuators. Absolute and first show only when
    // they differ from true and 0.
    shown.insert(shown.end(), event.valuators.begin(), event.valuators.end());
    for (size_t i = 0; i < shown.size(); ++i)
        *os << (i == 0 ? "" : ", ") << shown[i];
    if (!event.absolute || event.first != 0)
        *os << "; absolute " << event.absolute << ", first valuator " << event.first;
    *os << ")";
}

TestServer::TestServer() {
    xserver::set_backend(this);
    xserver::reset_state();
}

TestServer::~TestServer() { xserver::set_backend(nullptr); }

std::vector<Event> TestServer::pointer_events() const {
    std::vector<Event> pointer;
    std::copy_if(events.begin(), events.end(), std::back_inserter(pointer),
                 [](const Event &e) { return e.kind != Event::SetScreen; });
    return pointer;
}

// Bytes are appended, so bytes fed over several calls queue up in order.
void TestServer::feed(const std::vector<uint8_t> &bytes) { input_.insert(input_.end(), bytes.begin(), bytes.end()); }

void TestServer::fail_allocations(xserver::Allocation kind, int after) {
    // `after` counts the successes left. 0 fails the next allocation of this kind, and a negative
    // value, like the initial -1, never fails.
    allocations_left_[static_cast<int>(kind)] = after;
}

// Open descriptors, queued input and scripted failures are left as they are, so an open device
// keeps reading.
void TestServer::clear_records() {
    log_lines.clear();
    events.clear();
    write_attempts.clear();
    written.clear();
    opens.clear();
    closes.clear();
    flushes.clear();
    watch_adds.clear();
    watch_removes.clear();
    classes.clear();
    motion_histories = 0;
    serial_buffer_sizes.clear();
}

void TestServer::log(xserver::LogKind kind, int level, const std::string &text) {
    log_lines.push_back({kind, level, text});
}

int TestServer::open_serial(const xserver::OptionList &options) {
    opens.push_back(options);
    if (open_fails)
        return -1;
    int fd = next_fd_++;
    open_fds.insert(fd);
    return fd;
}

void TestServer::close_serial(int fd) {
    closes.push_back(fd);
    open_fds.erase(fd);
}

// The port's pending input is dropped.
void TestServer::flush_input(int fd) {
    flushes.push_back(fd);
    // Every queued byte is dropped, whatever the descriptor.
    input_.clear();
}

ssize_t TestServer::read(int fd, unsigned char *buf, size_t n) {
    // Reads on a descriptor that was never opened, or was closed, fail with -1.
    if (open_fds.count(fd) == 0)
        return -1;
    // At most n bytes are handed out and removed, and the rest waits for later reads. Empty input
    // returns 0.
    size_t count = std::min(n, input_.size());
    std::copy_n(input_.begin(), count, buf);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(count));
    return static_cast<ssize_t>(count);
}

ssize_t TestServer::write(int fd, const unsigned char *buf, size_t n) {
    // The attempt is recorded before the descriptor check, so a refused write shows up in
    // write_attempts but not in written.
    write_attempts.emplace_back(buf, buf + n);
    if (open_fds.count(fd) == 0)
        return -1;
    size_t count = n;
    if (short_writes > 0) {
        --short_writes;
        // The count returned is one short of n, so the driver sees a partial write.
        count = n - 1;
    }
    written.insert(written.end(), buf, buf + count);
    return static_cast<ssize_t>(count);
}

bool TestServer::allow_allocation(xserver::Allocation kind, size_t size) {
    // The size is recorded even when the allocation is then refused.
    if (kind == xserver::Allocation::SerialBuffer)
        serial_buffer_sizes.push_back(size);
    int &left = allocations_left_[static_cast<int>(kind)];
    // A negative count never fails. Otherwise the count runs down to 0, and from then on every
    // allocation of this kind fails.
    if (left < 0)
        return true;
    if (left == 0)
        return false;
    --left;
    return true;
}

bool TestServer::init_class(xserver::DeviceClass cls, DeviceIntPtr, int) {
    // A failing class is refused and never added to classes.
    if (failing_classes.count(cls) != 0)
        return false;
    classes.push_back(cls);
    return true;
}

void TestServer::motion_history_allocate(InputInfoPtr) { ++motion_histories; }

// The name is qualified because the member set_screen hides the free builder of the same name.
void TestServer::set_screen(InputInfoPtr, int screen, int x, int y) { events.push_back(zelvotest::set_screen(screen, x, y)); }

void TestServer::post_motion(DeviceIntPtr, bool absolute, int first, int num, const int *valuators) {
    // The num valuators starting at `valuators` are copied into the recorded event.
    events.push_back(Event{Event::Motion, 0, false, 0, absolute, first, std::vector<int>(valuators, valuators + num)});
}

void TestServer::post_button(DeviceIntPtr, bool absolute, int button, bool down, int first, int num,
                             const int *valuators) {
    events.push_back(
        Event{Event::Button, button, down, 0, absolute, first, std::vector<int>(valuators, valuators + num)});
}

} // namespace zelvotest
