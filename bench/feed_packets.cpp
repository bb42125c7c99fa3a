// Runs COUNT packets of data format FORMAT through the module's ReadInput, for instruction counting under callgrind.
#include "driver_harness.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelvo-feed-packets FORMAT COUNT\n");
        return 2;
    }
    const int data_format = std::atoi(argv[1]);
    const long count = std::atol(argv[2]);
    const long per_call = zelvobench::kPacketsPerCall;
    const size_t packet_size = zelvobench::packet_size(data_format);
    // A thousand packets, replayed cyclically however large COUNT is.
    zelvobench::DiscardServer server(zelvobench::touch_stream(data_format, 1000));
    zelvobench::Device device;
    std::string error;
    if (!device.start(server, data_format, error)) {
        std::fprintf(stderr, "zelvo-feed-packets: %s\n", error.c_str());
        return 1;
    }
    for (long done = 0; done < count; done += per_call) {
        // Each call gets one second of packets and the last call gets the remainder: COUNT 200
        // gives 96, 96, then 8. A COUNT of zero or less makes no call.
        server.arrive(static_cast<size_t>(count - done < per_call ? count - done : per_call) * packet_size);
        device.read_input();
    }
    std::printf("%ld events\n", server.events);
    return 0;
}
