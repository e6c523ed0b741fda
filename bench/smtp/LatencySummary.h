// Percentiles of a set of measured durations (nearest rank), for the load
// generator's reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex::bench {

struct LatencySummary {
    size_t count = 0;
    double minMs = 0, meanMs = 0, p50Ms = 0, p90Ms = 0, p99Ms = 0, maxMs = 0;

    // From durations in microseconds (taken by value: they are sorted).
    static LatencySummary FromMicros(std::vector<uint32_t> micros);
};

}  // namespace tarvex::bench
