// Statistics of one message transfer in either direction: bytes, the
// progress trace every 5000 bytes and the summary line with the rate.
// Used by the server session ("received") and the client session ("sent").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarvex {

class SmtpTransferStats {
  public:
    // Receives the level and the text of a progress line; `wants` says
    // whether a line of that level would be logged, so that nothing is
    // formatted for nothing.
    struct Trace {
        std::function<bool(int level)> wants;
        std::function<void(int level, const std::string& text)> write;
    };

    // "received" or "sent": the word of the progress lines.
    explicit SmtpTransferStats(std::string_view verb) : verb_(verb) {}

    void Reset();
    // Starts the timer at the first call after Reset.
    void StartTimer();
    // Adds bytes; each further multiple of 5000 bytes is traced at level 2
    // (every tenth block), 3 (even blocks) or 4.
    void Add(uint64_t bytes, const Trace& trace);
    void StopTimer();
    uint64_t GetByteCount() const { return bytes_; }
    // "Message <direction> remote system: N bytes, S.mmm secs, R bytes per sec".
    std::string Summary(std::string_view direction) const;

  private:
    std::string_view verb_;
    uint64_t bytes_ = 0;
    uint64_t blocks_ = 0;
    uint32_t startTick_ = 0;
    uint32_t elapsedMs_ = 0;
    bool started_ = false;
};

}  // namespace tarvex
