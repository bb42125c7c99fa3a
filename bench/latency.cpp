// Latency summaries for the end-to-end benchmarks.
#include "latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelvobench {

std::string summary(const std::string &label, std::vector<double> us) {
    if (us.empty())
        return label + ": no samples";
    std::sort(us.begin(), us.end());
    // This is the nearest-rank p99: 1000 samples give index ceil(990) - 1 = 989, and one sample
    // gives index 0.
    const size_t p99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(us.size()))) - 1;
    char line[256];
    // For an even count the median is the upper middle sample: 4 samples give index 2.
    std::snprintf(line, sizeof line, "%s: %zu samples, median %.0f us, p99 %.0f us, max %.0f us", label.c_str(),
                  us.size(), us[us.size() / 2], us[p99], us.back());
    return line;
}

} // namespace zelvobench
