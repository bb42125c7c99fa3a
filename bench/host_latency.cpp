// The host's latency: from the write of a packet's last byte on a pseudo-terminal to its event line on stdout.
//
// Two runs of N packets (default 1000, first argument): bytes paced at 9600 baud (1.04 ms apart, as the wire
// carries them), and whole packets as fast as possible (each written once the previous event line arrived).
#include "child_process.h"
#include "controller_packets.h"
#include "latency.h"
#include "pty_device.h"
#include "test_files.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace zelvobench;
using testing_support::ChildProcess;
using testing_support::PtyDevice;

namespace {

constexpr auto kByteTime = std::chrono::nanoseconds(1'000'000'000LL * 10 / 9600); // start, 8 data, stop bit

// The samples; nothing when the host did not answer a packet with its motion line.
std::optional<std::vector<double>> run(ChildProcess &host, PtyDevice &pty, int packets, bool paced) {
    std::vector<double> samples;
    auto deadline = Clock::now();
    for (int i = 0; i < packets; ++i) {
        // Two points in turn: every packet moves the pointer and gives one "motion" line.
        const auto packet = zelvosim::controller_packet(zelvosim::Kind::Move, static_cast<uint16_t>(900 + 100 * (i % 2)),
                                                        static_cast<uint16_t>(500 + 100 * (i % 2)));
        Clock::time_point sent;
        if (paced) {
            for (size_t b = 0; b < packet.size(); ++b) {
                std::this_thread::sleep_until(deadline);
                deadline = std::max(deadline + kByteTime, Clock::now());
                if (b + 1 == packet.size())
                    sent = Clock::now();
                pty.send(&packet[b], 1);
            }
        } else {
            pty.send(packet.data(), packet.size() - 1);
            sent = Clock::now();
            pty.send(&packet.back(), 1);
        }
        const auto line = host.next_line(ChildProcess::Out);
        const auto arrived = Clock::now();
        if (!line || line->rfind("motion ", 0) != 0) {
            std::fprintf(stderr, "host_latency: expected a motion line, got \"%s\"\n%s", line ? line->c_str() : "",
                         host.text(ChildProcess::Err).c_str());
            return std::nullopt;
        }
        samples.push_back(microseconds_between(sent, arrived));
    }
    return samples;
}

} // namespace

int main(int argc, char **argv) {
    const int packets = argc > 1 ? std::atoi(argv[1]) : 1000;
    PtyDevice pty;
    testing_support::TempDir dir;
    const std::string config = dir.file("zelvotouch.conf", "Section \"InputDevice\"\n"
                                                           "    Identifier \"touch\"\n"
                                                           "    Driver \"zelvotouch\"\n"
                                                           "    Option \"Device\" \"" + pty.path() + "\"\n"
                                                           "EndSection\n");
    ChildProcess host({ZELVO_HOST, "-config", config, "-module", ZELVO_MODULE, "-screen", "1024x768"});
    if (!host.wait_for_line(ChildProcess::Err,
                            [](const std::string &l) { return l.find(": switched on") != std::string::npos; })) {
        std::fprintf(stderr, "host_latency: the host did not switch the device on\n%s",
                     host.text(ChildProcess::Err).c_str());
        return 1;
    }
    // Returning, never exiting: the host must end before the terminal closes.
    for (const bool paced : {true, false}) {
        const auto samples = run(host, pty, packets, paced);
        if (!samples)
            return 1;
        std::puts(summary(paced ? "host, 9600-baud pace" : "host, as fast as possible", *samples).c_str());
    }
    return host.stop(SIGTERM) == 0 ? 0 : 1;
}
