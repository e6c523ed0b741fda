// Nearest-rank percentiles; see LatencySummary.h.
#include "bench/smtp/LatencySummary.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarvex::bench {

// Sorts the durations and reads the percentiles by position, turning microseconds into
// milliseconds. An empty set gives all zeros. For 1000, 2000, 3000 and 4000 the p50 is the 2nd
// value, 2.0 ms, and the p90 the 4th, since 3.6 is rounded up.
LatencySummary LatencySummary::FromMicros(std::vector<uint32_t> micros) {
    LatencySummary summary;
    summary.count = micros.size();
    if (micros.empty()) return summary;
    std::sort(micros.begin(), micros.end());
    auto rank = [&](double percent) {
        size_t index = static_cast<size_t>(std::ceil(percent / 100.0 * micros.size()));
        return micros[std::clamp<size_t>(index, 1, micros.size()) - 1] / 1000.0;
    };
    summary.minMs = micros.front() / 1000.0;
    summary.maxMs = micros.back() / 1000.0;
    summary.meanMs = std::accumulate(micros.begin(), micros.end(), 0.0) / micros.size() / 1000.0;
    summary.p50Ms = rank(50);
    summary.p90Ms = rank(90);
    summary.p99Ms = rank(99);
    return summary;
}

}  // namespace tarvex::bench
