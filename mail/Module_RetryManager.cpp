// The retry manager's schedule, host books, timer and reports.  Its
// synchronous handlers run in the threads of the modules that ask (the
// outgoing and the incoming queue); the lock guards the books and the
// waiting messages against the timer in this module's own thread.
#include "mail/Module_RetryManager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/MxEventNotifierCore.h"
#include "core/MxEvent_SystemTimer.h"
#include "core/MxExceptions.h"
#include "core/TickCount.h"
#include "mail/DeliveryReport.h"
#include "mail/DnsCacheExpiry.h"
#include "mail/MessageFiles.h"
#include "mail/Module_OutgoingQueue.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/MxMailEvents.h"
#include "mail/PrimaryDomain.h"
#include "msgauth/DkimKeyFiles.h"
#include "msgauth/DkimSigner.h"
#include "platform/AtomicFile.h"
#include "platform/ControlChannel.h"
#include "platform/InstallRoot.h"

namespace {

// Statistics section with a counter per host name: how many messages in the books wait for that
// host. setHosts moves the counters by one up or down, so the section has to start empty for them
// to agree with the books.
constexpr const char* kNodesSection = "RetryNodes";

// The host names of `nodes` that failed as a whole (not those that only
// deferred this message), each once, in order.
std::vector<std::string> HostsOf(const MxResolveNodeList& nodes) {
    // When the nodes all merely deferred the message, the result is empty. Such a message is still
    // booked, with no hosts: it waits on its schedule alone, holds back no other message, and no
    // delivery elsewhere wakes it early.
    std::vector<std::string> hosts;
    for (const auto& node : nodes)
        if (!node->transactionDeferred && std::find(hosts.begin(), hosts.end(), node->host) == hosts.end())
            hosts.push_back(node->host);
    return hosts;
}

}  // namespace

Module_RetryManager::Module_RetryManager() : MxThreadedNotifier(kModuleName, kModuleId) {}

Module_RetryManager::~Module_RetryManager() {
    // The thread has to end here, while the members still exist: the timer handler it runs uses
    // the books, the waiting messages and the locks, which are destroyed right after this body.
    StopThread();
}

void Module_RetryManager::InitializeModule() {
    // The default is also the upper bound, so the setting can only shorten the tick: 5 becomes 100
    // ms, 2000 stays, 60000 becomes 15000 ms.
    const int period =
        std::clamp(GetConfigInteger("TimerPeriod", kTimerPeriodMs), kMinimumTimerPeriodMs, kTimerPeriodMs);
    AddTimer(period, kTimerName);
    // The presence of this file is the flush request that handleTimer takes by unlinking it. While
    // the path is still empty, handleTimer skips that test.
    flushPath_ = tarvex::ControlRunDirectory() + "/" + tarvex::QueueFlushFileName(kServerName);
    // From here on these values are changed by differences (AddStatistic), so they must start from
    // zero, as the books do.
    SetStatistic("BouncedMessage", 0);
    SetStatistic("RetryQueue", 0);
    SetStatistic("RetryQueueByAddress", 0);
    DeleteStatisticsSection(kNodesSection);
}

void Module_RetryManager::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventRetryMessage);
    RegisterAsyncRequest(tarvex::kEventHaveNewMessage);
}

void Module_RetryManager::RegisterResponses() {
    // These four are answered synchronously because the asker needs the outcome when the call
    // returns: the result of a send question, the `reported` flag of a bounce, or the message
    // having been taken over. The timer goes through this module's own queue instead.
    RegisterSyncResponse(tarvex::kEventSendToNode);
    RegisterSyncResponse(tarvex::kEventUnableToSend);
    RegisterSyncResponse(tarvex::kEventSentRetry);
    RegisterSyncResponse(tarvex::kEventBounceMessage);
    RegisterAsyncResponse(tarvex::kEventSystemTimer);
}

// The casts rest on the event id alone, so an id must stand for exactly the class it is cast to
// here. A new synchronous event needs its case here as well as its registration in
// RegisterResponses.
bool Module_RetryManager::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    switch (event.GetEventId()) {
        case tarvex::kEventUnableToSend:
            handleUnableToSend(static_cast<MxEvent_UnableToSend&>(event));
            return true;
        case tarvex::kEventBounceMessage:
            handleBounce(static_cast<MxEvent_BounceMessage&>(event));
            return true;
        case tarvex::kEventSendToNode:
            handleSendToNode(static_cast<MxEvent_SendToNode&>(event));
            return true;
        case tarvex::kEventSentRetry:
            handleSentRetry(static_cast<MxEvent_SentRetry&>(event));
            return true;
        default:
            return false;
    }
}

