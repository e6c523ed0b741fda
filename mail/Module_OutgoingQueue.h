// The outgoing queue: every message with remote recipients waits here until
// one of at most "MaximumOutgoingConnections" delivery slots takes it, or it
// follows, without a slot, a message in delivery to its one destination
// (one follower per slot, for a destination that has delivered), to go on
// that message's connection next; the DNS module finds its destinations,
// the SMTP sender delivers it to one destination after another, delivered
// and refused recipients are marked
// done in its file (and dropped, so that no one gets it twice), refusals
// are reported, and hosts that failed for now hand the message to the retry
// manager.  It can also send a remote queue start (ETRN, RFC 1985) to one
// configured host.  Destinations, addresses and replies come from DNS and
// remote hosts: they are only compared and passed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MxThreadedNotifier.h"
#include "mail/FileRemover.h"
#include "mail/OutgoingWaitList.h"
#include "util/KvSyncObject.h"

class MxEvent_QueueOutMessage;
class MxEvent_SentMessage;
class MxEvent_NotSentMessage;
class MxEvent_NodeResolved;
class MxEvent_RetryMessage;
struct MxResolveNodeItem;

class Module_OutgoingQueue : public MxThreadedNotifier {
  public:
    static constexpr int kModuleId = 3;
    static constexpr const char* kModuleName = "OutgoingQueue";
    static constexpr int kDefaultMaximum = 2;
    // lastCommandTick: no command ever again.
    static constexpr uint32_t kNever = 0xFFFFFFFFu;

    Module_OutgoingQueue();
    ~Module_OutgoingQueue() override;

    void InitializeModule() override;
    // Queues the outgoing files left from an earlier run (and removes the
    // temporary ones a crash left).
    void StartModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override;
    void SystemStopping() override;

    // The remote queue start, called by the retry manager's tick in its
    // thread: when the period is due, one command message is queued (never
    // a second while one is in flight).
    void checkRemoteStart();
    // Called by the same tick: the left-over files that the start listed
    // but could not read for a passing fault (descriptors, memory, I/O) are
    // tried again, and queued once they load; so are the messages whose
    // file could not be written into the outgoing directory.
    void retryUnloaded();

    // Messages waiting for a slot, and those in delivery.
    size_t GetQueueCount();
    size_t activeCount();
    // Waits until the files of finished messages are removed.
    void DrainRemovals() { remover_.Drain(); }

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;

  private:
    // A message in delivery: waiting for its destinations, or for the answer
    // of the send to the head of its node list.
    struct Active {
        std::unique_ptr<MxEvent_QueueOutMessage> message;
        bool resolving = true;
        bool sending = false;
        std::vector<std::string> destinations;  // counted in destinations_
        // A follower holds no slot: it is the next message for the one
        // destination of its leader, whose connection carries it next (its
        // commands pipelined behind the leader's final "."); it takes the
        // leader's slot when the leader leaves.  0: none.
        bool follower = false;
        uint32_t leader = 0;      // of a follower
        uint32_t followerId = 0;  // of a leader
        // A follower started when its leader's destination was known: the
        // same host and addresses serve it, without asking the DNS module.
        std::string knownHost, knownAddress;
    };
    // The deliveries under way to one destination (a recipient domain, or
    // the command host).  One that has not delivered in this run, or whose
    // host failed as a whole since, gets one slot; one that delivers gets up
    // to "MaximumConnectionsPerDestination": a silent host holds one slot,
    // never every slot.  That setting at 0 turns both limits off.
    struct Destination {
        int active = 0;
        bool proven = false;
    };

    void queueMessage(std::unique_ptr<MxEvent_QueueOutMessage> message);
    // One left-over file: queued (at the start directly, later through the
    // module's thread), removed when all its recipients are done, or moved
    // aside when it is no message file.  false: a passing fault, to be tried
    // again (logged at the first try only).
    bool loadLeftOver(const std::string& directory, const std::string& name, bool first);
    // Every left-over file of the directory, at the start.
    void scanLeftOvers(const std::string& directory);
    void handleSent(MxEvent_SentMessage& event);
    void handleNotSent(MxEvent_NotSentMessage& event);
    void handleNodeResolved(MxEvent_NodeResolved& event);
    void handleRetry(MxEvent_RetryMessage& event);

    void addToQueue(std::unique_ptr<MxEvent_QueueOutMessage> message, bool atEnd);
    // Starts messages while slots are free, then followers.
    void checkQueue();
    // Gives each message in delivery to a proven destination that has none a
    // follower for the same destination, up to one per slot (lock_ held);
    // the ones started, to be resolved.
    std::vector<uint32_t> startFollowers();
    // Asks the DNS module for the destinations of a message just started
    // (which leaves the queue when its file cannot be opened).
    void requestResolution(uint32_t id);
    // Sends to the next destination; false when the message has left the
    // queue (finished, or handed to the retry manager).
    bool sendNext(uint32_t id);
    Active* findMessage(uint32_t id);
    // The message leaves the slots: its file is deleted (no recipient is
    // pending), or it goes to the retry manager with its waiting hosts.
    void finish(uint32_t id);
    void handOver(uint32_t id);
    // A message that leaves for good is taken out of the retry books.
    void leaveBooks(MxEvent_QueueOutMessage& message);
    std::unique_ptr<MxEvent_QueueOutMessage> removeFromQueue(uint32_t id);

    // What a host did with its recipients: refused ones are reported (with
    // `text` after them), they and the delivered ones are marked done;
    // returns those still pending.  After a `fatal` end a recipient the host
    // did not answer for is refused with `errorText`.
    std::vector<std::string> settleNode(MxEvent_QueueOutMessage& message, MxResolveNodeItem& node,
                                        const std::string& remoteHost, const std::string& remoteAddress,
                                        bool fatal, const std::string& errorText, const std::string& text);
    void markDone(MxEvent_QueueOutMessage& message, const std::vector<std::string>& rcpts);
    // Pending recipients of the message that no node covers wait for a retry.
    void keepUncovered(MxEvent_QueueOutMessage& message);

    KvSyncObject lock_;
    tarvex::OutgoingWaitList queue_;                                   // waiting for a slot
    std::map<uint32_t, Active> active_;                                // in delivery
    std::map<std::string, Destination> destinations_;                  // under lock_
    std::vector<std::string> unloaded_;                                // under lock_
    std::vector<std::unique_ptr<MxEvent_QueueOutMessage>> unwritten_;  // under lock_
    size_t followers_ = 0;          // active_ entries that are followers, under lock_
    bool followersAllowed_ = true;  // a connection may carry more than one message

    // The destination of `keys` that has no slot left now, or none: a
    // message for them may start (lock_ held).
    std::optional<std::string> blockingDestination(const std::vector<std::string>& keys) const;
    // What a host's answer says of the destinations of its recipients.
    void noteDestinations(const MxResolveNodeItem& node, bool proven);

    int maximum_ = kDefaultMaximum;
    int destinationLimit_ = kDefaultMaximum;
    uint32_t remotePeriodMs_ = 0;
    std::string remoteDestination_;
    std::string remoteNodeToStart_;
    bool remoteOnlyAtStart_ = false;
    std::atomic<uint32_t> lastCommandTick_{0};
    std::atomic<bool> commandQueued_{false};
    // Last, so that it removes what is left before the rest goes.
    tarvex::FileRemover remover_;
};
