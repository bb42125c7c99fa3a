// Packets per second through the module's ReadInput in both data formats, and heap allocations per packet.
#include "alloc_counter.h"
#include "driver_harness.h"

#include <benchmark/benchmark.h>

namespace {

// One second of a 9600-baud line per ReadInput call; items are packets.
void BM_ReadInput(benchmark::State &state) {
    const int data_format = static_cast<int>(state.range(0));
    zelvobench::DiscardServer server(zelvobench::touch_stream(data_format, 1000));
    zelvobench::Device device;
    std::string error;
    if (!device.start(server, data_format, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const long xcalloc_before = xserver::total_allocations();
    testing_support::start_counting_allocations();
    for (auto _ : state) {
        server.arrive(zelvobench::kPacketsPerCall * zelvobench::packet_size(data_format));
        device.read_input();
    }
    const long mallocs = testing_support::stop_counting_allocations();
    const double packets = static_cast<double>(state.iterations()) * zelvobench::kPacketsPerCall;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["allocs_per_packet"] =
        static_cast<double>(mallocs + xserver::total_allocations() - xcalloc_before) / packets;
    state.counters["events_per_packet"] = static_cast<double>(server.events) / packets;
}
BENCHMARK(BM_ReadInput)->Arg(0)->Arg(1)->ArgName("data_format");

} // namespace

BENCHMARK_MAIN();
