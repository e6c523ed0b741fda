// The millisecond tick from CLOCK_MONOTONIC (a vDSO call, no system call).
#include "core/TickCount.h"

#include <time.h>

#include <atomic>

namespace tarvex {
namespace {
// Each tick is the monotonic clock cut to 32 bits plus a test offset, unless a freeze makes
// GetTickCount return the stored value; the three atomics are the only state.
std::atomic<uint32_t> tickOffset{0};
std::atomic<bool> tickFrozen{false};
std::atomic<uint32_t> frozenTick{0};

uint32_t ClockTick() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The unsigned sum wraps modulo 2^32: 4294967290 ms plus an offset of 10 gives 4.
    return static_cast<uint32_t>(ms) + tickOffset.load(std::memory_order_relaxed);
}

}  // namespace

uint32_t GetTickCount() {
    if (tickFrozen.load(std::memory_order_relaxed)) return frozenTick.load(std::memory_order_relaxed);
    return ClockTick();
}

void FreezeTickForTesting(bool frozen) {
    frozenTick.store(ClockTick());
    tickFrozen.store(frozen);
}

void SetTickOffsetForTesting(uint32_t offset) {
    tickOffset.store(offset, std::memory_order_relaxed);
}

}  // namespace tarvex
