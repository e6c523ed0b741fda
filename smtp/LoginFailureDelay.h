// The delay before the reply to a failed SMTP login, per client address:
// 1 s after the first failure, doubling with each further one up to 30 s,
// forgotten after a login or 15 minutes without a failure.  Shared by
// every session of the receiver (any thread).  At most kMaxAddresses
// addresses are remembered: beyond them the one with the oldest failure is
// forgotten.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tarvex {

class LoginFailureDelay {
  public:
    static constexpr uint32_t kFirstMs = 1000;
    static constexpr uint32_t kMaxMs = 30000;
    static constexpr int64_t kForgetMs = 15 * 60 * 1000;
    static constexpr size_t kMaxAddresses = 65536;

    // Notes a failure: the delay before its reply.
    uint32_t NoteFailure(const std::string& address, int64_t nowMs);
    void NoteSuccess(const std::string& address);
    std::size_t TrackedAddresses();

  private:
    struct Entry {
        int failures = 0;
        int64_t lastMs = 0;
    };
    std::mutex lock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace tarvex