void Module_RetryManager::HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) {
    if (event->GetEventId() != tarvex::kEventSystemTimer)
        throw MxException_EventNotHandled(event.get(), this);
    handleTimer();
}

void Module_RetryManager::SystemStopping() {
    // The files stay: the next start queues them again.
    KvLockGuard hold(lock_);
    waiting_.clear();
}

size_t Module_RetryManager::GetScheduledCount() {
    KvLockGuard hold(lock_);
    return books_.size();
}

size_t Module_RetryManager::GetWaitingCount() {
    KvLockGuard hold(lock_);
    return waiting_.size();
}

// Replaces the host list of message `id` and carries just the difference into hostWaiters_ and the
// statistics. With old {a, b} and new {b, c}, a loses the id and counts one down, b is untouched,
// c gains the id and counts one up, and RetryQueueByAddress stays. The callers hold lock_ and pass
// each host once; a duplicate would count twice in the statistics but stand once in the set.
void Module_RetryManager::setHosts(uint32_t id, std::vector<std::string> hosts) {
    auto entry = books_.find(id);
    const bool known = entry != books_.end();
    // The old list is moved out, which leaves the entry in books_ without a usable value until the
    // last line of this method stores the new one.
    std::vector<std::string> old = known ? std::move(entry->second) : std::vector<std::string>{};
    for (const std::string& host : old) {
        if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
        auto waiters = hostWaiters_.find(host);
        if (waiters != hostWaiters_.end()) {
            waiters->second.erase(id);
            // An empty set must not stay behind: handleSendToNode takes a set that lacks the
            // asking message as proof that another message waits, and an empty one would hold back
            // new mail for a host nobody waits for.
            if (waiters->second.empty()) hostWaiters_.erase(waiters);
        }
        AddStatistic(host, -1, kNodesSection);
    }
    for (const std::string& host : hosts) {
        if (std::find(old.begin(), old.end(), host) != old.end()) continue;
        hostWaiters_[host].insert(id);
        AddStatistic(host, 1, kNodesSection);
    }
    // Both sizes are cast before the subtraction, since an unsigned difference would wrap when the
    // list shrinks: from 3 hosts to 1 the change is -2.
    if (int change = static_cast<int>(hosts.size()) - static_cast<int>(old.size()); change != 0)
        AddStatistic("RetryQueueByAddress", change);
    if (!known) AddStatistic("RetryQueue", 1);
    books_[id] = std::move(hosts);
}

void Module_RetryManager::forget(uint32_t id) {
    // An unknown id is left alone, so a message that was never scheduled can be forgotten without
    // harm. The hosts are emptied through setHosts first: erasing the entry alone would leave the
    // id in hostWaiters_, and the host would look waited for from then on.
    if (!books_.contains(id)) return;
    setHosts(id, {});
    books_.erase(id);
    AddStatistic("RetryQueue", -1);
}

