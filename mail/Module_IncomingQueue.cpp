// The incoming queue's start-up scan, batch processing and local-domain
// test.  The incoming file is deleted only after every local delivery,
// report and outgoing copy made from it is durable: the mailboxes of a batch
// are flushed together, then the batch's files go.
#include "mail/Module_IncomingQueue.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/MxExceptions.h"
#include "mail/MailboxBatch.h"
#include "mail/MessageFiles.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/MxMailEvents.h"
#include "mail/PrimaryDomain.h"
#include "util/KvString.h"

namespace {

using tarvex::EqualsNoCase;

// An "AliasList" entry "*.example.org" matches every name below
// example.org (not example.org itself); any other entry matches its name.
bool AliasEntryMatches(std::string_view entry, std::string_view name) {
    if (entry.size() > 2 && entry.substr(0, 2) == "*.") {
        std::string_view suffix = entry.substr(1);
        return name.size() > suffix.size() && EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
    }
    return EqualsNoCase(entry, name);
}

// Keeps the statistic "IncomingQueue" raised while a message is processed,
// on every way out.
class InProcess {
  public:
    explicit InProcess(const MxEventNotifier& module) : module_(module) {
        module_.AddStatistic("IncomingQueue", 1);
    }
    ~InProcess() { module_.AddStatistic("IncomingQueue", -1); }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

  private:
    const MxEventNotifier& module_;
};

}  // namespace

// A message of the batch between its local deliveries and its end.
struct Module_IncomingQueue::InBatch {
    MxEvent_HaveNewMessage* message;
    size_t id;
    std::unique_ptr<InProcess> counted;
    MxStringList remoteRcpts;
    MxStringList remoteOffsets;
    bool deferred = false;
};

Module_IncomingQueue::Module_IncomingQueue() : MxThreadedNotifier(kModuleName, kModuleId) {}

Module_IncomingQueue::~Module_IncomingQueue() {
    StopThread();
}

void Module_IncomingQueue::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventQueueOutMessage);
    RegisterSyncRequest(tarvex::kEventHandleLocalMessage);
    RegisterSyncRequest(tarvex::kEventBounceMessage);
    RegisterAsyncRequest(tarvex::kEventHaveNewMessage);
}

void Module_IncomingQueue::RegisterResponses() {
    RegisterAsyncResponse(tarvex::kEventHaveNewMessage);
    RegisterSyncResponse(tarvex::kEventLocalNodeCheck);
}

bool Module_IncomingQueue::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    if (event.GetEventId() != tarvex::kEventLocalNodeCheck) return false;
    auto& check = static_cast<MxEvent_LocalNodeCheck&>(event);
    check.isLocal = isLocalDomain(check.domain, check.resolvedDomain);
    return true;
}

void Module_IncomingQueue::HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) {
    if (event->GetEventId() != tarvex::kEventHaveNewMessage)
        throw MxException_EventNotHandled(event.get(), this);
    processNewMessage(static_cast<MxEvent_HaveNewMessage&>(*event));
}

void Module_IncomingQueue::ThreadLoop() {
    while (IsRunning()) {
        std::vector<std::unique_ptr<MxNotifyEvent>> events;
        if (auto first = WaitForEvent(kIdleWaitMs)) events.push_back(std::move(first));
        while (!events.empty() && events.size() < kMaxBatch) {
            auto next = DequeueEvent();
            if (!next) break;
            events.push_back(std::move(next));
        }
        if (events.empty()) continue;
        std::vector<MxEvent_HaveNewMessage*> messages;
        for (auto& event : events) {
            if (event->GetEventId() == tarvex::kEventHaveNewMessage)
                messages.push_back(static_cast<MxEvent_HaveNewMessage*>(event.get()));
            else
                LogError(0,
                         "System error: " + MxException_EventNotHandled(event.get(), this).GetReportText());
        }
        processBatch(messages);
    }
}

void Module_IncomingQueue::processNewMessage(MxEvent_HaveNewMessage& message) {
    processBatch({&message});
}

