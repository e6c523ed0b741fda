// The DNS resolution module; see Module_DnsResolution.h for what it answers.
// A resolve event becomes a job that takes its recipients one at a time;
// each lookup's answer drives the job on in whichever thread delivers it,
// through one loop (Drive), so that answers from the cache never recurse.
#include "dns/Module_DnsResolution.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>

#include "core/MxEvent_SystemTimer.h"
#include "core/MxExceptions.h"
#include "dns/MyDnsConnection.h"
#include "mail/MxMailEvents.h"
#include "mail/MxMessageExceptions.h"
#include "util/KvIpv4.h"

namespace {

// The one DNS client of the process, for the static ExpireDnsCache.
std::mutex gClientLock;
// Null until SystemStarted has a running client, and again once the destructor has taken it. While
// it is null, jobs answer "timeout" and address requests answer code 2. Reads and writes hold
// gClientLock.
std::shared_ptr<MxDnsConnection> gClient;

// A function-local static is built on first use, so a test may set the factory before other
// statics of the program exist. Nothing locks it: it has to be set before SystemStarted reads it.
Module_DnsResolution::TransportFactory& TestTransportFactory() {
    static Module_DnsResolution::TransportFactory factory;
    return factory;
}

// The addresses stay in network byte order, as IsThisHost compares them. If getifaddrs fails the
// list is empty, and IsThisHost then knows only address 0 and the 127 range as this host. An
// interface may have a null ifa_addr, hence the test before its family is read.
std::vector<uint32_t> InterfaceAddresses() {
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            addresses.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace

// The state of one resolve event, driven by one thread at a time. NextRecipient, StartLookup,
// OnResolveResult and AddItem choose the next step in `next`, and Drive carries it out. It is held
// by pointer in jobs_, because lookup callbacks keep a reference to it while other jobs come and
// go.
struct Module_DnsResolution::Job {
    enum class Next { kRecipient, kLookup, kWaiting, kResult, kFinished };

    std::unique_ptr<MxEvent_ResolveNode> event;
    // Guards the whole job, but is let go around StartRequest, whose callback takes it in Deliver.
    // It is never held while queueLock_ is taken.
    std::mutex lock;
    Next next = Next::kRecipient;
    // True while a thread is inside Drive's loop. Deliver reads it under the lock to decide
    // whether that loop will see the answer or whether it must drive the job itself.
    bool driving = false;
    // Index of the next entry of event->names; one past the end reads as an empty name, which
    // finishes the job.
    std::size_t nextName = 0;
    // The lookup to start, or the answer that came.
    std::string lookupName;
    bool lookupMx = true;
    // The answer as Deliver left it: a code other than 0 is a temporary failure, and with code 0
    // the text decides.
    int code = 0;
    std::string text;
    // The recipient being resolved.
    bool primaryFailed = false, primaryTimedOut = false, mxMode = true, onSecondary = false,
         parentTried = false;
    // parentDomain is empty when there is no parent to try; recipient is empty for a command
    // event, which names a host and not a mailbox.
    std::string parentDomain, host, recipient;
    // What each domain of this event resolved to.
    struct Settled {
        std::string address;
        std::string loopReason;
    };
    // Keyed by host, so ten recipients of one domain cost one round of lookups. Time-outs are kept
    // too: the later recipients of that domain get the same "timeout" without a new wait.
    std::map<std::string, Settled> settled;
};

Module_DnsResolution::Module_DnsResolution() : MxThreadedNotifier(kModuleName, kModuleId) {}

// The thread is stopped first, so that no further event starts a lookup on a client that is going
// away.
Module_DnsResolution::~Module_DnsResolution() {
    StopThread();
    // No callback runs once the client is gone; then the jobs can go.
    std::shared_ptr<MxDnsConnection> client;
    {
        std::lock_guard hold(gClientLock);
        // Taken out under the lock but released after it: an answer delivered during the client's
        // shutdown can drive a job on into Client(), which takes this same lock and would
        // deadlock.
        client = std::move(gClient);
    }
    client.reset();
    KvLockGuard hold(queueLock_);
    jobs_.clear();
    waiting_.clear();
}

void Module_DnsResolution::SetTransportFactoryForTesting(TransportFactory factory) {
    TestTransportFactory() = std::move(factory);
}

// Returns a shared copy, so the client outlives the caller's use of it even if the destructor
// empties gClient meanwhile.
std::shared_ptr<MxDnsConnection> Module_DnsResolution::Client() const {
    std::lock_guard hold(gClientLock);
    return gClient;
}

// The copy lets ExpireRecords run without gClientLock held, so that lookups in other threads are
// not kept waiting by it.
void Module_DnsResolution::ExpireDnsCache() {
    std::shared_ptr<MxDnsConnection> client;
    {
        std::lock_guard hold(gClientLock);
        client = gClient;
    }
    if (client) client->ExpireRecords();
}

// Accepts a literal address or a host name, and gives the address both as a number and as text. A
// name that does not resolve throws, which makes InitializeModule fail rather than run with a
// server nobody can reach.
uint32_t Module_DnsResolution::ReadServerSetting(const std::string& key, const std::string& value,
                                                 std::string& dotted) const {
    std::string message;
    uint32_t address = 0;
    if (ParseIpv4Address(value, message, &address)) {
        dotted = tarvex::DottedAddress(address);
        return address;
    }
    ResolvedHost resolved;
    if (!ResolveHostName(value, message, resolved))
        throw MxException_RemoteAddressNotResolved("Unable to resolve remote name '" + value +
                                                   "':" + message);
    dotted = resolved.addressText;
    std::memcpy(&address, resolved.address.data(), 4);
    return address;
}

void Module_DnsResolution::InitializeModule() {
    const std::string primary = GetMandatoryConfigString("DnsHostName");
    primary_ = ReadServerSetting("DnsHostName", primary, primaryText_);
    LogTrace(3, "Primary Dns Address: {}", primaryText_);
    const std::string secondary = GetConfigString("DnsSecondHostName");
    if (!secondary.empty()) {
        secondary_ = ReadServerSetting("DnsSecondHostName", secondary, secondaryText_);
        LogTrace(3, "Secondary Dns Address: {}", secondaryText_);
    }
    port_ = GetConfigInteger("DnsHostPort", 53);
    // A value such as 0 or 70000 falls back to 53 with a warning; the module still starts.
    if (port_ < 1 || port_ > 65535) {
        LogWarning(1, "Dns port {} is not a port; 53 is used.", port_);
        port_ = 53;
    }
    LogTrace(3, "Remote Dns Port: {}", port_);
    forward_ = GetConfigInteger("DnsForward", 0) != 0;
    LogTrace(3, "Forward Mail To Remote Host: {}", forward_ ? 1 : 0);
    tryParent_ = GetConfigInteger("DnsTryParentIfFails", 0) != 0;
    if (forward_) {
        const std::string smartHost = GetMandatoryConfigString("DnsSmartHost");
        smartHost_ = ReadServerSetting("DnsSmartHost", smartHost, smartHostText_);
        LogTrace(3, "Remote Host To Forward To: {}", smartHostText_);
    }
    timeoutMs_ = GetConfigInteger("DnsRequestTimeout", 30000);
    // Zero or less would leave lookups with no usable time-out, and ResolveAddressSync derives its
    // own bound from this value.
    if (timeoutMs_ <= 0) timeoutMs_ = 30000;
    LogTrace(3, "Dns Request Timeout: {}ms", timeoutMs_);
    // A destination on this host is a loop only where the client session
    // connects, port 25.
    loopCheck_ = GetConfigIntegerFrom("SmtpReceiver", "SmtpHostPort", kSmtpPort) == kSmtpPort;
    // Read once here, not at each lookup: an address the host gains later is not recognised as its
    // own by the loop check.
    localAddresses_ = InterfaceAddresses();
    // The event comes back through HandleQueuedEvent, which expires the client's cached records.
    // In spite of the timer's name, neither jobs_ nor waiting_ is touched.
    AddTimer(60000, "TimeoutDnsQueue");
}

void Module_DnsResolution::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventNodeResolved);
}

