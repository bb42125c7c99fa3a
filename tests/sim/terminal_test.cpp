// The simulator's terminal with a real reader: when it counts nothing unread, the reader has every byte.
#include "terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using zelvosim::Terminal;

// The end of a script hangs the line up once the terminal counts nothing unread, so the count must not miss bytes
// that a busy reader has yet to get: the kernel moves them into the terminal's input queue a few KiB at a time, and
// a count taken just as the reader empties that queue still has to see the rest. Each run counts without pause
// while the reader takes a long run of bytes, which catches that moment often.
TEST(Terminal, NothingUnreadMeansTheReaderHasEveryByte)
{
    const size_t total = 30020; // more than a terminal holds
    const std::vector<uint8_t> bytes(total, 0x55);
    for (int run = 1; run <= 200; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Terminal terminal;
        terminal.open(/*listening=*/false);
        const int reader = open(terminal.path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        size_t taken = 0;
        std::thread reading([&] {
            uint8_t buf[4096];
            ssize_t n;
            while ((n = read(reader, buf, sizeof buf)) > 0) // until the hang-up
                taken += size_t(n);
        });
        // Ten bytes at a time, as the simulator sends a report.
        for (size_t sent = 0; sent < total;) {
            const size_t count = std::min<size_t>(10, total - sent);
            const size_t took = terminal.offer(bytes.data() + sent, count).took;
            sent += took;
            if (took < count) {
                pollfd room = terminal.waits(/*room=*/true);
                poll(&room, 1, 100);
            }
        }
        // Only a reader that stopped reading would keep the count from ever reaching nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (terminal.queued() != 0 && std::chrono::steady_clock::now() < deadline) {
        }
        terminal.hang_up();
        reading.join();
        close(reader);
        EXPECT_EQ(taken, total);
    }
}
