// The age-staged retry schedule of outgoing messages.
#include "mail/RetrySchedule.h"

namespace tarvex {

bool RetrySchedule::startSchedule(int64_t ageSeconds, uint32_t now) {
    startAgeSeconds = ageSeconds < 0 ? 0 : ageSeconds;
    startTick = now;
    attempts = 0;
    // The first failure counts as an attempt too, so attempts becomes 1 here; startTick must be
    // set before this call, because AgeAt subtracts it.
    return nextRetry(now);
}

bool RetrySchedule::nextRetry(uint32_t now) {
    lastAttemptTick = now;
    ++attempts;
    const int64_t age = AgeAt(now);
    for (uint32_t stage = 1; stage < kRetryExpiredStage; ++stage) {
        // The bound is inclusive: age 1800 stays in stage 1, 1801 goes to stage 2.
        if (age <= kRetryStages[stage - 1].untilAgeSeconds) {
            retryStage = stage;
            retryIntervalMs = kRetryStages[stage - 1].intervalMs;
            return true;
        }
    }
    retryStage = kRetryExpiredStage;
    retryIntervalMs = kRetryStages[kRetryExpiredStage - 2].intervalMs;
    return false;
}

}  // namespace tarvex