void Module_DnsResolution::RegisterResponses() {
    RegisterAsyncResponse(tarvex::kEventResolveNode);
    RegisterSyncResponse(tarvex::kEventRequestAddress);
}

void Module_DnsResolution::SystemStarted() {
    // With resolution off there is nothing to ask.
    if (primaryText_ != "0.0.0.0") {
        try {
            std::unique_ptr<DnsTransport> transport;
            if (TestTransportFactory()) transport = TestTransportFactory()();
            auto client = std::make_shared<MyDnsConnection>(
                primary_, secondary_, port_, static_cast<uint32_t>(timeoutMs_), std::move(transport));
            if (client->StartStream(50)) {
                std::lock_guard hold(gClientLock);
                // Published only after StartStream succeeded, so whoever gets a client from
                // Client() gets a started one.
                gClient = std::move(client);
            } else {
                KvString error;
                client->TakeLastError(error);
                LogError(0, "Dns client not started: " + error);
            }
        } catch (const std::exception& e) {
            LogError(0, std::string("Dns client not started: ") + e.what());
        } catch (...) {
            LogError(0, "Dns client not started.");
        }
    }
    // Set on each path, also when resolution is off or the client failed: OnResolveNode waits for
    // it, and would otherwise hold its event until the module stops.
    started_.Set();
}

