// A program started by a test, with its standard streams on pipes; never outlives the test.
#include "child_process.h"

#include "test_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

using Clock = std::chrono::steady_clock;

namespace {

milliseconds left_until(Clock::time_point deadline)
{
    // The time left before the deadline, never negative, so it can be handed to poll as a timeout:
    // a negative timeout there would mean waiting without end.
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Environment &environment, int keep_fd,
                           const PrivateTmp *tmp)
{
    // Everything the child needs is prepared before the fork, so that between fork and exec it allocates nothing.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables;
    // The child's environment is the test's own minus every name the caller sets, followed by the
    // caller's values; for example a DISPLAY given by the caller replaces the inherited one rather
    // than appearing twice.
    for (char **v = environ; *v != nullptr; ++v) {
        const std::string entry = *v;
        if (environment.count(entry.substr(0, entry.find('='))) == 0)
            variables.push_back(entry);
    }
    for (const auto &[name, value] : environment)
        variables.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    // Caps the loop that closes descriptors in the child, so a huge descriptor limit cannot make
    // it run for millions of calls.
    const long open_max = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    // Recorded before the fork so that the child can tell whether its parent already exited.
    const pid_t parent = getpid();

    int in[2], out[2], err[2];
    int tmp_failure[2] = {-1, -1}; // where the child says why it could not have its /tmp
    // Every pipe is close-on-exec; the ends that dup2 copies onto the child's standard streams
    // lose that flag, so only they reach the new program.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (tmp != nullptr && pipe2(tmp_failure, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A group of its own lets reap kill everything the child started with one kill(-pid).
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) // the test ended before the line above took effect
            _exit(127);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The child starts as from an interactive shell, whatever the test was started with: an ignored or
        // blocked stop signal (a suite run under nohup, or as a script's background job) would change what
        // the programs under test do with it.
        for (int stop_signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
            signal(stop_signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // On failure the child writes errno and then the failing step's text into the pipe and
        // exits; the parent turns both into its exception.
        if (tmp != nullptr)
            if (const char *failed = tmp->enter()) {
                const int error = errno;
                write(tmp_failure[1], &error, sizeof error);
                write(tmp_failure[1], failed, std::strlen(failed));
                _exit(127);
            }
        // Descriptors the test holds (a pseudo-terminal's sides, say) must not stay open in the child.
        for (int fd = STDERR_FILENO + 1; fd < open_max; ++fd)
            if (fd != keep_fd)
                close(fd);
        // Clears close-on-exec so the one descriptor the caller asked to keep, such as Xvfb's
        // display pipe, survives the exec.
        if (keep_fd >= 0)
            fcntl(keep_fd, F_SETFD, 0);
        execvpe(args[0], args.data(), envp.data());
        // Only reached when exec fails; the message goes to the error pipe, where text(Err) can
        // show it.
        dprintf(STDERR_FILENO, "cannot start %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid_, pid_); // also here, so that the group exists whichever of the two runs first
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    fds_[Out] = out[0];
    fds_[Err] = err[0];
    // Output and error ends are non-blocking so that pump's reads never wait; the input end stays
    // blocking for write_input.
    for (int fd : fds_)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    if (tmp != nullptr)
        fail_without_private_tmp(argv[0], tmp_failure);
}

void ChildProcess::fail_without_private_tmp(const std::string &program, int failure[2])
{
    // The pipe ends without a word once the child has its /tmp and closes its descriptors.
    close(failure[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(failure[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            report.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    close(failure[0]);
    // Empty means the child got its /tmp; a report needs the errno followed by at least one byte
    // of text.
    if (report.size() <= sizeof(int))
        return;
    int error = 0;
    std::memcpy(&error, report.data(), sizeof error);
    // The child has already exited with 127, so a blocking reap returns at once; the descriptors
    // are closed here because a constructor that throws gets no destructor.
    reap(true);
    close_input();
    for (int fd : fds_)
        close(fd);
    throw std::runtime_error("cannot give " + program + " a /tmp of its own: " + report.substr(sizeof error) + ": " +
                             std::strerror(error));
}

ChildProcess::~ChildProcess()
{
    // A child already reaped is left alone; otherwise it gets SIGTERM, three seconds while its
    // output keeps draining, then SIGKILL.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        if (!wait_exit(milliseconds(3000))) {
            kill(pid_, SIGKILL);
            reap(true);
        }
    }
    close_input();
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

void ChildProcess::write_input(const std::string &text)
{
    size_t done = 0;
    // Keeps writing after partial writes and retries after a signal interrupts; any other error,
    // or input already closed, ends the loop with the rest unwritten.
    while (input_ >= 0 && done < text.size()) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::close_input()
{
    if (input_ >= 0)
        close(input_);
    input_ = -1;
}

// Returns false only when both output streams are closed, and true after a timeout with nothing
// read; each ready stream gives at most 4096 bytes per call, and end of file or a real error
// closes that stream.
bool ChildProcess::pump(milliseconds timeout)
{
    pollfd p[2];
    nfds_t count = 0;
    int which[2];
    for (int s : {Out, Err})
        if (fds_[s] >= 0) {
            p[count] = {fds_[s], POLLIN, 0};
            which[count++] = s;
        }
    if (count == 0)
        return false;
    if (poll(p, count, static_cast<int>(timeout.count())) <= 0)
        return true;
    for (nfds_t i = 0; i < count; ++i) {
        if (p[i].revents == 0)
            continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
            buffers_[which[i]].append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
            close(fds_[which[i]]);
            fds_[which[i]] = -1;
        }
    }
    return true;
}

std::optional<std::string> ChildProcess::next_line(Stream stream, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::string &b = buffers_[stream];
        // consumed_ marks how far lines have been taken; the buffer is never trimmed, so text()
        // still returns lines that were already taken.
        const size_t eol = b.find('\n', consumed_[stream]);
        if (eol != std::string::npos) {
            std::string line = b.substr(consumed_[stream], eol - consumed_[stream]);
            consumed_[stream] = eol + 1;
            return line;
        }
        // A last line without a newline is never returned, even once the stream has closed.
        if (fds_[stream] < 0 || Clock::now() >= deadline)
            return std::nullopt;
        // Waits in slices of at most 100 ms, so the deadline is checked again after every slice.
        pump(std::min(left_until(deadline), milliseconds(100)));
    }
}

std::optional<std::string> ChildProcess::wait_for_line(Stream stream,
                                                       const std::function<bool(const std::string &)> &match,
                                                       milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // Lines that do not match are taken and dropped; one deadline covers the whole search.
    while (auto line = next_line(stream, left_until(deadline)))
        if (match(*line))
            return line;
    return std::nullopt;
}

std::string ChildProcess::text(Stream stream)
{
    // Collects only what is already available without waiting, stopping once a pump adds nothing
    // or both streams are closed.
    while (fds_[Out] >= 0 || fds_[Err] >= 0) {
        const size_t before = buffers_[Out].size() + buffers_[Err].size();
        pump(milliseconds(0));
        if (buffers_[Out].size() + buffers_[Err].size() == before)
            break;
    }
    return buffers_[stream];
}

std::optional<int> ChildProcess::reap(bool block)
{
    if (status_)
        return status_;
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (r == pid_) {
        // A normal exit gives its exit code, a signal 128 plus its number; for example SIGKILL, 9,
        // gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        kill(-pid_, SIGKILL); // whatever the child left running in its group
    }
    return status_;
}

std::optional<int> ChildProcess::wait_exit(milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto s = reap(false))
            return s;
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Keep the pipes drained meanwhile, so that a chatty child never blocks on them.
        if (!pump(std::min(left_until(deadline), milliseconds(20))))
            usleep(5000);
    }
}

int ChildProcess::stop(int signal_number, milliseconds timeout)
{
    // The signal is sent only while the child still runs; after the timeout SIGKILL and a blocking
    // reap make sure a status comes back.
    if (!reap(false))
        kill(pid_, signal_number);
    if (auto s = wait_exit(timeout))
        return *s;
    kill(pid_, SIGKILL);
    return *reap(true);
}

bool ChildProcess::running()
{
    return !reap(false);
}

long ChildProcess::cpu_ticks() const
{
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')': state is field 3, utime 14, stime 15.
    const size_t close = content.rfind(')');
    // An unreadable stat file leaves the content empty, which ends here as -1.
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(content.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

bool wait_for_backed_up_pipe(int read_fd, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int queued = 0;
        // More than 4096 unread bytes counts as backed up; the check repeats every 10 ms until the
        // deadline.
        if (ioctl(read_fd, FIONREAD, &queued) == 0 && queued > 4096)
            return true;
        if (Clock::now() >= deadline)
            return false;
        usleep(10000);
    }
}

VirtualDisplay::VirtualDisplay(int width, int height) : VirtualDisplay({{width, height}}) {}

VirtualDisplay::VirtualDisplay(const std::vector<std::pair<int, int>> &screens)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // -displayfd names the write end, which the constructor below keeps open across the exec
    // through keep_fd.
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp", "-noreset"};
    for (size_t i = 0; i < screens.size(); ++i)
        argv.insert(argv.end(), {"-screen", std::to_string(i),
                                 std::to_string(screens[i].first) + "x" + std::to_string(screens[i].second) + "x24"});
    server_.emplace(argv, Environment{}, ready[1]);
    // The parent's copy is closed so that, if Xvfb exits without writing, the read below sees end
    // of file instead of waiting until the deadline.
    close(ready[1]);
    // Xvfb writes the display number it chose once it accepts clients.
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline && poll(&p, 1, static_cast<int>(left_until(deadline).count())) > 0) {
        char c;
        // Reads one byte at a time up to the newline, stopping early on end of file, a read error
        // or the deadline.
        if (read(ready[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(ready[0]);
    // No number means the server never got ready; its error output goes into the exception.
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + server_->text(ChildProcess::Err));
    name_ = ":" + number;
}

} // namespace testing_support
