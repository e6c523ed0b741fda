// The engine of the load generator: N SMTP client sessions over non-blocking
// sockets, spread over a few epoll threads, each session sending its share
// of the messages (one transaction after another, reconnecting after the
// per-session count), or, for the idle figure, holding its connection open
// until told to send NOOP and then QUIT.  With plan.starttls each session
// runs TLS (OpenSSL, on the socket itself) after its first EHLO.  The server's replies are untrusted
// input (SmtpReplyReader); every wait for one has a time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/smtp/LoadPlan.h"

namespace tarvex::bench {

struct LoadStats {
    int64_t accepted = 0;     // messages answered 250 after their "."
    int64_t failed = 0;       // messages begun and refused or cut off
    int64_t rcptRefused = 0;  // RCPT replies that were not positive
    int64_t sessions = 0;     // sessions that ended with the reply to QUIT
    int64_t errors = 0;       // sessions that ended otherwise (connect, I/O, protocol, time-out)
    std::string firstError;
    std::vector<uint32_t> transactionMicros;  // MAIL sent to the reply after "."
    std::vector<uint32_t> sessionMicros;      // connect to the reply to QUIT
    std::vector<uint32_t> noopMicros;         // idle: NOOP sent to its reply
    std::vector<uint32_t> handshakeMicros;    // starttls: STARTTLS sent to the end of the handshake
    std::vector<int64_t> acceptedNumbers;     // plan.tagMessages: the numbers of the accepted messages

    void Merge(LoadStats&& other);
};

struct LoadRunOptions {
    int connections = 8;
    int threads = 1;
    int64_t messages = 0;
    int64_t maxErrors = 100;  // no new session after this many errors
};

struct LoadRunResult {
    LoadStats stats;
    double seconds = 0;  // first connect to the last session's end
    int idleHeld = 0;    // idle: sessions that were open and answered EHLO
    int noopAnswered = 0;
};

class SmtpLoadRunner {
  public:
    SmtpLoadRunner(const LoadPlan& plan, const LoadRunOptions& options) : plan_(plan), options_(options) {}

    // Sends the messages; returns when every session has ended.
    LoadRunResult Run();

    // Opens the connections (plan.idle), waits up to `setupLimit` until each
    // has answered EHLO or failed, holds them for `hold`, sends one NOOP on
    // each and waits for the answers, calls `whileOpen` with every connection
    // still open, then ends the sessions with QUIT.
    LoadRunResult RunIdle(std::chrono::milliseconds setupLimit, std::chrono::milliseconds hold,
                          const std::function<void()>& whileOpen);

  private:
    const LoadPlan& plan_;
    LoadRunOptions options_;
};

}  // namespace tarvex::bench