bool Module_DnsResolution::HandleSyncEvent(int, MxNotifyEvent& event) {
    if (event.GetEventId() != tarvex::kEventRequestAddress) return false;
    ResolveAddressSync(static_cast<MxEvent_RequestAddress&>(event));
    return true;
}

// The event id is what makes the downcast valid. Ownership passes on only for a resolve event; in
// the other cases it stays with the caller.
void Module_DnsResolution::HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) {
    switch (event->GetEventId()) {
        case tarvex::kEventResolveNode:
            OnResolveNode(
                std::unique_ptr<MxEvent_ResolveNode>(static_cast<MxEvent_ResolveNode*>(event.release())));
            break;
        case tarvex::kEventSystemTimer:
            ExpireDnsCache();
            break;
        default:
            throw MxException_EventNotHandled(event.get(), this);
    }
}

void Module_DnsResolution::OnResolveNode(std::unique_ptr<MxEvent_ResolveNode> event) {
    // The smart host needs no lookup, so it works with resolution off too.
    if (forward_) {
        AnswerForSmartHost(std::move(event));
        return;
    }
    // With resolution off, the event is answered at once with the nodes it arrived with and none
    // added.
    if (primaryText_ == "0.0.0.0") {
        SendNodeResolved(std::move(event));
        return;
    }
    LogTrace(3, "Message {:08x} has addresses to be resolved", event->messageId);
    Job* job = nullptr;
    {
        KvLockGuard hold(queueLock_);
        // At most kMaxEventsInFlight jobs exist at once. Further events wait in order of arrival,
        // and ProcessCurrentEvent starts one each time a job ends.
        if (jobs_.size() >= kMaxEventsInFlight) {
            waiting_.push_back(std::move(event));
        } else {
            jobs_.push_back(std::make_unique<Job>());
            // The pointer stays good after the lock is released, because the container holds the
            // job by unique_ptr and moving its elements does not move the job.
            job = jobs_.back().get();
            job->event = std::move(event);
        }
    }
    if (!job) {
        LogTrace(3, "DNS request added to end of queue.");
        return;
    }
    if (!started_.IsSet()) {
        LogTrace(3, "Waiting for DNS client to start...");
        // The wait is cut into steps of kIdleWaitMs so that a stop of the module is noticed
        // between them.
        while (!started_.Wait(kIdleWaitMs))
            if (!IsRunning()) return;  // the job is dropped with the module
    }
    if (!Client()) {
        // Every recipient is answered "timeout" (Drive sees no client), so
        // each message is retried rather than lost.
        LogTrace(3, "DNS client start failed.");
    } else {
        LogTrace(3, "DNS client started.");
    }
    ProcessCurrentEvent(*job);
}

// All recipients up to the first empty name share one item, since they go to the same address.
// When the smart host is this host, the address stays empty and each recipient gets the same
// reason, so failedRcpts and failedReasons match index by index.
void Module_DnsResolution::AnswerForSmartHost(std::unique_ptr<MxEvent_ResolveNode> event) {
    auto item = std::make_unique<MxResolveNodeItem>();
    for (const std::string& name : event->names) {
        if (name.empty()) break;
        item->rcpts.push_back(name);
    }
    item->host = "smarthost";
    if (loopCheck_ && IsThisHost(smartHost_)) {
        item->failedRcpts = item->rcpts;
        item->failedReasons.assign(item->rcpts.size(), "550 5.4.6 Smart host " + smartHostText_ +
                                                           " is this host: mail loops back to it");
        LogWarning(1, "Smart host {} is this host: mail for message {:08x} loops back to it.", smartHostText_,
                   event->messageId);
    } else {
        item->address = smartHostText_;
    }
    event->nodes.push_back(std::move(item));
    LogTrace(3, "Message {:08x} marked with forward address {}", event->messageId, smartHostText_);
    SendNodeResolved(std::move(event));
}

