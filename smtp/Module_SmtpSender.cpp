// The SMTP sender module: job dispatch over the destination entries and the
// answers to the outgoing queue.
#include "smtp/Module_SmtpSender.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "mail/MxMailEvents.h"
#include "mail/MxMessageExceptions.h"
#include "smtp/SmtpClientSessionFactory.h"

namespace {

// Every recipient not yet placed waits for a retry, with `reason`.
void DeferRemaining(MxResolveNodeItem* node, const std::string& reason) {
    if (!node) return;
    for (auto& rcpt : node->rcpts) {
        // An empty slot holds no address and gets no entry in either list. Pushing to both lists
        // together keeps deferredRcpts and deferredReasons matched index by index.
        if (rcpt.empty()) continue;
        node->deferredRcpts.push_back(std::move(rcpt));
        node->deferredReasons.push_back(reason);
    }
    node->rcpts.clear();
}

// Before the next entry: what this destination has not delivered and not
// refused for good goes back to be sent again.
void ReturnDeferred(MxResolveNodeItem* node) {
    if (!node) return;
    // Only the addresses go back. The old reasons are dropped because the next destination
    // produces its own, so a caller that may need them must copy them first, as ReportJobResult
    // does.
    for (auto& rcpt : node->deferredRcpts) node->rcpts.push_back(std::move(rcpt));
    node->deferredRcpts.clear();
    node->deferredReasons.clear();
}

// "10.0.0.1(mx.example.org), 10.0.0.2" -> "10.0.0.1(mx.example.org)" and the rest.
std::string TakeEntry(std::string& destination) {
    const size_t comma = destination.find(',');
    std::string entry = destination.substr(0, comma);
    const size_t rest =
        comma == std::string::npos ? destination.size() : destination.find_first_not_of(", ", comma);
    destination.erase(0, rest == std::string::npos ? destination.size() : rest);
    const size_t first = entry.find_first_not_of(' ');
    const size_t last = entry.find_last_not_of(' ');
    // A blank entry comes back as an empty string while the destination still shrinks, so callers
    // can loop until one is usable.
    return first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
}

uint64_t NowMs() {
    // The steady clock does not jump when the system time is set. Expire and Offer must both be
    // given times from this clock, or idle times would be compared wrongly.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

// The pool starts with default limits. InitializeModule sets the configured ones and clamps them:
// a message limit of 0 becomes 1, a negative idle time becomes 0.
Module_SmtpSender::Module_SmtpSender() : MxThreadedNotifier("SmtpSender", kModuleId), pool_({}) {}

Module_SmtpSender::~Module_SmtpSender() {
    // The thread runs ThreadLoop on this object and uses pool_, so it has to end before the
    // members are destroyed.
    StopThread();
}

void Module_SmtpSender::InitializeModule() {
    for (const char* key : {"TotalLocalConnections", "LocalConnections", "SentMessages"})
        SetStatistic(key, 0);
    // As many connections wait as messages may be in delivery at once.
    pool_.SetLimits(
        {std::max(1, GetConfigInteger("MaxMessagesPerConnection", kDefaultMessagesPerConnection)),
         static_cast<uint32_t>(std::max(0, GetConfigInteger("ConnectionIdleTime", kDefaultIdleMs))),
         static_cast<size_t>(
             std::max(1, GetConfigIntegerFrom("OutgoingQueue", "MaximumOutgoingConnections", 2)))});
    const std::string policy = GetConfigString("TlsPolicy", "may");
    // An unknown word stops the start instead of falling back to a default, so a typing error
    // cannot quietly weaken the policy.
    if (!tarvex::SmtpClientSecurity::ParsePolicy(policy, tlsPolicy_))
        throw MxException_ModuleInitializationFailed(
            this, "\"TlsPolicy\" must be may, encrypt, verify or none, not '" + policy + "'.");
    std::string error;
    // This context is made under every policy, the verifying one only for "verify" and only after
    // this one succeeded. The error text therefore belongs to the call that failed.
    anyCertificate_ = tarvex::MakeClientContext(false, error);
    if (anyCertificate_ && tlsPolicy_ == tarvex::SmtpClientSecurity::Policy::kVerify)
        verifying_ = tarvex::MakeClientContext(true, error);
    if (!anyCertificate_ || (tlsPolicy_ == tarvex::SmtpClientSecurity::Policy::kVerify && !verifying_))
        throw MxException_ModuleInitializationFailed(this, error);
    smartHostPort_ = GetConfigIntegerFrom("DnsResolution", "SmartHostPort", 25);
    smartHostUser_ = GetConfigStringFrom("DnsResolution", "SmartHostUser");
    smartHostPassword_ = GetConfigStringFrom("DnsResolution", "SmartHostPassword");
    LogTrace(3, "TLS policy: {}{}", tarvex::SmtpClientSecurity::PolicyName(tlsPolicy_),
             smartHostUser_.empty() ? "" : "; the smart host login is '" + smartHostUser_ + "'");
}

namespace {
bool ForSmartHost(const MxEvent_SendMessage& job) {
    // A job without a node counts as ordinary. The smart host's port, login and implicit TLS all
    // hang on this test, so they stay away from other destinations.
    return job.node && job.node->host == "smarthost";
}
}  // namespace

int Module_SmtpSender::PortFor(const MxEvent_SendMessage& job) const {
    // A port outside 1 to 65535 is not passed on: 587 gives 587, while 0 or 70000 gives -1, as
    // does any job not for the smart host.
    return ForSmartHost(job) && smartHostPort_ > 0 && smartHostPort_ < 65536 ? smartHostPort_ : -1;
}

tarvex::SmtpClientSecurity Module_SmtpSender::SecurityFor(const MxEvent_SendMessage& job,
                                                          const std::string& address,
                                                          const std::string& name) {
    tarvex::SmtpClientSecurity security;
    security.policy = tlsPolicy_;
    security.context =
        tlsPolicy_ == tarvex::SmtpClientSecurity::Policy::kVerify ? verifying_ : anyCertificate_;
    // Without a host name the address itself serves as the server name.
    security.serverName = name.empty() ? address : name;
    if (ForSmartHost(job)) {
        // On port 465 TLS starts with the connection (RFC 8314), with no STARTTLS first.
        security.implicitTls = smartHostPort_ == 465;
        security.user = smartHostUser_;
        security.password = smartHostPassword_;
        // A login goes only over TLS, whatever the policy.
        if (!security.user.empty() && security.policy == tarvex::SmtpClientSecurity::Policy::kNone)
            security.policy = tarvex::SmtpClientSecurity::Policy::kEncrypt;
    }
    std::lock_guard hold(plainLock_);
    // The mark left by RetryWithoutTls is used up here, so it covers one session and the next one
    // to this address tries TLS again. A policy that requires TLS never takes it.
    if (auto it = plainOnce_.find(address); it != plainOnce_.end() && !security.TlsRequired()) {
        plainOnce_.erase(it);
        security.plainOnly = true;
    }
    return security;
}

void Module_SmtpSender::RetryWithoutTls(std::unique_ptr<MxEvent_SendMessage> job, const std::string& entry,
                                        const std::string& address) {
    {
        // The mark has to be set before the dispatch so that the new session finds it. The inner
        // block frees the lock first, because SecurityFor takes the same lock.
        std::lock_guard hold(plainLock_);
        plainOnce_.insert(address);
    }
    DispatchFresh(std::move(job), entry);
}

void Module_SmtpSender::SystemStopping() {
    pool_.Close();
}

void Module_SmtpSender::ThreadLoop() {
    while (IsRunning()) {
        // The wait is cut to the time the pool returns, so idle connections are expired even when
        // no event arrives. The kIdleWaitMs bound makes the loop look at IsRunning again.
        const uint32_t due = pool_.Expire(NowMs());
        std::unique_ptr<MxNotifyEvent> event = WaitForEvent(std::min<uint32_t>(kIdleWaitMs, due));
        if (event) HandleGuarded(event);
    }
}

bool Module_SmtpSender::OfferConnection(const std::string& entry, tarvex::SmtpReusableConnection& connection,
                                        int carried) {
    return pool_.Offer(entry, connection, carried, NowMs());
}

void Module_SmtpSender::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventSentMessage);
    RegisterAsyncRequest(tarvex::kEventNotSentMessage);
}

