// The retry schedule of one outgoing message: four stages of fixed
// intervals (5 minutes six times, 15 minutes fourteen times, 30 minutes forty
// times, one hour 144 times), seven days in all, after which the message has
// expired.  Times are tick counts in milliseconds that wrap at 2^32; the
// schedule trusts only its own fields.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvex {

struct RetryStage {
    uint32_t intervalMs;
    uint32_t attempts;
};

// Stages 1 to 4; stage 5 means expired.
inline constexpr RetryStage kRetryStages[] = {
    {300000, 6},
    {900000, 14},
    {1800000, 40},
    {3600000, 144},
};
inline constexpr uint32_t kRetryExpiredStage = 5;

struct RetrySchedule {
    // One attempt more, counted in the current stage; a stage that is used
    // up passes on to the next, whose first attempt this is.  false once the
    // schedule is over (the interval keeps its last value).
    bool Advance(uint32_t now);
    // For a message that fails for the first time when it is `ageSeconds`
    // old: the schedule starts at the stage that the age has reached.
    // false when the age is past the whole schedule.
    bool Start(int64_t ageSeconds, uint32_t now);
    // Whether the interval has passed since the last attempt; unsigned
    // arithmetic, so a wrapping tick count does not make it due early.
    bool IsDue(uint32_t now) const { return now - lastAttemptTick >= retryIntervalMs; }
    bool IsExpired() const { return retryStage >= kRetryExpiredStage; }

    uint32_t lastAttemptTick = 0;
    uint32_t retryIntervalMs = 0;
    uint32_t retryStage = 1;
    uint32_t stageAttempts = 0;
};

}  // namespace tarvex