void Module_DnsResolution::SendNodeResolved(std::unique_ptr<MxEvent_ResolveNode> event) {
    auto answer = std::make_unique<MxEvent_NodeResolved>();
    answer->nodes = std::move(event->nodes);
    answer->messageId = event->messageId;
    LogTrace(3, "Message id {:08x} finished resolving", answer->messageId);
    PostAsyncEvent(std::move(answer));
}

// Drives a job and, if it finished, answers its event and goes on with the oldest waiting one in
// the same thread, as a loop rather than by recursion. When Drive returns false the job must not
// be touched again: another thread may already have finished and erased it.
void Module_DnsResolution::ProcessCurrentEvent(Job& first) {
    Job* job = &first;
    while (job && Drive(*job)) {
        std::unique_ptr<MxEvent_ResolveNode> done;
        Job* next = nullptr;
        {
            KvLockGuard hold(queueLock_);
            for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
                if (it->get() != job) continue;
                // The event is moved out before the erase destroys the job, and is posted only
                // after queueLock_ is released.
                done = std::move((*it)->event);
                jobs_.erase(it);
                break;
            }
            // One job left and at most one is added, so the number in flight never passes the
            // limit.
            if (!waiting_.empty()) {
                jobs_.push_back(std::make_unique<Job>());
                next = jobs_.back().get();
                next->event = std::move(waiting_.front());
                waiting_.pop_front();
            }
        }
        if (done) SendNodeResolved(std::move(done));
        job = next;
    }
}

// Runs the job's steps until it is finished (true) or waits for an answer from another thread
// (false). An answer that comes during StartRequest only changes `next` to kResult, and the loop
// picks it up on its following turn.
bool Module_DnsResolution::Drive(Job& job) {
    std::unique_lock lock(job.lock);
    job.driving = true;
    for (;;) {
        switch (job.next) {
            case Job::Next::kRecipient:
                NextRecipient(job);
                break;
            case Job::Next::kResult:
                OnResolveResult(job, job.code, job.text);
                break;
            case Job::Next::kLookup: {
                // Set before the request starts: an answer may come before StartRequest returns,
                // and setting it afterwards would overwrite kResult and leave the job waiting for
                // good.
                job.next = Job::Next::kWaiting;
                const std::string name = job.lookupName;
                const bool mx = job.lookupMx;
                const bool secondary = job.onSecondary;
                std::shared_ptr<MxDnsConnection> client = Client();
                // The callback may run in this very thread and lock the job in Deliver; std::mutex
                // is not recursive, so holding it here would deadlock.
                lock.unlock();
                if (client) {
                    client->StartRequest(
                        name, secondary, mx,
                        [this, &job](int code, const std::string& text) { Deliver(job, code, text); }, false,
                        true);
                } else {
                    Deliver(job, 0, "timeout");
                }
                lock.lock();
                break;
            }
            case Job::Next::kWaiting:
                // The answer drives the job on.
                job.driving = false;
                return false;
            case Job::Next::kFinished:
                job.driving = false;
                return true;
        }
    }
}

// Records the answer, then either leaves it to the running loop or becomes the driver. Since
// `driving` and `next` change under one lock, just one of the two happens: Drive sees kResult when
// it locks again, or it has already cleared `driving` and this thread goes on.
void Module_DnsResolution::Deliver(Job& job, int code, const std::string& text) {
    {
        std::lock_guard hold(job.lock);
        job.code = code;
        job.text = text;
        job.next = Job::Next::kResult;
        if (job.driving) return;  // the loop that started the lookup picks it up
    }
    ProcessCurrentEvent(job);
}

