// A program started by a test, with its standard streams on pipes; never outlives the test.
#ifndef ZELVO_TESTS_SUPPORT_CHILD_PROCESS_H
#define ZELVO_TESTS_SUPPORT_CHILD_PROCESS_H

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

using std::chrono::milliseconds;

// The bound on every wait for a child: only a hung child ever reaches it.
constexpr milliseconds kPatience{15000};

// Variables set in a child's environment on top of the test's own.
using Environment = std::map<std::string, std::string>;

class PrivateTmp;

// The child runs in a process group of its own, which is killed once the child has ended, so nothing it started
// outlives it; and it dies with the test's process if that crashes.
class ChildProcess {
public:
    enum Stream { Out, Err };

    // Starts argv[0] (a path, or a name looked up in PATH) with the arguments and the extra variables. Of the test's
    // open files only the three pipes reach the child, and `keep_fd` when not -1. With `tmp`, the child has that
    // /tmp of its own; when it cannot have it, it runs nothing, and this throws std::runtime_error saying why.
    explicit ChildProcess(const std::vector<std::string> &argv, const Environment &environment = {},
                          int keep_fd = -1, const PrivateTmp *tmp = nullptr);
    // Ends the child if it still runs: SIGTERM, then SIGKILL when it does not end soon.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }

    void write_input(const std::string &text);
    void close_input();

    // Waits for the next whole line of a stream; nothing when the stream ends or time runs out.
    std::optional<std::string> next_line(Stream stream, milliseconds timeout = kPatience);
    // Reads lines of the stream until one satisfies `match`; answers it, or nothing on time-out/end.
    std::optional<std::string> wait_for_line(Stream stream, const std::function<bool(const std::string &)> &match,
                                             milliseconds timeout = kPatience);
    // Everything the stream has produced so far (reads what is waiting first).
    std::string text(Stream stream);

    // Sends the signal and waits for the end: the exit status, or 128 + signal number when killed.
    int stop(int signal_number, milliseconds timeout = kPatience);
    // Waits for the child to end by itself; nothing on time-out.
    std::optional<int> wait_exit(milliseconds timeout = kPatience);
    bool running();

    // CPU time the child has used so far (user + system), in clock ticks.
    long cpu_ticks() const;

private:
    // Reads the child's report on its /tmp; when there is one, ends what was started and throws.
    void fail_without_private_tmp(const std::string &program, int failure[2]);
    bool pump(milliseconds timeout); // reads what arrives within timeout; false when nothing can come
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    int input_ = -1;
    int fds_[2] = {-1, -1};
    std::string buffers_[2];
    size_t consumed_[2] = {0, 0};
    std::optional<int> status_;
};

// Waits until the pipe read at `read_fd` holds more than its first page (4096 bytes), so that its writer's next
// lines wait for a reader; false when that does not happen within `timeout`.
bool wait_for_backed_up_pipe(int read_fd, milliseconds timeout = kPatience);

// A private Xvfb display of one screen (1024x768 unless told otherwise) on a display number Xvfb chose as free.
class VirtualDisplay {
public:
    // Throws std::runtime_error when Xvfb does not start.
    explicit VirtualDisplay(int width = 1024, int height = 768);
    // A screen of each (width, height), numbered in the order given.
    explicit VirtualDisplay(const std::vector<std::pair<int, int>> &screens);
    const std::string &name() const { return name_; } // ":N"

private:
    std::optional<ChildProcess> server_;
    std::string name_;
};

} // namespace testing_support

#endif
