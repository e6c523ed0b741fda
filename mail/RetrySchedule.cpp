// The staged retry schedule of outgoing messages.
#include "mail/RetrySchedule.h"

namespace tarvex {

bool RetrySchedule::Advance(uint32_t now) {
    lastAttemptTick = now;
    for (;;) {
        ++stageAttempts;
        if (IsExpired()) return false;
        const RetryStage& stage = kRetryStages[retryStage - 1];
        if (stageAttempts <= stage.attempts) {
            retryIntervalMs = stage.intervalMs;
            return true;
        }
        stageAttempts = 0;
        ++retryStage;
    }
}

bool RetrySchedule::Start(int64_t ageSeconds, uint32_t now) {
    retryStage = 1;
    stageAttempts = 0;
    int64_t remaining = ageSeconds;
    do {
        // Past the last stage every further attempt would only count.
        if (!Advance(now)) return false;
        remaining -= retryIntervalMs / 1000;
    } while (remaining > 0);
    return true;
}

}  // namespace tarvex