// Resets the state of the previous recipient, then does one of three things: finishes the job on
// an empty name, adds an item without a lookup, or asks for the host's exchangers.
void Module_DnsResolution::NextRecipient(Job& job) {
    MxEvent_ResolveNode& e = *job.event;
    job.primaryFailed = job.primaryTimedOut = false;
    job.mxMode = true;
    job.onSecondary = false;
    job.parentTried = false;
    const std::string next = job.nextName < e.names.size() ? e.names[job.nextName++] : std::string();
    if (e.isCommand) {
        job.recipient.clear();
        job.host = next;
        LogTrace(5, "Command address extracted: " + job.host);
        // A command event names one host.
        job.nextName = e.names.size();
    } else {
        job.recipient = next;
        if (next.empty()) {
            LogTrace(3, "Message {:08x} has finished resolving addresses", e.messageId);
            job.host.clear();
        } else {
            LogTrace(3, "Message {:08x} has extracted the next address to resolve: {}", e.messageId, next);
            std::string local, domain, message;
            if (!SplitAddress(next, local, domain, message)) domain.clear();
            job.host = domain;
            if (domain.empty()) {
                // Nothing to look up; the others still are.
                LogWarning(1, "Message {:08x}: recipient {} has no domain.", e.messageId, next);
                AddItem(job, {}, {});
                return;
            }
        }
    }
    if (job.host.empty()) {
        job.next = Job::Next::kFinished;
        return;
    }
    if (auto known = job.settled.find(job.host); known != job.settled.end()) {
        AddItem(job, known->second.address, known->second.loopReason);
        return;
    }
    LogTrace(3, "Message {:08x} requires resolution for: {}", e.messageId, job.host);
    job.parentDomain.clear();
    if (tryParent_) {
        const std::size_t dot = job.host.find('.');
        // A parent is used only if it still has a dot: "a.b.com" gives "b.com", while "b.com"
        // gives none, so a top-level domain is never asked.
        if (dot != std::string::npos && job.host.find('.', dot + 1) != std::string::npos)
            job.parentDomain = job.host.substr(dot + 1);
    }
    StartLookup(job, job.host, true);
}

// Only notes the lookup; Drive starts it on its next turn, when it can release the job's lock.
void Module_DnsResolution::StartLookup(Job& job, const std::string& name, bool mx) {
    job.lookupName = name;
    job.lookupMx = mx;
    job.next = Job::Next::kLookup;
}

// Chooses the next lookup or settles the host. On each server the order is the host's exchangers,
// the parent's exchangers if there is a parent, then the host's own address. Only a failure moves
// along this row; a temporary error leaves it at once for the secondary server, where the row
// starts again, or settles if there is none.
void Module_DnsResolution::OnResolveResult(Job& job, int code, const std::string& text) {
    // Temporary: time-outs, SERVFAIL and the like.  Failed: nothing there
    // ("" for no exchanger; for an address, no answer to use).
    const bool temporary = code != 0 || tarvex::EqualsNoCase(text, "timeout");
    const bool failed = !temporary && (text.empty() || (!job.mxMode && text == "0.0.0.0"));
    if (failed)
        LogTrace(3, "Dns Request failed.");
    else if (temporary)
        LogTrace(3, "Dns Request timed out.");
    else
        LogTrace(3, "Dns Response: {}", text);
    // Each answer of the primary overwrites the one before, so the last counts: no exchanger
    // followed by a time-out on the address leaves primaryFailed false.
    if (!job.onSecondary) {
        job.primaryFailed = failed;
        job.primaryTimedOut = temporary;
    }
    if (failed && job.mxMode) {
        if (!job.parentDomain.empty() && !job.parentTried) {
            job.parentTried = true;
            LogTrace(3, "Dns mx failed, trying parent");
            StartLookup(job, job.parentDomain, true);
        } else {
            // The address is asked for the host itself, also after the parent was tried.
            job.mxMode = false;
            job.parentTried = false;
            LogTrace(3, "Dns mx failed, trying address");
            StartLookup(job, job.host, false);
        }
        return;
    }
    if ((failed || temporary) && !job.onSecondary && secondary_ != MxDnsConnection::kNoServer) {
        job.onSecondary = true;
        job.mxMode = true;
        job.parentTried = false;
        LogTrace(3, "Dns address failed, trying mx secondary");
        StartLookup(job, job.host, true);
        return;
    }
    // No error code ever becomes a destination.
    std::string address = temporary ? "timeout" : text;
    // The primary had answered that nothing is there, and only the secondary timed out. The
    // definite answer wins, so the result is empty and not "timeout".
    if (job.primaryFailed && temporary) address.clear();
    Settle(job, address);
}

