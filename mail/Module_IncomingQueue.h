// The incoming queue: every message that enters the server (received,
// left over from an earlier run, or a delivery status report) is checked for
// mail loops, its recipients are sorted into local, remote and illegal ones,
// the local ones are delivered through the account handler, failures are
// reported, and the remote ones move on in a new outgoing file.  The
// messages waiting in the queue are taken as one batch: each mailbox is
// flushed once for the batch, and only then are the incoming files handed to
// a remover of their own thread, so the queue's thread never waits on the
// directory: a crash before a removal repeats a delivery, never loses one.
// A recipient that cannot be served for a passing cause (a full disk, a
// mailbox locked elsewhere, an unreadable user database, a report that
// cannot be written) stays pending in its file, which is tried again later
// with a growing delay; the recipients done meanwhile are marked done in
// it.  A waiting message holds no descriptor: the start-up scan and the
// retries keep only file names, and a file is opened when it is worked on.
// It also answers whether a domain is local (configured, or matched by an
// "AliasList" entry, "*." entries matching subdomains).  Recipient addresses
// come from the network: they are split and looked up, never used as paths.
#pragma once

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/MxThreadedNotifier.h"
#include "mail/FileRemover.h"
#include "mail/MxMailEvents.h"

class MxEvent_HaveNewMessage;
namespace tarvex {
class MailboxBatch;
}

class Module_IncomingQueue : public MxThreadedNotifier {
  public:
    static constexpr int kModuleId = 4;
    static constexpr const char* kModuleName = "IncomingQueue";
    // Own trace fields a message may carry before it counts as looping.
    static constexpr int kReceivedLimit = 10;
    static constexpr const char* kIllegalAddress = "513: Illegal destination address";
    // Most messages taken from the queue as one batch.
    static constexpr size_t kMaxBatch = 256;
    // The delay before the first retry of a deferred message ("RetryFirstMs"
    // of the module's section), doubled at each further deferral up to
    // "RetryMaxMs".
    static constexpr int kRetryFirstMs = 5000;
    static constexpr int kRetryMaxMs = 300000;

    enum class DomainAnswer { kLocal, kRemote, kUnknown };

    Module_IncomingQueue();
    ~Module_IncomingQueue() override;

    void InitializeModule() override;
    void StartModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override;
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override;

    // Whether `domain` is served here; `resolvedDomain` receives the
    // configured domain it stands for (unchanged for an empty domain).
    // kUnknown when the user database could not tell (an error other than
    // "not found"): the domain is then neither local nor remote.  Reads the
    // database afresh at each call and keeps no state.
    DomainAnswer checkLocalDomain(const std::string& domain, std::string& resolvedDomain) const;
    bool isLocalDomain(const std::string& domain, std::string& resolvedDomain) const {
        return checkLocalDomain(domain, resolvedDomain) == DomainAnswer::kLocal;
    }
    // One message as a batch of its own; false when it is an event whose
    // file could not be written into the incoming directory (the caller
    // keeps it and tries again).
    bool processNewMessage(MxEvent_HaveNewMessage& message);
    // The messages (their files in the incoming directory, or events whose
    // file is written first) as one batch.  Returns the events whose file
    // could not be written: they are untouched, for the caller to keep and
    // try again.
    std::vector<MxEvent_HaveNewMessage*> processBatch(const std::vector<MxEvent_HaveNewMessage*>& messages);

    // Messages that wait for their next try: files (deferred, or not yet
    // looked at after the start), by name, and events whose file could not
    // be written yet.
    size_t GetWaitingCount();
    // Waits until the files of every message finished so far are removed.
    void DrainRemovals() { remover_.Drain(); }

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;
    // Takes what waits in the queue, and the files due for a try, up to
    // kMaxBatch, as one batch.
    void ThreadLoop() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct InBatch;
    // Everything of a message up to the deletion of its incoming file:
    // reports, local deliveries (into `mailboxes`), the remote recipients
    // to move on, the recipients deferred.  False when the message is
    // finished already (or stays as it is).
    bool deliverLocally(InBatch& item, tarvex::MailboxBatch& mailboxes);
    // Moves the remote recipients on, or deletes the incoming file; with
    // deferred recipients, marks the others done and schedules a retry.
    void finish(InBatch& item);
    // The primary domain and checkLocalDomain, asked once per batch (the
    // answers found are kept in `mailboxes` for the batch's other messages).
    std::string batchPrimary(tarvex::MailboxBatch& mailboxes) const;
    DomainAnswer batchDomain(tarvex::MailboxBatch& mailboxes, const std::string& domain,
                             std::string& resolvedDomain) const;
    // The DKIM-Signature lines for the copy of `message` that leaves for
    // remote hosts; none when it needs none (tarvex::CopySigner).
    std::vector<std::string> copySignature(MxEvent_HaveNewMessage& message);
    // The wait before try number `count` + 1: "RetryFirstMs", doubled at
    // each further try up to "RetryMaxMs".
    std::chrono::milliseconds backOff(int count) const;
    // The file stays in the queue and is tried again after the back-off.
    void defer(const std::string& fileName, const std::string& why);
    // A message whose file is finished: it leaves the retry books.
    void forget(const std::string& fileName);
    // Takes up to `room` file names that are due and loads their messages.
    void loadDue(size_t room, std::vector<std::unique_ptr<MxEvent_HaveNewMessage>>& loaded);
    // Takes up to `room` of the events waiting to be written again that are
    // due, with the writes tried for each so far.
    void takeDueUnwritten(size_t room, std::vector<std::unique_ptr<MxEvent_HaveNewMessage>>& taken,
                          std::map<const MxEvent_HaveNewMessage*, int>& tries);
    // Keeps an event whose file could not be written, for a try after the
    // back-off (`tries` so far).
    void keepUnwritten(std::unique_ptr<MxEvent_HaveNewMessage> message, int tries);
    // Lists the incoming directory: removes temporary files and queues the
    // messages left over by an earlier run.  After the start (`afterStart`)
    // only files whose inode changed before the start count as left over:
    // every file of this run was renamed into place after it.  A directory
    // that cannot be read is logged and read again after a back-off.
    void scanLeftOvers(bool afterStart);
    // Milliseconds until the next file, event or scan is due, at most `limit`.
    unsigned msUntilDue(unsigned limit);
    // Sends the report; false when it could not be written.
    bool bounce(MxEvent_HaveNewMessage& message, const std::string& text, int statusCode,
                const std::string& codeText);

    std::chrono::milliseconds retryFirst_{kRetryFirstMs};
    std::chrono::milliseconds retryMax_{kRetryMaxMs};
    std::mutex waitLock_;
    // File names by the time of their next try, and how often each was
    // deferred so far.
    using DueList = std::multimap<Clock::time_point, std::string>;
    DueList due_;
    std::map<std::string, DueList::iterator> scheduled_;
    std::map<std::string, int> deferrals_;
    // Events whose file could not be written, by the time of their next try.
    struct Unwritten {
        int tries = 0;
        std::unique_ptr<MxEvent_HaveNewMessage> message;
    };
    std::multimap<Clock::time_point, Unwritten> unwritten_;
    // The start, by the file system's coarse clock (no file of this run has
    // an inode change time before it), and the next read of an incoming
    // directory that could not be read (none pending: `scanTries_` 0).
    struct timespec startedAt_ {};
    Clock::time_point scanDue_;
    int scanTries_ = 0;
    // Removes the files of finished messages; declared last, so it removes
    // what is still queued after the thread has stopped.
    tarvex::FileRemover remover_;
};
