// The login failure delay.  See smtp/LoginFailureDelay.h.
#include "smtp/LoginFailureDelay.h"

#include <algorithm>

namespace tarvex {

uint32_t LoginFailureDelay::NoteFailure(const std::string& address, int64_t nowMs) {
    std::lock_guard hold(lock_);
    // Only an address not yet in the map can make it grow, so a known one never pushes another
    // out.
    if (entries_.size() >= kMaxAddresses && !entries_.count(address)) {
        std::erase_if(entries_, [&](const auto& item) { return nowMs - item.second.lastMs > kForgetMs; });
        // All of them recent: the one whose last failure is oldest makes room.
        if (entries_.size() >= kMaxAddresses)
            entries_.erase(std::min_element(
                entries_.begin(), entries_.end(),
                [](const auto& a, const auto& b) { return a.second.lastMs < b.second.lastMs; }));
    }
    Entry& entry = entries_[address];
    if (nowMs - entry.lastMs > kForgetMs) entry.failures = 0;
    entry.lastMs = nowMs;
    // The cap keeps the shift at 15 or less, so it cannot overflow. The delays run 1000, 2000,
    // 4000, 8000, 16000 ms; the sixth failure would give 32000 and is cut to 30000, as is every
    // later one.
    entry.failures = std::min(entry.failures + 1, 16);
    return std::min<uint64_t>(kMaxMs, static_cast<uint64_t>(kFirstMs) << (entry.failures - 1));
}

std::size_t LoginFailureDelay::TrackedAddresses() {
    std::lock_guard hold(lock_);
    return entries_.size();
}

void LoginFailureDelay::NoteSuccess(const std::string& address) {
    std::lock_guard hold(lock_);
    entries_.erase(address);
}

}  // namespace tarvex
