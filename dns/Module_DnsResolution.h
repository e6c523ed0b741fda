// The DNS resolution module: turns the recipients of outgoing mail into
// destinations (MX, then the parent domain's MX, then the address, then the
// same on the secondary server; RFC 5321 section 5.1), or sends everything
// to a smart host, and answers address lookups for the block-list checks.
// Several resolve events are worked on at once, each answered as soon as it
// is complete.  Recipients come from queued messages (checked when they were
// received); DNS answers are checked by the client.
//
// What the outgoing queue receives
// --------------------------------
// One MxEvent_NodeResolved per MxEvent_ResolveNode, with the same
// `messageId`; `nodes` holds one MxResolveNodeItem per recipient, in the
// order of `names` (`retryMark` false; `host` the recipient's domain):
//  - delivered: `address` lists the destination's addresses in preference
//    order, each followed by the host it belongs to in parentheses:
//    "192.0.2.1(mx1.example.org),192.0.2.2(mx2.example.org)"; a domain
//    without exchangers gives its own address: "192.0.2.7(example.org)".
//    Never 0.0.0.0, never an address of this host when the server listens on
//    port 25 (those exchangers, and every one after them in preference order,
//    are left out).
//  - temporary failure (a time-out, SERVFAIL and the like, a truncated or
//    unusable answer, or the DNS client did not start): `address` "timeout";
//    the message is to be retried.
//  - permanent failure: `address` "" (no exchanger has an address, the name
//    cannot be looked up), or "0.0.0.0(" + domain + ")" (the domain has no
//    exchanger and no address).  The message is bounced for that recipient.
//  - the mail would loop back to this host: `address` "", and `failedRcpts`
//    holds the recipient with `failedReasons` "550 5.4.6 Mail for <domain>
//    loops back to this host" (for the smart host: "550 5.4.6 Smart host
//    <address> is this host: mail loops back to it").
//  - smart host ("DnsForward"): one item for all recipients, `host`
//    "smarthost", `address` the smart host's dotted address (no DNS lookup),
//    or the loop failure above.  This holds also with "DnsHostName" 0.0.0.0.
//  - "DnsHostName" 0.0.0.0 without forwarding: no items at all.
//  - a command event (`isCommand`): one item for the one host in `names`,
//    `rcpts` holding one empty string.
//  - a recipient without a domain: an item with `host` "" and `address` "".
// Recipients of the same domain in one event share one lookup.  Up to
// kMaxEventsInFlight events are resolved at once, so a domain whose servers
// never answer delays only its own messages; later events wait in arrival
// order.  Answers come in the order their lookups finish.
//
// MxEvent_RequestAddress (synchronous): `resultCode` 0 and `resultAddress`
// the address ("127.0.0.2", or "0.0.0.0" when the name has none, "timeout"
// when no server answered); a failed response gives its code (1-15) and
// "*<code>"; without a DNS client 2 and "*2".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/MxThreadedNotifier.h"
#include "dns/DnsTransport.h"
#include "mail/DnsCacheExpiry.h"
#include "util/KvEvent.h"
#include "util/KvSyncObject.h"

class MxDnsConnection;
class MxEvent_ResolveNode;
class MxEvent_RequestAddress;

class Module_DnsResolution : public MxThreadedNotifier, public tarvex::DnsCacheExpiry {
  public:
    static constexpr int kModuleId = 8;
    static constexpr std::size_t kMaxEventsInFlight = 16;
    static constexpr int kSmtpPort = 25;

    Module_DnsResolution();
    ~Module_DnsResolution() override;

    void InitializeModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override;
    // Creates the DNS client.
    void SystemStarted() override;
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override;

    // Drops the expired records of the client's cache (nothing while there
    // is no client).  Also called by the retry manager.
    static void ExpireDnsCache();
    // The retry manager's tick: ExpireDnsCache.
    void ScanDnsCache() override { ExpireDnsCache(); }

    // Tests give the client a transport of their own.
    using TransportFactory = std::function<std::unique_ptr<DnsTransport>()>;
    static void SetTransportFactoryForTesting(TransportFactory factory);

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;

  private:
    struct Job;

    uint32_t ReadServerSetting(const std::string& key, const std::string& value, std::string& dotted) const;
    void OnResolveNode(std::unique_ptr<MxEvent_ResolveNode> event);
    // Drives the job, and each waiting event after it is answered, until
    // one waits for the DNS client.
    void ProcessCurrentEvent(Job& job);
    // Works on the job until it waits for an answer (false) or is complete.
    bool Drive(Job& job);
    // An answer of the DNS client for the job's lookup.
    void Deliver(Job& job, int code, const std::string& text);
    void NextRecipient(Job& job);
    void OnResolveResult(Job& job, int code, const std::string& text);
    void Settle(Job& job, const std::string& text);
    void AddItem(Job& job, const std::string& address, const std::string& loopReason);
    void StartLookup(Job& job, const std::string& name, bool mx);
    void SendNodeResolved(std::unique_ptr<MxEvent_ResolveNode> event);
    void AnswerForSmartHost(std::unique_ptr<MxEvent_ResolveNode> event);
    void ResolveAddressSync(MxEvent_RequestAddress& request);
    // The address list without 0.0.0.0 and without this host (and, in an
    // exchanger list, every exchanger after this host); `looped` tells that
    // this host was found.
    std::string WithoutThisHost(const std::string& list, bool& looped) const;
    bool IsThisHost(uint32_t address) const;
    std::shared_ptr<MxDnsConnection> Client() const;

    // Settings.
    std::string primaryText_, secondaryText_, smartHostText_;
    int port_ = 53;
    uint32_t primary_ = 0;
    uint32_t secondary_ = 0xFFFFFFFF;
    uint32_t smartHost_ = 0;
    bool forward_ = false;
    bool tryParent_ = false;
    int timeoutMs_ = 30000;
    bool loopCheck_ = true;  // the server listens on port 25
    std::vector<uint32_t> localAddresses_;

    KvEvent started_{true, false};
    KvSyncObject queueLock_;
    std::vector<std::unique_ptr<Job>> jobs_;                    // in flight
    std::deque<std::unique_ptr<MxEvent_ResolveNode>> waiting_;  // oldest first
};
