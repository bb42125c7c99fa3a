// Latency samples and their summary line for the end-to-end benchmarks.
#ifndef ZELVO_BENCH_LATENCY_H
#define ZELVO_BENCH_LATENCY_H

#include <chrono>
#include <string>
#include <vector>

namespace zelvobench {

using Clock = std::chrono::steady_clock;

// "LABEL: N samples, median M us, p99 P us, max X us".
std::string summary(const std::string &label, std::vector<double> microseconds);

inline double microseconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

} // namespace zelvobench

#endif