// Takes the message over from the event. A first failure starts its schedule; a later one moves
// the schedule on or finds it expired. An expired message whose report is written leaves the books
// and loses its file; in the other cases the message is booked under its failed hosts and put into
// waiting_.
void Module_RetryManager::handleUnableToSend(MxEvent_UnableToSend& event) {
    std::unique_ptr<MxEvent_QueueOutMessage> message = std::move(event.message);
    if (!message) return;
    KvLockGuard hold(lock_);
    const uint32_t id = message->getMessageId();
    const uint32_t now = tarvex::GetTickCount();
    if (message->isRetry) {
        // Back from a retry round (or, never lost, from anywhere else).
        if (!message->retrySchedule.nextRetry(now)) {
            LogTrace(1, "Message {} has expired.", message->describe());
            // The file goes only once its report is on disk; until then the
            // message waits here and its expiry is tried again.
            if (simpleReport(*message, "Message has expired, exceed retry timeout.", true, 541,
                             "Exceeded retry timeout.")) {
                // The books are cleared before the file is deleted, so a failing delete is logged
                // but leaves no entry for a message that is destroyed on return.
                forget(id);
                try {
                    message->deleteMessageFile();
                } catch (const MxExceptions& e) {
                    LogError(0, "System error: " + e.GetReportText());
                }
                return;
            }
            LogWarning(0, "The expiry report on {} could not be written; the message waits for the next try.",
                       message->describe());
        }
    } else {
        message->isRetry = true;
        message->retrySchedule.startSchedule(message->getAgeSeconds(), now);
    }
    // This comes before the retry time is set below, because the notice can rename the file, and
    // the path must be asked for after that.
    giveDelayNotice(*message, now);
    std::vector<std::string> hosts = HostsOf(event.nodes);
    // The message carries its own copy of the list: handleSentRetry strikes hosts from it while
    // the message is out on a round, then hands the rest to setHosts.
    message->retryNodeNames = hosts;
    setHosts(id, std::move(hosts));
    // handleTimer passes over a message that is in progress, and a retryNow left set would send
    // this one at the next tick, ahead of its schedule. Both are therefore reset before it goes
    // into waiting_.
    message->endProgress();
    message->retryNow = false;
    // The file gets wall clock seconds, while the schedule in memory runs on ticks. The division
    // drops the part of a second: 90500 ms gives now + 90.
    tarvex::SetRetryTime(message->getFilePath(),
                         ::time(nullptr) + message->retrySchedule.retryIntervalMs / 1000);
    // A long retry list must not hold a descriptor per message.
    message->closeFileHandle();
    waiting_[id] = std::move(message);
}

// Answers whether a new message should join the wait for this host instead of trying it. With
// waiters {7}, message 9 gets true and message 7 false; with {7, 9} both get true. The books keep
// the hosts of messages out on a round, so these count as well. A message on retry gets false, or
// waiting messages would hold back one another and none would test the host.
void Module_RetryManager::handleSendToNode(MxEvent_SendToNode& event) {
    if (!event.message || !event.node || event.message->isRetry) {
        event.setResult(false);
        return;
    }
    KvLockGuard hold(lock_);
    auto waiters = hostWaiters_.find(event.node->host);
    bool waiting = waiters != hostWaiters_.end() &&
                   (waiters->second.size() > 1 || !waiters->second.contains(event.message->getMessageId()));
    event.setResult(waiting);
}

void Module_RetryManager::handleSentRetry(MxEvent_SentRetry& event) {
    if (!event.message) return;
    MxEvent_QueueOutMessage& message = *event.message;
    const uint32_t id = message.getMessageId();
    KvLockGuard hold(lock_);
    if (!event.node) {
        // Finished: it leaves the books, whatever it still waited for.
        message.retryNodeNames.clear();
        forget(id);
        return;
    }
    const std::string host = event.node->host;
    // Striking one entry is enough, since HostsOf lists a host once. With {a, b} and a delivery to
    // a, {b} goes back into the books; when nothing remains, the message leaves them.
    auto name = std::find(message.retryNodeNames.begin(), message.retryNodeNames.end(), host);
    if (name != message.retryNodeNames.end()) message.retryNodeNames.erase(name);
    if (message.retryNodeNames.empty())
        forget(id);
    else
        setHosts(id, message.retryNodeNames);

    // Looked up only after the books are updated: that update can erase the whole set of this
    // host, and it takes this message out, so that it cannot wake itself.
    auto waiters = hostWaiters_.find(host);
    if (waiters != hostWaiters_.end()) {
        // Wakes a single message, the one with the lowest id that is waiting here. With {4, 7, 9}
        // and 4 out on a round, 7 is flagged and leaves at a coming tick; its own delivery then
        // wakes the next, so a host that has just come back is not given the whole backlog at
        // once.
        for (uint32_t other : waiters->second) {
            auto found = waiting_.find(other);
            if (found == waiting_.end()) continue;  // out on a round of its own
            found->second->retryNow = true;
            LogTrace(1, "Another entry for node '" + host + "' found, retrying.");
            return;
        }
    }
    LogTrace(1, "No more entries for node '" + host + "'.");
}

