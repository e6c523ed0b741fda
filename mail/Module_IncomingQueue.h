// The incoming queue: every message that enters the server (received,
// left over from an earlier run, or a delivery status report) is checked for
// mail loops, its recipients are sorted into local, remote and illegal ones,
// the local ones are delivered through the account handler, failures are
// reported, and the remote ones move on in a new outgoing file.  The
// messages waiting in the queue are taken as one batch: each mailbox is
// flushed once for the batch, and only then are the incoming files deleted.  It also
// answers whether a domain is local (configured, or matched by an
// "AliasList" entry, "*." entries matching subdomains).  Recipient addresses
// come from the network: they are split and looked up, never used as paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/MxThreadedNotifier.h"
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

    Module_IncomingQueue();
    ~Module_IncomingQueue() override;

    void StartModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override;
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override;

    // Whether `domain` is served here; `resolvedDomain` receives the
    // configured domain it stands for (unchanged for an empty domain).
    // Reads the database afresh at each call and keeps no state.
    bool isLocalDomain(const std::string& domain, std::string& resolvedDomain) const;
    // One message as a batch of its own.
    void processNewMessage(MxEvent_HaveNewMessage& message);
    // The messages (their files in the incoming directory) as one batch.
    void processBatch(const std::vector<MxEvent_HaveNewMessage*>& messages);

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;
    // Takes what waits in the queue, up to kMaxBatch, as one batch.
    void ThreadLoop() override;

  private:
    struct InBatch;
    // Everything of a message up to the deletion of its incoming file:
    // reports, local deliveries (into `mailboxes`), the remote recipients
    // to move on.  False when the message is finished already (or stays).
    bool deliverLocally(InBatch& item, tarvex::MailboxBatch& mailboxes);
    // Moves the remote recipients on, or deletes the incoming file.
    void finish(InBatch& item);
    void bounce(MxEvent_HaveNewMessage& message, const std::string& text, int statusCode,
                const std::string& codeText);
};
