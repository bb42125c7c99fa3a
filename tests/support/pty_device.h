// A pseudo-terminal in raw mode standing in for the touch controller's serial port.
#ifndef ZELVO_TESTS_SUPPORT_PTY_DEVICE_H
#define ZELVO_TESTS_SUPPORT_PTY_DEVICE_H

#include "test_files.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// The first `count` bytes that arrive on a terminal descriptor, waiting for them up to the tests' patience; fewer
// when they do not come.
std::vector<uint8_t> read_bytes(int fd, size_t count);

// Opens the terminal side `path` (/dev/pts/N) of a pseudo-terminal that the process `holder` made, with `flags`
// and O_NOCTTY | O_CLOEXEC. Once `holder` has closed the terminal, the kernel hands the number N to the next
// terminal anyone on the machine opens, and a plain open of the path would reach that one. This open never does:
// it takes hold of the path's entry without opening it, makes sure `holder` still has the controller side of
// number N open (the entry is then its terminal's, as `holder` opens its terminals once, before it names them),
// and opens the terminal through that entry, which fails once the controller side has closed. Answers the
// descriptor; throws std::runtime_error saying why when `holder` no longer has the terminal or the open fails.
int open_terminal_held_by(pid_t holder, const std::string &path, int flags);

class PtyDevice {
public:
    // Opens the pair and keeps the terminal side open too, so its raw settings and queued bytes survive while the
    // program under test opens and closes the device. Throws std::runtime_error when it cannot.
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice &) = delete;
    PtyDevice &operator=(const PtyDevice &) = delete;

    // The path a program under test opens: a link in the device's own folder, which goes at the unplug.
    const std::string &path() const { return link_->path(); }
    const std::string &folder() const { return dir_.path(); }
    // The terminal itself (/dev/pts/N), to find descriptors open on it; never for a program to open.
    const std::string &terminal() const { return terminal_; }
    // Writes bytes as the controller would send them; throws std::runtime_error when the write fails.
    void send(const uint8_t *bytes, size_t count);
    template <typename Bytes> void send(const Bytes &bytes) { send(bytes.data(), bytes.size()); }
    // Bytes written and not yet read by anyone on the terminal side.
    int queued() const;
    // The controller goes away: the path first, so that an open through it fails as for a vanished device and never
    // finds the next terminal that takes this one's number; then both sides close.
    void unplug();

private:
    TempDir dir_;
    std::optional<TerminalLink> link_;
    int controller_fd_ = -1;
    int terminal_fd_ = -1;
    std::string terminal_;
};

} // namespace testing_support

#endif
