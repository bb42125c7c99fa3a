// Packets per second through the module's ReadInput in both data formats, and heap allocations per packet.
#include "driver_harness.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

// Every malloc, calloc and realloc of the process passes here, so the packet path's allocations are counted.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);

namespace {
bool counting = false;
long counted = 0;
} // namespace

extern "C" void *malloc(size_t size) {
    counted += counting;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    counted += counting;
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *ptr, size_t size) {
    counted += counting;
    return __libc_realloc(ptr, size);
}

namespace {

// One second of a 9600-baud line (96 controller packets) per ReadInput call; items are packets.
void BM_ReadInput(benchmark::State &state) {
    const int data_format = static_cast<int>(state.range(0));
    const int packets_per_call = 96;
    const size_t packet_size = data_format == 0 ? 10 : 5;
    zelvobench::DiscardServer server(zelvobench::touch_stream(data_format, 1000));
    zelvobench::Device device;
    std::string error;
    if (!device.start(server, data_format, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const long xcalloc_before = xserver::total_allocations();
    counted = 0;
    counting = true;
    for (auto _ : state) {
        server.arrive(packets_per_call * packet_size);
        device.read_input();
    }
    counting = false;
    const double packets = static_cast<double>(state.iterations()) * packets_per_call;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["allocs_per_packet"] =
        static_cast<double>(counted + xserver::total_allocations() - xcalloc_before) / packets;
    state.counters["events_per_packet"] = static_cast<double>(server.events) / packets;
}
BENCHMARK(BM_ReadInput)->Arg(0)->Arg(1)->ArgName("data_format");

} // namespace

BENCHMARK_MAIN();
