// The retry schedule of one outgoing message, by its age: while it is at
// most 30 minutes old it is tried every 5 minutes, then every 15 minutes up
// to 4 hours, every 30 minutes up to one day, every hour up to seven days;
// after seven days it has expired.  The age is the one the message had when
// the schedule started (from its file time) plus the time since, counted in
// tick milliseconds that wrap at 2^32 (far beyond seven days).  An attempt
// made early (a flush, a delivery to the same host) only sets the time of
// the next one: the stage and the expiry follow the age alone.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvex {

struct RetryStage {
    uint32_t intervalMs;
    int64_t untilAgeSeconds;  // the stage holds ages up to this one
};

// Stages 1 to 4; stage 5 means expired.
inline constexpr RetryStage kRetryStages[] = {
    {300000, 1800},
    {900000, 14400},
    {1800000, 86400},
    {3600000, 604800},
};
inline constexpr uint32_t kRetryExpiredStage = 5;

struct RetrySchedule {
    // For a message that fails for the first time when it is `ageSeconds`
    // old: the stage that the age has reached.  false when the age is past
    // the whole schedule (the interval is then the last stage's).
    bool startSchedule(int64_t ageSeconds, uint32_t now);
    // Another attempt failed at `now`: the stage and interval of the age
    // reached; false once the message is older than the schedule.
    bool nextRetry(uint32_t now);
    int64_t AgeAt(uint32_t now) const { return startAgeSeconds + (now - startTick) / 1000; }
    // Whether the interval has passed since the last attempt; unsigned
    // arithmetic, so a wrapping tick count does not make it due early.
    bool isDue(uint32_t now) const { return now - lastAttemptTick >= retryIntervalMs; }
    bool IsExpired() const { return retryStage >= kRetryExpiredStage; }

    uint32_t lastAttemptTick = 0;
    uint32_t retryIntervalMs = 0;
    uint32_t retryStage = 1;
    uint32_t attempts = 0;  // failed attempts since the schedule started
    uint32_t startTick = 0;
    int64_t startAgeSeconds = 0;
};

}  // namespace tarvex