void Module_SmtpSender::RegisterResponses() {
    RegisterAsyncResponse(tarvex::kEventSendMessage);
}

void Module_SmtpSender::HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) {
    // The event id is what makes the static_cast below valid, so any other event must be turned
    // away first.
    if (event->GetEventId() != tarvex::kEventSendMessage)
        throw MxException_EventNotHandled(event.get(), this);
    std::unique_ptr<MxEvent_SendMessage> job(static_cast<MxEvent_SendMessage*>(event.release()));
    Adopt(*job);
    // DispatchJob returns false only when no usable entry is left, and the job is then still held
    // here to be answered.
    if (!DispatchJob(job) && job) {
        DeferRemaining(job->node, "Destination has no address to send to.");
        AnswerNotSent(std::move(job), false, false, "Destination has no address to send to.", {}, {}, {});
    }
}

void Module_SmtpSender::Adopt(MxEvent_SendMessage& job) {
    job.senderModule = this;
    // The destination is a working copy that TakeEntry eats up host by host, while node->address
    // stays whole. Without a node it is empty and the job is answered as having no address.
    job.destination = job.node ? job.node->address : std::string();
}

bool Module_SmtpSender::HandleAsyncEvent(int senderId, std::unique_ptr<MxNotifyEvent>& event) {
    if (event && event->GetEventId() == tarvex::kEventSendMessage &&
        !static_cast<MxEvent_SendMessage&>(*event).isCommand) {
        std::unique_ptr<MxEvent_SendMessage> job(static_cast<MxEvent_SendMessage*>(event.release()));
        Adopt(*job);
        std::string rest = job->destination;
        const std::string entry = TakeEntry(rest);
        // The job must carry only the remaining hosts when the pool takes it, since a later
        // failure continues from there. For "A, B" it goes out with "B", and if Place declines,
        // "A, B" is put back and the event goes to the base class.
        const std::string all = std::exchange(job->destination, rest);
        if (!entry.empty() && pool_.Place(entry, job)) return true;
        job->destination = all;
        event = std::move(job);
    }
    return MxThreadedNotifier::HandleAsyncEvent(senderId, event);
}

