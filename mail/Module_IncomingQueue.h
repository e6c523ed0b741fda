// The incoming queue: every message that enters the server (received,
// left over from an earlier run, or a delivery status report) is checked for
// mail loops, its recipients are sorted into local, remote and illegal ones,
// the local ones are delivered through the account handler, failures are
// reported, and the remote ones move on in a new outgoing file.  It also
// answers whether a domain is local (configured, or matched by an
// "AliasList" entry, "*." entries matching subdomains).  Recipient addresses
// come from the network: they are split and looked up, never used as paths.
#pragma once

#include <string>

#include "core/MxThreadedNotifier.h"

class MxEvent_HaveNewMessage;

class Module_IncomingQueue : public MxThreadedNotifier {
  public:
    static constexpr int kModuleId = 4;
    static constexpr const char* kModuleName = "IncomingQueue";
    // Own trace fields a message may carry before it counts as looping.
    static constexpr int kReceivedLimit = 10;
    static constexpr const char* kIllegalAddress = "513: Illegal destination address";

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
    void processNewMessage(MxEvent_HaveNewMessage& message);

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;

  private:
    void bounce(MxEvent_HaveNewMessage& message, const std::string& text, int statusCode,
                const std::string& codeText);
};
