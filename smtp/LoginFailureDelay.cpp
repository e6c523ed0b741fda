// The login failure delay.  See smtp/LoginFailureDelay.h.
#include "smtp/LoginFailureDelay.h"

#include <algorithm>

namespace tarvex {

uint32_t LoginFailureDelay::NoteFailure(const std::string& address, int64_t nowMs) {
    std::lock_guard hold(lock_);
    if (entries_.size() >= kMaxAddresses)
        std::erase_if(entries_, [&](const auto& item) { return nowMs - item.second.lastMs > kForgetMs; });
    Entry& entry = entries_[address];
    if (nowMs - entry.lastMs > kForgetMs) entry.failures = 0;
    entry.lastMs = nowMs;
    entry.failures = std::min(entry.failures + 1, 16);
    return std::min<uint64_t>(kMaxMs, static_cast<uint64_t>(kFirstMs) << (entry.failures - 1));
}

void LoginFailureDelay::NoteSuccess(const std::string& address) {
    std::lock_guard hold(lock_);
    entries_.erase(address);
}

}  // namespace tarvex