void Module_IncomingQueue::processBatch(const std::vector<MxEvent_HaveNewMessage*>& messages) {
    // Exceptions end the work on one message; its incoming file stays (if
    // it was not moved or deleted yet) for the next start.
    auto guarded = [this](auto step) {
        try {
            return step();
        } catch (const MxExceptions& e) {
            LogError(0, "System error: " + e.GetReportText());
        } catch (...) {
            LogError(0, "Unhandled exception initializing system.");
        }
        return false;
    };
    std::vector<InBatch> delivered;
    tarvex::MailboxBatch mailboxes;
    for (size_t i = 0; i < messages.size(); ++i) {
        InBatch item{messages[i], i, nullptr, {}, {}};
        mailboxes.BeginMessage(i);
        const bool goesOn = guarded([&] { return deliverLocally(item, mailboxes); });
        // Stopped in the middle: this message and the rest stay queued.
        if (item.deferred) break;
        if (goesOn) delivered.push_back(std::move(item));
    }
    const tarvex::MailboxBatch::Result flushed = mailboxes.Commit();
    for (const std::string& error : flushed.errors) LogError(0, ":" + error);
    if (mailboxes.FlushCount() > 0)
        LogTrace(4, "Batch of {} messages, {} mailbox flushes.", messages.size(), mailboxes.FlushCount());
    for (InBatch& item : delivered) {
        if (flushed.notDurable.count(item.id)) {
            LogError(0, "Message {} stays queued: a mailbox it went to could not be flushed.",
                     item.message->getFileName());
            continue;
        }
        guarded([&] {
            finish(item);
            return true;
        });
    }
}

void Module_IncomingQueue::StartModule() {
    auto spare = std::make_unique<MxEvent_HaveNewMessage>();
    const std::string directory = spare->getMessageDirectory();
    for (const std::string& name : tarvex::ListMessageFiles(directory, "temp_inmsg_*.msg"))
        ::unlink((directory + "/" + name).c_str());
    for (const std::string& name : tarvex::ListMessageFiles(directory, "newmsg*.msg")) {
        try {
            if (spare->loadFromFile(directory + "/" + name)) {
                PostAsyncEvent(std::move(spare));
            } else {
                // Removes the file only when its envelope was read and just
                // failed the check; an unreadable envelope stays for a person.
                spare->deleteMessageFile();
            }
        } catch (const MxExceptions& e) {
            LogError(0, "System error: " + e.GetReportText());
        }
        spare = std::make_unique<MxEvent_HaveNewMessage>();
    }
    SetStatistic("IncomingQueue", 0);
}

void Module_IncomingQueue::bounce(MxEvent_HaveNewMessage& message, const std::string& text, int statusCode,
                                  const std::string& codeText) {
    MxEvent_BounceMessage report;
    report.message = &message;
    report.text = text;
    report.statusCode = statusCode;
    report.codeText = codeText;
    SendSyncEvent(report);
}