void Module_RetryManager::handleTimer() {
    // Due messages are collected under lock_ but posted after it is released, because the outgoing
    // queue's threads call handlers of this module that take the same lock.
    std::vector<std::unique_ptr<MxEvent_QueueOutMessage>> due;
    // Taking the request is its test: one unlink per tick.
    const bool flush = !flushPath_.empty() && ::unlink(flushPath_.c_str()) == 0;
    if (flush) LogTrace(1, "Queue flush requested: every waiting message is tried now.");
    {
        KvLockGuard hold(lock_);
        LogTrace(5, "% of messages in list: {}", waiting_.size());
        const uint32_t now = tarvex::GetTickCount();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            MxEvent_QueueOutMessage& message = *it->second;
            const bool proc = message.isInProgress();
            // The exchange stands first so that it runs on each pass; behind `flush ||` it would
            // be skipped, and the flag would stay set on a message that is already on its way.
            const bool ready =
                std::exchange(message.retryNow, false) || flush || message.retrySchedule.isDue(now);
            LogTrace(5, "Message: {}: proc={},retry={}", message.getFileName(), proc ? 1 : 0, ready ? 1 : 0);
            // Makes up for a mark that failed earlier, without waiting for the message to be due.
            // It has to happen before the message is moved out below, since from then on its file
            // belongs to the outgoing queue's round.
            if (!proc && message.delayNoticeSent && !message.delayNoticeMarked) giveDelayNotice(message, now);
            if (!proc && ready) {
                // Leaves waiting_ but not books_: its hosts still count as waited for during the
                // round, until handleSentRetry or the next failure changes them.
                due.push_back(std::move(it->second));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& message : due) {
        auto retry = std::make_unique<MxEvent_RetryMessage>();
        retry->message = std::move(message);
        // A returned event means that it was not taken, and it still owns the message. The books
        // were not touched in between, so putting the message back into waiting_ restores
        // everything.
        std::unique_ptr<MxNotifyEvent> refused = PostAsyncEvent(std::move(retry));
        if (!refused) continue;
        // The outgoing queue did not take it: it waits here for the next tick.
        auto& back = static_cast<MxEvent_RetryMessage&>(*refused);
        if (!back.message) continue;
        KvLockGuard hold(lock_);
        const uint32_t id = back.message->getMessageId();
        waiting_[id] = std::move(back.message);
    }

    MxEventNotifierCore* core = MxEventNotifierCore::GetInstance();
    // The remaining housekeeping calls into other modules and is left out once the system is
    // stopping. Without a core the lookups below yield null and are skipped too.
    if (core && core->IsStopping()) return;
    LogTrace(4, "Scanning for stale dns records");
    if (auto* dns = dynamic_cast<tarvex::DnsCacheExpiry*>(
            core ? core->FindModule(tarvex::DnsCacheExpiry::kModuleName) : nullptr))
        dns->ScanDnsCache();
    LogTrace(4, "Scanned for stale dns records");
    if (MxEventNotifier* module = core ? core->FindModule(Module_OutgoingQueue::kModuleName) : nullptr)
        if (auto* outgoing = dynamic_cast<Module_OutgoingQueue*>(module)) {
            outgoing->checkRemoteStart();
            outgoing->retryUnloaded();
        }
}

void Module_RetryManager::giveDelayNotice(MxEvent_QueueOutMessage& message, uint32_t now) {
    // Two flags keep the steps apart: delayNoticeSent once the report is done, delayNoticeMarked
    // once the file's new name is on disk. When only the mark is missing, only the mark is
    // repeated, so the sender gets no second notice in this run.
    if (message.delayNoticeSent) {
        // Its mark is tried again until it is on disk.
        if (!message.delayNoticeMarked && (message.delayNoticeMarked = markNotice(message)))
            LogTrace(3, "The delay notice of {} is marked on disk now.", message.getFileName());
        return;
    }
    const std::string& name = message.getFileName();
    // A name with a leading "_" had its notice in an earlier run.
    if (!name.empty() && name.front() == '_') return;
    // The limit itself is still too young: at 86400 seconds nothing is sent, at 86401 the notice
    // goes out.
    if (message.retrySchedule.AgeAt(now) <= kDelayNoticeAgeSeconds) return;
    // On failure both flags stay false, and the next failed attempt comes through here again. The
    // report goes before the mark, so a file is not marked for a notice that could not be written.
    if (!simpleReport(message, "Have retried for 1 day, will continue for 6 more days.", false, 441,
                      "Have retried for 1 day."))
        return;
    message.delayNoticeSent = true;
    message.delayNoticeMarked = markNotice(message);
}

bool Module_RetryManager::markNotice(MxEvent_QueueOutMessage& message) {
    // A copy, because the rename below changes the message's name, while the old one is still
    // needed to build candidates and for the log.
    const std::string name = message.getFileName();
    // A name that already has its "_" was renamed by an earlier try whose directory sync failed;
    // then just the sync is repeated.
    if (name.empty() || name.front() != '_') {
        // The number goes before the extension, which keeps its dot: "12.msg" is tried as
        // "_12.msg", then "_12_1.msg", up to "_12_99.msg". A name without a dot has an empty
        // extension.
        const size_t dot = name.rfind('.');
        const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
        bool renamed = false;
        for (int k = 0; k < kRenameTries && !renamed; ++k) {
            std::string candidate = "_" + base + (k == 0 ? std::string() : fmt::format("_{}", k)) + ext;
            renamed = message.renameMessageFile(candidate, false);
            // A name already taken leads to the next candidate; another error would hit them all,
            // so it ends the search. errno has to be read before any other call can change it.
            if (!renamed && errno != EEXIST) {
                LogWarning(1, "Cannot rename {} to {}: {}; the mark is tried again later.", name, candidate,
                           std::strerror(errno));
                return false;
            }
        }
        if (!renamed) {
            LogWarning(1, "No free name to mark the delay notice of {}; it is tried again later.", name);
            return false;
        }
    }
    // The mark survives a crash only with its directory synced, so that no
    // second notice is given.
    if (int e = tarvex::AtomicFile::SyncDirectory(message.getDirectory()); e != 0) {
        LogWarning(1, "Cannot sync the directory of {}: {}; the mark is tried again later.",
                   message.getFileName(), std::strerror(e));
        return false;
    }
    return true;
}

bool Module_RetryManager::simpleReport(MxEvent_Message& message, const std::string& text, bool fatal,
                                       int statusCode, const std::string& codeText) {
    std::string summary, detail;
    tarvex::DeliveryReport::SplitSimpleText(text, summary, detail);
    // The null recipient list makes buildReport name all recipients of the message, and with no
    // statuses given, the one status code and its text stand for them.
    const bool made = buildReport(message, summary, detail, nullptr, {}, fatal, statusCode, codeText);
    // Counted once it is made: a report tried again is not counted again.
    if (made) AddStatistic("BouncedMessage", 1);
    return made;
}

// Picks one of three forms: with a node, a remote report on that node's failed recipients; with
// text alone, a simple report on the whole message; otherwise a local report on the recipients
// listed in the event. `reported` tells the asker whether the matter is settled; while it is
// false, the recipients must not be treated as reported.
void Module_RetryManager::handleBounce(MxEvent_BounceMessage& event) {
    if (!event.message) return;
    using tarvex::DeliveryReport;
    if (event.node) {
        const MxResolveNodeItem& node = *event.node;
        const std::string& host = event.remoteHost.empty() ? node.host : event.remoteHost;
        const std::string& address = event.remoteAddress.empty() ? node.address : event.remoteAddress;
        std::vector<std::string> statuses;
        std::string detail =
            DeliveryReport::remoteReport(host, address, node.failedRcpts, node.failedReasons, statuses);
        // What went wrong with the session as a whole (a fatal error and its
        // log), after the recipients it cost.
        if (!event.text.empty()) detail += event.text;
        event.reported =
            buildReport(*event.message, "Remote error occurred processing message", detail, &node.failedRcpts,
                        statuses, event.fatal, 500, "failure processing nodes");
    } else if (!event.text.empty()) {
        std::string summary, detail;
        DeliveryReport::SplitSimpleText(event.text, summary, detail);
        event.reported = buildReport(*event.message, summary, detail, nullptr, {}, event.fatal,
                                     event.statusCode, event.codeText);
    } else {
        event.reported = buildReport(*event.message, "Local error occurred processing message",
                                     DeliveryReport::localReport(event.rcpts, event.reasons), &event.rcpts,
                                     event.codes, event.fatal, event.statusCode, event.codeText);
    }
    if (event.reported) AddStatistic("BouncedMessage", 1);
}

std::string Module_RetryManager::signedReport(const tarvex::DeliveryReport& report) {
    // The report as it stands in its file, signed for the primary domain
    // when that has a DKIM key.
    std::string text = report.Build();
    std::string error;
    std::optional<tarvex::DkimKey> key = tarvex::DkimKeyFiles::LoadForDomain(
        tarvex::InstallRoot(), report.primaryDomain,
        [this](const std::string& d, const std::string& p, std::string& v) {
            return GetDomainProperty(d, p, v);
        },
        error);
    std::optional<std::string> field;
    // The signature covers the text with a final line end that the returned string does not have.
    // What is signed here has to match how the text ends once it is written to the file, or
    // verification fails at the receiver.
    if (key) field = tarvex::DkimSigner::SignText(*key, text + "\r\n", error);
    if (field) return *field + "\r\n" + text;
    // A missing key leaves the error empty and the report goes out unsigned without a word; a key
    // that cannot be loaded or used is logged. In neither case is the report held up.
    if (!error.empty()) LogWarning(1, "Delivery status report goes unsigned: {}", error);
    return text;
}

const std::string& Module_RetryManager::postmaster() {
    // Has a lock of its own because buildReport comes here both with lock_ held (expiry, delay
    // notice) and without it (handleBounce). The returned reference outlives the guard, which
    // works because the string is set once and not changed again.
    KvLockGuard hold(postmasterLock_);
    if (postmaster_.empty()) postmaster_ = "postmaster@" + tarvex::PrimaryDomainName();
    return postmaster_;
}

bool Module_RetryManager::buildReport(MxEvent_Message& message, const std::string& summary,
                                      const std::string& detail, const std::vector<std::string>* rcpts,
                                      const std::vector<std::string>& statuses, bool fatal, int statusCode,
                                      const std::string& codeText) {
    using tarvex::DeliveryReport;
    const std::string sender = message.getMailFrom();
    // True here means that nothing remains to be done: an expired message with such a sender is
    // then deleted just as if its report had been written.
    if (DeliveryReport::IsRootSender(sender)) return true;

    DeliveryReport report;
    report.postmaster = postmaster();
    report.sender = sender;
    std::vector<std::string> headers;
    // Unreadable headers do not stop the report: the error text takes their place, so the sender
    // still learns what became of the message.
    try {
        message.getHeaderList(headers);
        report.headerPart = message.getHeaderText();
    } catch (const MxExceptions& e) {
        LogError(0, "System error: " + e.GetReportText());
        report.headerPart = "Error loading message: " + e.GetReportText();
    } catch (...) {
        LogError(0, "Unhandled exception initializing system.");
        report.headerPart = "Error loading message: Unhandled exception.";
    }
    // Breaks the loop in which an undeliverable report would cause another report. It stands after
    // the headers are loaded because it judges by them as well as by the sender.
    if (DeliveryReport::IsOwnReport(sender, report.postmaster, headers)) {
        LogWarning(0, "Delivery status report {} could not be delivered; no report is made on it: {}",
                   message.getFileName(), summary);
        return true;
    }
    report.primaryDomain = tarvex::PrimaryDomainName();
    report.summary = summary;
    report.detail = detail;
    report.rcpts = rcpts ? *rcpts : message.getRcptList();
    report.statuses = statuses;
    report.fatal = fatal;
    report.statusCode = statusCode;
    report.codeText = codeText;
    report.date = message.formatDate();
    report.messageId = message.makeMessageId();
    report.boundary = DeliveryReport::MakeBoundary(report.primaryDomain);
    report.arrivalDate = message.formatDate(message.getFileTime());
    if (!fatal) report.retryUntil = message.formatDate(message.getExpiryTime());

    auto bounce = std::make_unique<MxEvent_HaveNewMessage>();
    // RFC 5321 section 4.5.5: a report has the null reverse-path; its From:
    // field names the postmaster.
    bounce->setMailFrom(MxEvent_Message::kNullSender);
    bounce->addRcptTo(sender, -1);
    bounce->addText(signedReport(report));
    // A report that cannot be written (a full disk) is a passing fault:
    // the caller keeps what it reports and tries again.
    try {
        // The file is written before the event is posted, since the return value promises a report
        // on disk: handleUnableToSend deletes an expired message on the strength of it.
        bounce->writeMessageFromEvent(true, false);
    } catch (const MxExceptions& e) {
        LogError(0, "Report on {} could not be written: {}", message.getFileName(), e.GetReportText());
        return false;
    } catch (...) {
        LogError(0, "Report on {} could not be written: Unhandled exception.", message.getFileName());
        return false;
    }
    LogTrace(3, "Report on {} for {} written to {}.", message.getFileName(), sender, bounce->getFileName());
    bounce->closeFileHandle();  // a waiting message holds no descriptor
    // A returned event means that it was refused. The result is still true, as the report is
    // already in its file; false would make the caller write a second one.
    if (PostAsyncEvent(std::move(bounce)))
        LogError(0, "The incoming queue did not take a report; it waits in the incoming directory.");
    return true;
}
