// The account handler: turns the local recipients of a message into mailbox
// deliveries, following alias accounts to the account they name and
// forwarding accounts to their address (into a local domain, or out as a
// remote recipient).  A recipient that cannot be served fails with a status
// string ("ddd:text"); one that cannot be served for now (a full disk, a
// mailbox locked elsewhere, the user database unreadable) is deferred.  Recipient names come from the network
// and are only used as keys of user-database lookups.
#pragma once

#include <functional>
#include <string>

#include "core/MxEventNotifier.h"
#include "mail/Module_IncomingQueue.h"

class MxEvent_CheckRecipient;
class MxEvent_HandleLocalMessage;

class Module_AccountHandler : public MxEventNotifier {
  public:
    static constexpr int kModuleId = 5;
    static constexpr const char* kModuleName = "AccountHandler";
    // Alias and forward links followed for one recipient before it fails:
    // the database keeps alias cycles out, but two forwards into local
    // domains can still point at each other.
    static constexpr int kMaxLinks = 32;

    // Status strings.
    static constexpr const char* kUnknownAccount = "511:Local part specifies unknown account";
    static constexpr const char* kAliasUnresolvable = "520:Local user unresolvable";
    static constexpr const char* kAliasNotResolved = "520:Local user not resolved";
    static constexpr const char* kForwardUnresolvable = "520:Local user account unresolvable";
    static constexpr const char* kForwardNotResolvable = "520:Local user account not resolvable";
    static constexpr const char* kForwardNotResolved = "520:Local user account not resolved";
    static constexpr const char* kLinkLoop = "520:Local user resolution loop";
    static constexpr const char* kStoreFailed = "530:Local mailbox store failed";

    Module_AccountHandler();

    void RegisterRequests() override;
    void RegisterResponses() override;
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override;

    void resolveLocalRecipients(MxEvent_HandleLocalMessage& event);
    // Answers whether a recipient would be delivered (resolveAddress with
    // no logs); called in the SMTP session's thread.
    void checkRecipient(MxEvent_CheckRecipient& check);

  private:
    // Where a local recipient ends: a mailbox account, a remote forward
    // address, a failure with its reason and status string, or undecided
    // for now (the user database could not be read: `reason`).
    struct Resolution {
        enum Kind { kMailbox, kForward, kFailed, kDeferred } kind = kFailed;
        std::string name;
        std::string domain;
        std::string forward;
        std::string reason;
        const char* code = kUnknownAccount;
    };
    // Whether a domain is local, and the domain it resolves to.
    using LocalDomainTest =
        std::function<Module_IncomingQueue::DomainAnswer(const std::string& domain, std::string& resolved)>;
    // Follows the account `localPart` of `localDomain` through aliases and
    // forwards; `log`: the broken links and the deferrals are logged.
    Resolution resolveAddress(const std::string& localPart, std::string localDomain,
                              const LocalDomainTest& isLocal, bool log) const;
    void resolveRecipient(MxEvent_HandleLocalMessage& event, const std::string& rcpt,
                          const std::string& localPart, std::string localDomain);
};