void Module_DnsResolution::Settle(Job& job, const std::string& text) {
    LogTrace(3, "Dns host {} resolved to {}", job.host, text);
    std::string address = text;
    std::string loopReason;
    const bool noAddress = !job.mxMode && text.starts_with("0.0.0.0");
    if (job.mxMode && text == kDnsNullMxResult) {
        // RFC 7505: the domain says it takes no mail; no other lookup helps.
        address.clear();
        loopReason = "556 5.1.10 Recipient address has null MX";
        LogTrace(3, "Domain {} has a null MX: it takes no mail.", job.host);
    } else if (!address.empty() && address != "timeout" && !noAddress) {
        bool looped = false;
        address = WithoutThisHost(text, looped);
        // A list emptied without `looped` held no usable address at all; that gives an empty
        // address but no loop reason.
        if (address.empty() && looped) {
            loopReason = "550 5.4.6 Mail for " + job.host + " loops back to this host";
            LogWarning(1, "Mail for {} loops back to this host ({}).", job.host, text);
        }
    }
    job.settled[job.host] = {address, loopReason};
    AddItem(job, address, loopReason);
}

// Adds one item per recipient and returns the job to kRecipient. With a reason, the recipient is
// also listed as failed, with the reason at the same index.
void Module_DnsResolution::AddItem(Job& job, const std::string& address, const std::string& loopReason) {
    auto item = std::make_unique<MxResolveNodeItem>();
    item->rcpts.push_back(job.recipient);
    item->host = job.host;
    item->address = address;
    item->retryMark = false;
    if (!loopReason.empty()) {
        item->failedRcpts = item->rcpts;
        item->failedReasons.push_back(loopReason);
    }
    job.event->nodes.push_back(std::move(item));
    job.next = Job::Next::kRecipient;
}

bool Module_DnsResolution::IsThisHost(uint32_t address) const {
    // The address is in network byte order, so its first byte in memory is the first octet on any
    // machine, and 127 there means loopback.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    if (address == 0 || b[0] == 127) return true;
    return std::find(localAddresses_.begin(), localAddresses_.end(), address) != localAddresses_.end();
}

// Reads entries split by commas, each an address with an optional part in parentheses, and keeps
// them whole and in order. If the second of three entries is this host, only the first is kept and
// `looped` is set; if the first is, nothing is kept and Settle reports a loop. Entries that do not
// parse are skipped.
std::string Module_DnsResolution::WithoutThisHost(const std::string& list, bool& looped) const {
    std::string kept;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        in_addr parsed{};
        if (::inet_pton(AF_INET, item.substr(0, item.find('(')).c_str(), &parsed) != 1 || parsed.s_addr == 0)
            continue;
        if (loopCheck_ && IsThisHost(parsed.s_addr)) {
            // RFC 5321 section 5.1: this host and every exchanger it
            // prefers less are left out.
            looped = true;
            break;
        }
        kept.append(kept.empty() ? "" : ",").append(item);
    }
    return kept;
}

// Blocks the calling thread for one address lookup on the primary server. Unlike a job it tries
// neither exchangers nor the secondary, and hands the client's code and text on as they came.
void Module_DnsResolution::ResolveAddressSync(MxEvent_RequestAddress& request) {
    std::shared_ptr<MxDnsConnection> client = Client();
    if (!client) {
        request.resultCode = 2;
        request.resultAddress = "*2";
        return;
    }
    struct Completion {
        std::mutex lock;
        std::condition_variable done;
        bool ended = false;
        int code = 0;
        std::string text;
    };
    // Shared with the callback, which may still run after the wait below has given up and this
    // function has returned.
    auto completion = std::make_shared<Completion>();
    client->StartRequest(
        request.name, false, false,
        [completion](int code, const std::string& text) {
            std::lock_guard hold(completion->lock);
            completion->code = code;
            completion->text = text;
            completion->ended = true;
            completion->done.notify_all();
        },
        false, request.withNames != 0);
    // The request always ends within its time-out and a step; the bound is
    // only a guard.
    std::unique_lock hold(completion->lock);
    // With a time-out of 30000 the bound is 35 seconds. The predicate also covers an answer that
    // came before the wait began, whose notification nobody heard.
    if (!completion->done.wait_for(hold, std::chrono::milliseconds(timeoutMs_ + 5000),
                                   [&] { return completion->ended; })) {
        request.resultCode = 0;
        request.resultAddress = "timeout";
        return;
    }
    request.resultCode = completion->code;
    request.resultAddress = completion->text;
}
