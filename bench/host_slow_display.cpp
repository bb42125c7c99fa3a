// The host on a 9600-baud line and a display 20 ms away: whether its events keep up with the packets coming in.
//
// The host reaches an Xvfb display through a TCP relay on the loopback that holds every chunk 10 ms in each
// direction. Packets are written at the pace of a 9600-baud line (96 packets a second, each one motion line) by a
// thread of their own, whatever the host does; the host keeps up when its lines come out at the same rate and the
// latency from a packet's last byte to its line stays flat instead of growing along the run.
// Argument: the number of packets (default 960, ten seconds of the line).
#include "child_process.h"
#include "controller_packets.h"
#include "latency.h"
#include "pty_device.h"
#include "test_files.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zelvobench;
using testing_support::ChildProcess;
using testing_support::PtyDevice;

namespace {

constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 9600); // start, 8 data, stop bit
constexpr auto kOneWay = std::chrono::milliseconds(10);

// Carries the bytes of one direction of a connection, each chunk delivered kOneWay after it was read.
class DelayedDirection {
public:
    DelayedDirection(int from, int to) : from_(from), to_(to)
    {
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    ~DelayedDirection()
    {
        reader_.join();
        writer_.join();
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes; // empty: the end
    };

    void read_loop()
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(from_, buffer, sizeof buffer);
            push({Clock::now() + kOneWay, n > 0 ? std::vector<char>(buffer, buffer + n) : std::vector<char>{}});
            if (n <= 0)
                return;
        }
    }

    void write_loop()
    {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            if (chunk.bytes.empty()) {
                shutdown(to_, SHUT_WR);
                return;
            }
            for (size_t done = 0; done < chunk.bytes.size();) {
                const ssize_t n = write(to_, chunk.bytes.data() + done, chunk.bytes.size() - done);
                if (n <= 0) {
                    shutdown(from_, SHUT_RD);
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
    }

    void push(Chunk chunk)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(chunk));
        ready_.notify_one();
    }

    int from_, to_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
    std::thread reader_, writer_;
};

// A TCP display "127.0.0.1:M" whose one client is relayed to the local display ":N" with the delay.
class SlowRelay {
public:
    explicit SlowRelay(const std::string &local_display)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        for (int display = 50; display < 100 && name_.empty(); ++display) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(6000 + display));
            if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                name_ = "127.0.0.1:" + std::to_string(display);
        }
        if (name_.empty() || listen(listener_, 1) != 0) {
            std::fprintf(stderr, "host_slow_display: no display port free on the loopback\n");
            std::exit(1);
        }
        server_path_ = "/tmp/.X11-unix/X" + local_display.substr(1);
        accepter_ = std::thread([this] { relay_one(); });
    }
    ~SlowRelay()
    {
        shutdown(listener_, SHUT_RDWR);
        accepter_.join();
        close(listener_);
    }
    const std::string &name() const { return name_; }

private:
    void relay_one()
    {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int yes = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server_path_.c_str(), sizeof address.sun_path - 1);
        if (connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            DelayedDirection up(client, server), down(server, client);
        }
        close(server);
        close(client);
    }

    int listener_ = -1;
    std::string name_;
    std::string server_path_;
    std::thread accepter_;
};

} // namespace

int main(int argc, char **argv)
{
    const int packets = argc > 1 ? std::atoi(argv[1]) : 960;
    testing_support::VirtualDisplay x;
    SlowRelay relay(x.name());
    PtyDevice pty;
    testing_support::TempDir dir;
    const std::string config = dir.file("zelvotouch.conf", "Section \"InputDevice\"\n"
                                                           "    Identifier \"touch\"\n"
                                                           "    Driver \"zelvotouch\"\n"
                                                           "    Option \"Device\" \"" + pty.path() + "\"\n"
                                                           "EndSection\n");
    ChildProcess host({ZELVO_HOST, "-config", config, "-module", ZELVO_MODULE, "-display", relay.name()});
    if (!host.wait_for_line(ChildProcess::Err,
                            [](const std::string &l) { return l.find(": switched on") != std::string::npos; })) {
        std::fprintf(stderr, "host_slow_display: the host did not switch the device on\n%s",
                     host.text(ChildProcess::Err).c_str());
        return 1;
    }

    // The line's pace, kept by a thread that never waits for the host.
    std::vector<Clock::time_point> sent(static_cast<size_t>(packets));
    std::atomic<int> sent_count{0};
    std::thread line([&] {
        auto deadline = Clock::now();
        for (int i = 0; i < packets; ++i) {
            // Two points in turn: every packet moves the pointer and gives one "motion" line.
            const auto packet = zelvosim::controller_packet(
                zelvosim::Kind::Move, static_cast<uint16_t>(900 + 100 * (i % 2)), static_cast<uint16_t>(500 + 100 * (i % 2)));
            for (size_t b = 0; b < packet.size(); ++b) {
                std::this_thread::sleep_until(deadline);
                deadline = std::max(deadline + kByteTime, Clock::now());
                if (b + 1 == packet.size())
                    sent[static_cast<size_t>(i)] = Clock::now();
                pty.send(&packet[b], 1);
            }
            sent_count.store(i + 1, std::memory_order_release);
        }
    });

    std::vector<double> samples, first_half, second_half;
    Clock::time_point first_line{}, last_line{};
    for (int i = 0; i < packets; ++i) {
        const auto got = host.next_line(ChildProcess::Out);
        const auto arrived = Clock::now();
        if (!got || got->rfind("motion ", 0) != 0) {
            std::fprintf(stderr, "host_slow_display: expected a motion line, got \"%s\"\n%s", got ? got->c_str() : "",
                         host.text(ChildProcess::Err).c_str());
            line.join();
            return 1;
        }
        while (sent_count.load(std::memory_order_acquire) <= i)
            std::this_thread::yield();
        const double us = microseconds_between(sent[static_cast<size_t>(i)], arrived);
        samples.push_back(us);
        (i < packets / 2 ? first_half : second_half).push_back(us);
        if (i == 0)
            first_line = arrived;
        last_line = arrived;
    }
    line.join();
    const double span = std::chrono::duration<double>(last_line - first_line).count();
    const double line_span = std::chrono::duration<double>(sent.back() - sent.front()).count();
    std::puts(summary("host, 9600-baud line, display 10 ms each way", samples).c_str());
    std::puts(summary("  first half of the run", first_half).c_str());
    std::puts(summary("  second half of the run", second_half).c_str());
    std::printf("  packets in: %.1f/s, event lines out: %.1f/s\n", (packets - 1) / line_span, (packets - 1) / span);
    return host.stop(SIGTERM) == 0 ? 0 : 1;
}