bool Module_SmtpSender::OpenSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job,
                                    std::string& error) {
    // An opener, when set, replaces the lookup of the receiver module altogether.
    if (opener_) return opener_(entry, job, error);
    auto* core = MxEventNotifierCore::GetInstance();
    // The result is null when there is no core, no such module, or a module that does not
    // implement the factory interface. All three end in the same error.
    auto* receiver =
        core ? dynamic_cast<SmtpClientSessionFactory*>(core->FindModule("SmtpReceiver")) : nullptr;
    if (!receiver) {
        error = "497 Cannot create local node to connect to remote server.";
        return false;
    }
    return receiver->OpenClientSession(entry, job, PortFor(*job), error);
}

bool Module_SmtpSender::DispatchJob(std::unique_ptr<MxEvent_SendMessage>& job) {
    std::string entry;
    while (entry.empty() && !job->destination.empty()) entry = TakeEntry(job->destination);
    // Blank entries were skipped above, so this means the list is used up. A taken entry is
    // already gone from the destination, which is why a retry moves on to the next host.
    if (entry.empty()) return false;
    // A waiting connection carries messages only; a command job has a session of its own.
    if (!job->isCommand && pool_.Place(entry, job)) return true;
    return OpenOrAnswer(entry, job);
}

void Module_SmtpSender::WithdrawConnection(tarvex::SmtpReusableConnection& connection,
                                           const std::string& entry) {
    // Jobs given back by the pool get a new session to the same entry. They bypass the pool, so
    // they cannot land on another waiting connection.
    for (auto& job : pool_.Withdraw(connection)) DispatchFresh(std::move(job), entry);
}

