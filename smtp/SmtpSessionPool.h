// The client connections open for messages, by destination entry: those in
// a transaction, which may take the next message for their entry as a
// successor (sent behind the current one, RFC 2920 section 3.1), and those
// that have delivered a message and wait, for a short time, to carry the
// next (RFC 5321 section 3.3: a session may hold several mail
// transactions), up to a bound of messages per connection and of
// connections waiting at once; and the jobs that wait for one of them.  The
// SMTP sender keeps one pool; its jobs and the connections are trusted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
    // In a message's transaction: takes the next job for its entry, to
    // start when the current one is delivered (pipelined behind its final
    // "." to a host that allows it): true.  False when it has one already,
    // has carried `messagesPerConnection` jobs, or its current job has its
    // outcome (the job stays the caller's).
    virtual bool TakeSuccessor(std::unique_ptr<MxEvent_SendMessage>& job, int messagesPerConnection) {
        (void)job;
        (void)messagesPerConnection;
        return false;
    }
};

class SmtpSessionPool {
  public:
    struct Limits {
        int messagesPerConnection = 100;  // 1: no connection carries a second message
        uint32_t idleMs = 1000;           // how long a connection waits for its next message
        size_t maxWaiting = 2;            // connections waiting at once
    };

    explicit SmtpSessionPool(Limits limits) : limits_(limits) {}
    ~SmtpSessionPool();
    SmtpSessionPool(const SmtpSessionPool&) = delete;
    SmtpSessionPool& operator=(const SmtpSessionPool&) = delete;

    // For the connections offered from now on.
    void SetLimits(Limits limits);
    Limits GetLimits();

    // A connection to `entry` that has carried `carried` messages offers to
    // wait for another: true when it now waits (until `nowMs` + idleMs).
    // A full pool releases its longest waiting connection to make room.
    bool Offer(const std::string& entry, SmtpReusableConnection& connection, int carried, uint64_t nowMs);
    // The connection no longer waits nor carries (it closes).  The
    // successors parked for its entry when no other connection is left
    // there: the caller sends them on new connections.
    std::vector<std::unique_ptr<MxEvent_SendMessage>> Withdraw(SmtpReusableConnection& connection);
    // A connection to `entry` in a message's transaction (just opened, or
    // handed a job), until it waits or withdraws.
    void AddBusy(const std::string& entry, SmtpReusableConnection& connection);
    // A message job for `entry` on a connection open there: a successor
    // (job->successor) to one in a transaction as its next; else to the one
    // that waited last; else parked for the first of those in a
    // transaction there that offers itself, when the job is a successor or
    // as many connections as may wait are in transactions.  True when
    // placed; false: the job is the caller's, for a new connection.
    bool Place(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job);
    // The oldest job parked for `entry`, for a connection there that can
    // take a successor now.
    std::unique_ptr<MxEvent_SendMessage> TakeParked(const std::string& entry);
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
    struct Busy {
        std::string entry;
        SmtpReusableConnection* connection;
    };

    std::vector<Waiting> waiting_;  // in the order they began to wait
    std::vector<Busy> busy_;
    struct Parked {
        std::string entry;
        std::unique_ptr<MxEvent_SendMessage> job;
    };
    std::vector<Parked> parked_;  // successors no connection could take yet, oldest first

    std::vector<Parked>::iterator FindParked(const std::string& entry);
    // Under lock_: hands `job` to the connection to `entry` that waited last.
    bool HandLocked(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job);
    bool closed_ = false;
};

}  // namespace tarvex
