// Latency summaries and the benchmarks' pseudo-terminal.
#include "latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zelvobench {

std::string summary(const std::string &label, std::vector<double> us) {
    if (us.empty())
        return label + ": no samples";
    std::sort(us.begin(), us.end());
    const size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(us.size()))) - 1;
    char line[256];
    std::snprintf(line, sizeof line, "%s: %zu samples, median %.0f us, p99 %.0f us, max %.0f us", label.c_str(),
                  us.size(), us[us.size() / 2], us[p99], us.back());
    return line;
}

Pty::Pty() {
    controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) {
        std::perror("posix_openpt");
        std::exit(1);
    }
    path = ptsname(controller);
    terminal = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (terminal < 0 || tcgetattr(terminal, &line) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    cfmakeraw(&line);
    tcsetattr(terminal, TCSANOW, &line);
}

Pty::~Pty() {
    close(terminal);
    close(controller);
}

int Pty::queued() const {
    int n = 0;
    ioctl(terminal, FIONREAD, &n);
    return n;
}

} // namespace zelvobench