void Module_SmtpSender::DispatchFresh(std::unique_ptr<MxEvent_SendMessage> job, const std::string& entry) {
    // The result can be ignored: OpenOrAnswer returns true on every path, with the job either
    // handed on or answered.
    OpenOrAnswer(entry, job);
}

bool Module_SmtpSender::OpenOrAnswer(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job) {
    std::string error;
    if (OpenSession(entry, job, error)) return true;
    if (!job) return true;  // the opener answered it
    LogWarning(0, "Failure to establish remote node for connection.");
    const std::string address = entry.substr(0, entry.find('('));
    DeferRemaining(job->node, error.empty() ? kUnspecifiedError : error);
    AnswerNotSent(std::move(job), false, false, error, {}, {}, address);
    return true;
}

void Module_SmtpSender::ReportJobResult(bool sent, std::unique_ptr<MxEvent_SendMessage> job, bool fatal,
                                        bool temporary, const std::string& transcript,
                                        const std::string& errorText, const std::string& logPrefix,
                                        const std::string& nodeName, const std::string& nodeAddress) {
    if (!job) throw MxException_InvalidMessageSent(this);
    // For a command job `sent` is ignored and every command needs a reply: 2 replies to 3 commands
    // is a failure.
    const bool success = job->isCommand ? static_cast<int>(job->replies.size()) == job->commandCount : sent;
    if (success) {
        LogTrace(2, logPrefix + "Message sent.");
        auto answer = std::make_unique<MxEvent_SentMessage>();
        answer->messageId = job->messageId;
        answer->remoteHost = nodeName;
        answer->remoteAddress = nodeAddress;
        PostAsyncEvent(std::move(answer));
        return;
    }
    // Fatal wins when both flags are set. With neither set the job also takes the other branch and
    // no further host is tried.
    if (temporary && !fatal) {
        LogTrace(2, logPrefix + "Transient error sending message: " + errorText);
        // The next host gets every recipient this one did not take for good.
        if (!job->destination.empty()) {
            // Copies are needed because ReturnDeferred empties both lists, and the dispatch may
            // still find only blank entries.
            std::vector<std::string> saved =
                job->node ? job->node->deferredRcpts : std::vector<std::string>();
            std::vector<std::string> reasons =
                job->node ? job->node->deferredReasons : std::vector<std::string>();
            ReturnDeferred(job->node);
            // After true the job belongs to someone else or has been answered, so nothing here may
            // touch it.
            if (DispatchJob(job)) return;
            // No usable entry after all: the recipients wait as they were.
            if (job->node) {
                // ReturnDeferred moved the deferred recipients into rcpts. Without this clear they
                // would stand in both lists once the copies are restored.
                job->node->rcpts.clear();
                job->node->deferredRcpts = std::move(saved);
                job->node->deferredReasons = std::move(reasons);
            }
        }
    } else {
        LogTrace(2, logPrefix + "Fatal error sending message: " + errorText);
    }
    AnswerNotSent(std::move(job), fatal, temporary && !fatal, errorText, transcript, nodeName, nodeAddress);
}

void Module_SmtpSender::AnswerNotSent(std::unique_ptr<MxEvent_SendMessage> job, bool fatal, bool temporary,
                                      std::string errorText, const std::string& transcript,
                                      const std::string& nodeName, const std::string& nodeAddress) {
    // The answer carries the message id but no recipients. Their state stays in the node, so
    // callers must have filled its deferred lists before this call.
    auto answer = std::make_unique<MxEvent_NotSentMessage>();
    answer->messageId = job->messageId;
    answer->fatal = fatal;
    answer->temporary = temporary;
    answer->errorText = errorText.empty() ? kUnspecifiedError : std::move(errorText);
    answer->sessionLog = transcript;
    answer->remoteHost = nodeName;
    answer->remoteAddress = nodeAddress;
    PostAsyncEvent(std::move(answer));
}
