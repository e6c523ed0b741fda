// Transfer statistics of one message.
#include "smtp/SmtpTransferStats.h"

#include <fmt/format.h>

#include "core/TickCount.h"

namespace tarvex {

namespace {
// Counts a message's bytes, traces each completed block of this size and times the transfer for
// the summary; StopTimer must run before Summary, which reads the stored duration.
constexpr uint64_t kBlockBytes = 5000;
}

void SmtpTransferStats::Reset() {
    bytes_ = blocks_ = 0;
    startTick_ = elapsedMs_ = 0;
    started_ = false;
}

void SmtpTransferStats::StartTimer() {
    if (started_) return;
    started_ = true;
    startTick_ = GetTickCount();
}

void SmtpTransferStats::Add(uint64_t bytes, const Trace& trace) {
    bytes_ += bytes;
    // One call can complete several blocks: 4000 bytes, then 7000, traces 5000 at level 4 and
    // 10000 at level 3.
    while (bytes_ / kBlockBytes > blocks_) {
        ++blocks_;
        const int level = blocks_ % 10 == 0 ? 2 : blocks_ % 2 == 0 ? 3 : 4;
        if (trace.wants(level))
            trace.write(level, fmt::format("Data {}: {} bytes", verb_, blocks_ * kBlockBytes));
    }
}

void SmtpTransferStats::StopTimer() {
    // Unsigned subtraction stays right across one tick counter wrap.
    elapsedMs_ = started_ ? GetTickCount() - startTick_ : 0;
}

std::string SmtpTransferStats::Summary(std::string_view direction) const {
    // Up to 50 ms the byte count itself serves as the rate, which also avoids dividing by zero.
    const uint64_t rate = elapsedMs_ > 50 ? bytes_ * 1000 / elapsedMs_ : bytes_;
    return fmt::format("Message {} remote system: {} bytes, {}.{:03d} secs, {} bytes per sec", direction,
                       bytes_, elapsedMs_ / 1000, elapsedMs_ % 1000, rate);
}

}  // namespace tarvex
