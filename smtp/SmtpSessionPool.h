// Client connections that have delivered a message and wait, for a short
// time, to carry the next message for the same destination entry (RFC 5321
// section 3.3: a session may hold several mail transactions), up to a bound
// of messages per connection and of connections waiting at once.  The SMTP
// sender keeps one pool; its jobs and the connections are trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MxEvent_SendMessage;

namespace tarvex {

// What the pool asks of a waiting connection.  Both calls come with the
// pool's lock held, so a connection leaves the pool (Withdraw) before it
// can go away, and neither may wait for the connection's own thread.
class SmtpReusableConnection {
  public:
    virtual ~SmtpReusableConnection() = default;
    // Takes the job and starts its transaction in the connection's thread:
    // true.  False when the connection is closing (the job stays the caller's).
    virtual bool TakeJob(std::unique_ptr<MxEvent_SendMessage>& job) = 0;
    // The wait is over: the connection quits.
    virtual void Release() = 0;
};

class SmtpSessionPool {
  public:
    struct Limits {
        int messagesPerConnection = 100;  // 1: no connection carries a second message
        uint32_t idleMs = 1000;           // how long a connection waits for its next message
        size_t maxWaiting = 2;            // connections waiting at once
    };

    explicit SmtpSessionPool(Limits limits) : limits_(limits) {}
    SmtpSessionPool(const SmtpSessionPool&) = delete;
    SmtpSessionPool& operator=(const SmtpSessionPool&) = delete;

    // For the connections offered from now on.
    void SetLimits(Limits limits);
    Limits GetLimits();

    // A connection to `entry` that has carried `carried` messages offers to
    // wait for another: true when it now waits (until `nowMs` + idleMs).
    // A full pool releases its longest waiting connection to make room.
    bool Offer(const std::string& entry, SmtpReusableConnection& connection, int carried, uint64_t nowMs);
    // The connection no longer waits (it closes, or it took a job).
    void Withdraw(SmtpReusableConnection& connection);
    // Hands the job to the connection to `entry` that waited last: true when
    // one took it.
    bool Hand(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job);
    // Releases every connection whose wait is over; the milliseconds until
    // the next wait ends (UINT32_MAX when none waits).
    uint32_t Expire(uint64_t nowMs);
    // Releases every waiting connection and takes none from now on.
    void Close();
    size_t GetWaitingCount();

  private:
    struct Waiting {
        std::string entry;
        SmtpReusableConnection* connection;
        uint64_t untilMs;
    };

    std::mutex lock_;
    Limits limits_;
    std::vector<Waiting> waiting_;  // in the order they began to wait
    bool closed_ = false;
};

}  // namespace tarvex