bool Module_IncomingQueue::deliverLocally(InBatch& item, tarvex::MailboxBatch& mailboxes) {
    MxEvent_HaveNewMessage& message = *item.message;
    if (!message.writeMessageSafely(this, true, false)) return false;
    item.counted = std::make_unique<InProcess>(*this);
    const std::string primary = tarvex::PrimaryDomainName();

    std::string error;
    try {
        if (!message.loadHeaders()) error = "Could not load message headers.";
    } catch (const MxExceptions& e) {
        error = "Error occured loading message: " + e.GetReportText();
    } catch (...) {
        error = "Unhandled error occured loading message.";
    }
    if (!error.empty()) {
        LogWarning(0, "Error loading message: " + error);
        bounce(message, "Message load failure at " + primary + ":\r\n" + error, 500,
               "Local error processing message.");
        message.deleteMessageFile();
        return false;
    }
    if (!message.checkReceivedLimit(primary, kReceivedLimit)) {
        LogWarning(0, "Too many received lines found, bouncing message.");
        bounce(message, "Message cycle detected at " + primary + ":\r\nReceived check exceeds router limit.",
               546, "Received check exceeds router limit.");
        message.deleteMessageFile();
        return false;
    }

    MxStringList localRcpts, localUsers, localDomains, localResolved;
    MxStringList& remoteRcpts = item.remoteRcpts;
    MxStringList& remoteOffsets = item.remoteOffsets;
    MxStringList illegalRcpts, illegalReasons, illegalCodes;
    const MxStringList& rcpts = message.getRcptList();
    const MxStringList& offsets = message.getRcptOffsets();
    for (size_t i = 0; i < rcpts.size(); ++i) {
        std::string localPart, domain, splitError, resolved;
        if (!SplitAddress(rcpts[i], localPart, domain, splitError)) {
            illegalRcpts.push_back(rcpts[i]);
            illegalReasons.push_back("Illegal recipient address: " + splitError);
            illegalCodes.push_back(kIllegalAddress);
        } else if (isLocalDomain(domain, resolved)) {
            localRcpts.push_back(rcpts[i]);
            localUsers.push_back(std::move(localPart));
            localDomains.push_back(std::move(domain));
            localResolved.push_back(std::move(resolved));
        } else {
            remoteRcpts.push_back(rcpts[i]);
            remoteOffsets.push_back(i < offsets.size() ? offsets[i] : "-1");
        }
    }

    if (!localRcpts.empty()) {
        MxEvent_HandleLocalMessage local;
        local.sourceModule = this;
        local.message = &message;
        local.batch = &mailboxes;
        local.inRcpts = &localRcpts;
        local.inUsers = &localUsers;
        local.inDomains = &localDomains;
        local.inLocalDomains = &localResolved;
        SendSyncEvent(local);
        if (local.deferred) {
            // Stopped in the middle: the file stays for the next start, which
            // delivers it again (a recipient served already gets it twice).
            LogWarning(1, "Message {} stays queued: the server is stopping.", message.getFileName());
            item.deferred = true;
            return false;
        }
        for (size_t i = 0; i < local.failedRcpts.size(); ++i) {
            illegalRcpts.push_back(std::move(local.failedRcpts[i]));
            illegalReasons.push_back(i < local.failedReasons.size() ? std::move(local.failedReasons[i]) : "");
            illegalCodes.push_back(i < local.failedCodes.size() ? std::move(local.failedCodes[i]) : "");
        }
        for (size_t i = 0; i < local.forwardRcpts.size(); ++i) {
            remoteRcpts.push_back(std::move(local.forwardRcpts[i]));
            remoteOffsets.push_back(i < local.forwardOffsets.size() ? std::move(local.forwardOffsets[i])
                                                                    : "-1");
        }
    }

    if (!illegalRcpts.empty()) {
        MxEvent_BounceMessage report;
        report.message = &message;
        report.rcpts = illegalRcpts;
        report.reasons = illegalReasons;
        report.codes = illegalCodes;
        SendSyncEvent(report);
    }

    return true;
}

void Module_IncomingQueue::finish(InBatch& item) {
    MxEvent_HaveNewMessage& message = *item.message;
    const MxStringList& remoteRcpts = item.remoteRcpts;
    const MxStringList& remoteOffsets = item.remoteOffsets;
    if (remoteRcpts.empty()) {
        message.deleteMessageFile();
        return;
    }
    auto outgoing = std::make_unique<MxEvent_QueueOutMessage>();
    // A message for remote recipients only becomes the outgoing file itself.
    if (remoteRcpts == message.getRcptList() && outgoing->takeFileOf(message)) {
        PostAsyncEvent(std::move(outgoing));
        return;
    }
    for (size_t i = 0; i < remoteRcpts.size(); ++i)
        outgoing->addRcptTo(remoteRcpts[i],
                            static_cast<int>(std::strtol(remoteOffsets[i].c_str(), nullptr, 10)));
    outgoing->moveEvent(message, false, false);
    PostAsyncEvent(std::move(outgoing));
}

bool Module_IncomingQueue::isLocalDomain(const std::string& domain, std::string& resolvedDomain) const {
    if (domain.empty()) return true;
    std::string value;
    if (GetDomainProperty(domain, "Description", value)) {
        resolvedDomain = domain;
        LogTrace(5, "Node '{}' is a local domain.", domain);
        return true;
    }
    int code = 0;
    std::string text;
    GetUserDbError(code, text);
    if (code != 4) {
        LogTrace(5, "Error getting description field for domain '{}':{}", domain, text);
    } else {
        LogTrace(5, "Node '{}' is not a primary domain, trying aliases.", domain);
        std::vector<std::string> domains;
        EnumerateDomains(domains);
        for (const std::string& candidate : domains) {
            std::string aliases, message;
            std::vector<std::string> entries;
            if (!GetDomainProperty(candidate, "AliasList", aliases)) continue;
            if (!SplitDomainList(aliases, true, entries, message)) continue;
            for (const std::string& entry : entries) {
                if (!AliasEntryMatches(entry, domain)) continue;
                resolvedDomain = candidate;
                LogTrace(5, "Node '{}' aliased to domain '{}'.", domain, candidate);
                return true;
            }
        }
    }
    LogTrace(5, "Node '{}' is not a local domain.", domain);
    return false;
}
