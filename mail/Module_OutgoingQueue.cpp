// The outgoing queue's slots, destinations and results.  Every handler runs
// in the module's own thread; the lock guards the two lists for the other
// threads that count them or stop the module.  A message has one holder at
// a time: this module from its queueing to its end or its hand-over to the
// retry manager, which hands it back with its ownership when it is due.
#include "mail/Module_OutgoingQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "core/MxExceptions.h"
#include "core/TickCount.h"
#include "mail/MessageFiles.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/MxMailEvents.h"
#include "mail/MxMessageExceptions.h"
#include "platform/ResourceErrors.h"
#include "util/KvString.h"

namespace {

using tarvex::EqualsNoCase;

// The address of a node up to its first "(" (the name that follows it).
std::string BareAddress(const std::string& address) {
    return address.substr(0, address.find('('));
}

bool IsTimeout(const std::string& address) {
    return EqualsNoCase(address, "timeout");
}

// A destination to send to is a list of dotted addresses.
bool IsSendable(const std::string& address) {
    return !address.empty() && address != "0.0.0.0" && std::isdigit(static_cast<unsigned char>(address[0]));
}

// The domain of an address ("" when it has none).
std::string DomainOf(const std::string& rcpt) {
    size_t at = rcpt.rfind('@');
    return at == std::string::npos ? std::string() : rcpt.substr(at + 1);
}

// `from` without the entries of `remove` (each entry of `remove` takes one).
std::vector<std::string> Without(std::vector<std::string> from, const std::vector<std::string>& remove) {
    for (const std::string& r : remove) {
        auto found = std::find(from.begin(), from.end(), r);
        if (found != from.end()) from.erase(found);
    }
    return from;
}

// A refusal that is not an SMTP reply still reads as one in the report.
std::string AsReply(const std::string& text) {
    if (text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
        std::isdigit(static_cast<unsigned char>(text[1])) &&
        std::isdigit(static_cast<unsigned char>(text[2])))
        return text;
    return "500 " + text;
}

std::unique_ptr<MxResolveNodeItem> RetryNode(const MxResolveNodeItem& like, std::vector<std::string> rcpts,
                                             bool transactionDeferred) {
    auto node = std::make_unique<MxResolveNodeItem>();
    node->host = like.host;
    node->address = like.address;
    node->rcpts = std::move(rcpts);
    node->transactionDeferred = transactionDeferred;
    return node;
}

}  // namespace

Module_OutgoingQueue::Module_OutgoingQueue()
    : MxThreadedNotifier(kModuleName, kModuleId), remover_([this](const std::string& path, int error) {
          struct stat info {};
          if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
              LogError(0, "Cannot sync the queue directory {}: {}", path, std::strerror(error));
          else
              LogError(0,
                       "System error: " + MxException_CannotRemoveOldMessage(nullptr, error).GetReportText() +
                           " (" + path + ")");
      }) {}

Module_OutgoingQueue::~Module_OutgoingQueue() {
    StopThread();
}

void Module_OutgoingQueue::InitializeModule() {
    maximum_ = GetConfigInteger("MaximumOutgoingConnections", kDefaultMaximum);
    if (maximum_ < 1) {
        LogWarning(1, "MaximumOutgoingConnections {} is less than 1; 1 is used.", maximum_);
        maximum_ = 1;
    }
    // 0: no limit of its own, and no single slot for a new destination.
    destinationLimit_ = GetConfigInteger("MaximumConnectionsPerDestination", maximum_);
    if (destinationLimit_ != 0) destinationLimit_ = std::clamp(destinationLimit_, 1, maximum_);
    long long timeout = GetConfigInteger("RemoteTimeout", 0);
    remoteDestination_ = GetConfigString("RemoteDestinationNode");
    remoteNodeToStart_ = GetConfigString("RemoteNodeToStart");
    remoteOnlyAtStart_ = GetConfigInteger("RemoteOnlyAtStart", 0) != 0;
    if (timeout != 0 && (remoteDestination_.empty() || remoteNodeToStart_.empty())) {
        LogWarning(1, "Both destinationNode and queueToStart must be non-empty. Etrn support turned off.");
        timeout = 0;
    }
    remotePeriodMs_ = static_cast<uint32_t>(std::clamp<long long>(timeout * 1000, 0, kNever - 1));
    // A follower goes on its leader's connection, which carries it only
    // when a connection may carry more than one message.
    followersAllowed_ = GetConfigIntegerFrom("SmtpSender", "MaxMessagesPerConnection", 100) > 1;
    SetStatistic("OutgoingQueue", 0);
}

void Module_OutgoingQueue::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventResolveNode);
    RegisterAsyncRequest(tarvex::kEventSendMessage);
    RegisterAsyncRequest(tarvex::kEventQueueOutMessage);
    RegisterSyncRequest(tarvex::kEventSendToNode);
    RegisterSyncRequest(tarvex::kEventUnableToSend);
    RegisterSyncRequest(tarvex::kEventSentRetry);
    RegisterSyncRequest(tarvex::kEventBounceMessage);
}

void Module_OutgoingQueue::RegisterResponses() {
    RegisterAsyncResponse(tarvex::kEventQueueOutMessage);
    RegisterAsyncResponse(tarvex::kEventSentMessage);
    RegisterAsyncResponse(tarvex::kEventNotSentMessage);
    RegisterAsyncResponse(tarvex::kEventNodeResolved);
    RegisterAsyncResponse(tarvex::kEventRetryMessage);
}

void Module_OutgoingQueue::StartModule() {
    lastCommandTick_ = 0;
    auto spare = std::make_unique<MxEvent_QueueOutMessage>();
    const std::string directory = spare->getMessageDirectory();
    // A crash while a message was copied here leaves its temporary file;
    // the incoming file it came from is still there and is queued again.
    for (const std::string& name : tarvex::ListMessageFiles(directory, "temp_outmsg_*.msg"))
        ::unlink((directory + "/" + name).c_str());
    scanLeftOvers(directory);
}

void Module_OutgoingQueue::scanLeftOvers(const std::string& directory) {
    // "*outgng*" takes the files renamed with a leading "_" too.
    int error = 0;
    const std::vector<std::string> names = tarvex::ListMessageFiles(directory, "*outgng*.msg", &error);
    // A later listing could not tell the files of this run from those left
    // over: an unreadable directory waits for the next start.
    if (error != 0)
        LogError(0, "Cannot read the outgoing directory {}: {}; its files wait for the next start.",
                 directory, std::strerror(error));
    for (const std::string& name : names)
        if (!loadLeftOver(directory, name, true)) {
            KvLockGuard hold(lock_);
            unloaded_.push_back(name);
        }
}

bool Module_OutgoingQueue::loadLeftOver(const std::string& directory, const std::string& name, bool first) {
    auto message = std::make_unique<MxEvent_QueueOutMessage>();
    try {
        if (message->loadFromFile(directory + "/" + name)) {
            message->assignMessageId();
            message->getFileTime();
            message->closeFileHandle();
            if (first) {
                addToQueue(std::move(message), true);
            } else {
                std::unique_ptr<MxNotifyEvent> event = std::move(message);
                QueueEvent(event);
            }
        } else if (!message->isInternal()) {
            // Its envelope was read: every recipient is done (the stop came
            // after the last delivery was recorded).
            message->closeFileHandle();
            LogTrace(3, "Outgoing file {} has no pending recipient; it is removed.", name);
            ::unlink((directory + "/" + name).c_str());
        } else {
            message->closeFileHandle();
            std::string movedTo;
            if (int e = tarvex::MoveAside(directory, name, movedTo); e != 0)
                LogError(0, "Outgoing file {} cannot be read as a message, nor moved aside: {}", name,
                         std::strerror(e));
            else
                LogError(0, "Outgoing file {} cannot be read as a message; it is moved to {}.", name,
                         movedTo);
        }
    } catch (const MxExceptions& e) {
        // A passing fault (descriptors, memory, I/O) leaves the file for the
        // next tick; a file that went, or any other fault, ends its turn.
        if (!tarvex::IsTemporaryError(e.GetSystemError())) {
            if (e.GetSystemError() != ENOENT) LogError(0, "System error: " + e.GetReportText());
            return true;
        }
        if (first)
            LogError(0, "System error: " + e.GetReportText() + " (" + name +
                            "; it is tried again at the next tick)");
        return false;
    }
    return true;
}

void Module_OutgoingQueue::retryUnloaded() {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<MxEvent_QueueOutMessage>> unwritten;
    {
        KvLockGuard hold(lock_);
        names.swap(unloaded_);
        unwritten.swap(unwritten_);
    }
    // Written by the queue's own thread, as when they first came.
    for (auto& message : unwritten) {
        std::unique_ptr<MxNotifyEvent> event = std::move(message);
        QueueEvent(event);
    }
    if (names.empty()) return;
    const std::string directory = MxEvent_QueueOutMessage().getMessageDirectory();
    std::vector<std::string> again;
    for (const std::string& name : names)
        if (!loadLeftOver(directory, name, false)) again.push_back(name);
    KvLockGuard hold(lock_);
    unloaded_.insert(unloaded_.end(), again.begin(), again.end());
}

void Module_OutgoingQueue::SystemStopping() {
    // The files stay for the next start.  Messages in delivery are the
    // thread's until it has stopped; they go with the module.
    KvLockGuard hold(lock_);
    queue_.Clear();
}

size_t Module_OutgoingQueue::GetQueueCount() {
    KvLockGuard hold(lock_);
    return queue_.Size();
}

size_t Module_OutgoingQueue::activeCount() {
    KvLockGuard hold(lock_);
    return active_.size();
}

void Module_OutgoingQueue::HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) {
    switch (event->GetEventId()) {
        case tarvex::kEventQueueOutMessage:
            queueMessage(std::unique_ptr<MxEvent_QueueOutMessage>(
                static_cast<MxEvent_QueueOutMessage*>(event.release())));
            return;
        case tarvex::kEventSentMessage:
            handleSent(static_cast<MxEvent_SentMessage&>(*event));
            return;
        case tarvex::kEventNotSentMessage:
            handleNotSent(static_cast<MxEvent_NotSentMessage&>(*event));
            return;
        case tarvex::kEventNodeResolved:
            handleNodeResolved(static_cast<MxEvent_NodeResolved&>(*event));
            return;
        case tarvex::kEventRetryMessage:
            handleRetry(static_cast<MxEvent_RetryMessage&>(*event));
            return;
        default:
            throw MxException_EventNotHandled(event.get(), this);
    }
}

void Module_OutgoingQueue::queueMessage(std::unique_ptr<MxEvent_QueueOutMessage> message) {
    if (message->isCommand()) {
        addToQueue(std::move(message), false);
        return;
    }
    // A message already in the outgoing directory is left as it is; one
    // that cannot be written there now waits for the next tick.
    if (!message->writeMessageSafely(this, true, false)) {
        KvLockGuard hold(lock_);
        unwritten_.push_back(std::move(message));
        return;
    }
    // One handed over by a rename has its new name made durable, in the
    // background, shared with the others that arrive meanwhile.
    remover_.SyncDirectorySoon(message->getDirectory());
    // The file's time is the message's age; it is read before any mark.
    message->getFileTime();
    message->clearRetryMarks();
    addToQueue(std::move(message), true);
}

void Module_OutgoingQueue::handleRetry(MxEvent_RetryMessage& event) {
    std::unique_ptr<MxEvent_QueueOutMessage> message = std::move(event.message);
    if (!message) return;
    message->clearRetryMarks();
    {
        KvLockGuard hold(lock_);
        tarvex::OutgoingWaitList::Keys keys = tarvex::OutgoingWaitList::DestinationsOf(*message);
        MxEvent_QueueOutMessage& added = queue_.PushBack(std::move(message), std::move(keys));
        AddStatistic("OutgoingQueue", 1);
        LogTrace(5, "Outgoing message {} added to queue, {} items in queue.", added.describe(),
                 queue_.Size() + active_.size());
    }
    checkQueue();
}

void Module_OutgoingQueue::addToQueue(std::unique_ptr<MxEvent_QueueOutMessage> message, bool atEnd) {
    {
        KvLockGuard hold(lock_);
        tarvex::OutgoingWaitList::Keys keys = tarvex::OutgoingWaitList::DestinationsOf(*message);
        // Only messages in delivery hold a descriptor, so that a long queue
        // cannot run out of them.
        if (active_.size() >= static_cast<size_t>(maximum_) || blockingDestination(keys))
            message->closeFileHandle();
        // A command message goes first of those waiting.
        MxEvent_QueueOutMessage& added = atEnd ? queue_.PushBack(std::move(message), std::move(keys))
                                               : queue_.PushFront(std::move(message), std::move(keys));
        LogTrace(5, "Adding message {} to queue, {} items in queue.", added.describe(),
                 queue_.Size() + active_.size());
        AddStatistic("OutgoingQueue", 1);
    }
    checkQueue();
}

void Module_OutgoingQueue::checkQueue() {
    for (;;) {
        uint32_t id = 0;
        {
            KvLockGuard hold(lock_);
            LogTrace(5, "Checking outgoing queue: {} items, {} active, {} limit",
                     queue_.Size() + active_.size(), active_.size(), maximum_);
            if (active_.size() - followers_ >= static_cast<size_t>(maximum_) || queue_.Empty()) break;
            // The first message whose destinations all have a slot left.
            std::vector<std::string> keys;
            std::unique_ptr<MxEvent_QueueOutMessage> message =
                queue_.TakeFirst([this](const auto& k) { return blockingDestination(k); }, keys);
            if (!message) break;
            id = message->getMessageId();
            if (active_.contains(id)) {
                LogError(0, "Message {} has the id of a message in delivery; it waits for the next start.",
                         message->describe());
                AddStatistic("OutgoingQueue", -1);
                continue;
            }
            LogTrace(5, "Start to process message {}, {} items in queue.", message->describe(),
                     queue_.Size() + active_.size() + 1);
            message->startProgress();
            for (const std::string& key : keys) ++destinations_[key].active;
            active_[id].message = std::move(message);
            active_[id].destinations = std::move(keys);
        }
        requestResolution(id);
    }
    std::vector<uint32_t> followers;
    {
        KvLockGuard hold(lock_);
        followers = startFollowers();
    }
    for (uint32_t id : followers) requestResolution(id);
}

std::vector<uint32_t> Module_OutgoingQueue::startFollowers() {
    std::vector<uint32_t> started;
    if (!followersAllowed_) return started;
    for (auto& [id, leader] : active_) {
        if (followers_ >= static_cast<size_t>(maximum_) || queue_.Empty()) break;
        if (leader.follower || leader.followerId != 0 || leader.destinations.size() != 1 ||
            leader.message->isCommand())
            continue;
        const std::string& key = leader.destinations.front();
        auto destination = destinations_.find(key);
        if (destination == destinations_.end() || !destination->second.proven) continue;
        std::unique_ptr<MxEvent_QueueOutMessage> message = queue_.TakeFirstFor(key);
        if (!message) continue;
        const uint32_t next = message->getMessageId();
        if (active_.contains(next)) {
            LogError(0, "Message {} has the id of a message in delivery; it waits for the next start.",
                     message->describe());
            AddStatistic("OutgoingQueue", -1);
            continue;
        }
        LogTrace(5, "Start to process message {} behind {:08x}.", message->describe(), id);
        message->startProgress();
        ++destination->second.active;
        Active& follower = active_[next];
        follower.message = std::move(message);
        follower.destinations = {key};
        follower.follower = true;
        follower.leader = id;
        if (!leader.resolving && !leader.message->nodeList.empty() &&
            IsSendable(BareAddress(leader.message->nodeList.front()->address))) {
            follower.knownHost = leader.message->nodeList.front()->host;
            follower.knownAddress = leader.message->nodeList.front()->address;
        }
        leader.followerId = next;
        ++followers_;
        started.push_back(next);
    }
    return started;
}

void Module_OutgoingQueue::requestResolution(uint32_t id) {
    Active* active = findMessage(id);
    if (!active) return;
    MxEvent_QueueOutMessage& message = *active->message;
    if (!message.isCommand()) {
        try {
            message.reopenFileHandle();
        } catch (const MxExceptions& e) {
            LogError(0, "System error: " + e.GetReportText());
            if (::access(message.getFilePath().c_str(), F_OK) != 0 && errno == ENOENT) {
                // The file is gone, and the message with it: out of the
                // retry books too, where it would hold its hosts.
                LogWarning(0, "The file of message {} is gone; the message is dropped.", message.describe());
                leaveBooks(message);
                removeFromQueue(id);
            } else {
                // A passing fault (descriptors, memory): it waits for a retry.
                handOver(id);
            }
            return;
        }
    }
    auto request = std::make_unique<MxEvent_ResolveNode>();
    if (message.isCommand()) {
        request->isCommand = 1;
        request->messageId = 0;
        request->names = {message.commandDestination};
    } else if (!active->knownAddress.empty()) {
        // A follower: its destination is its leader's, just resolved.
        LogTrace(3, "Message {}, id {:08x} goes to {} as the message before it.", message.getFileName(), id,
                 active->knownAddress);
        auto answer = std::make_unique<MxEvent_NodeResolved>();
        answer->messageId = id;
        auto node = std::make_unique<MxResolveNodeItem>();
        node->host = active->knownHost;
        node->address = active->knownAddress;
        node->rcpts = message.getRcptList();
        answer->nodes.push_back(std::move(node));
        std::unique_ptr<MxNotifyEvent> event = std::move(answer);
        QueueEvent(event);
        return;
    } else {
        LogTrace(3, "Message {}, id {:08x} needs resolution of hosts.", message.getFileName(), id);
        request->messageId = id;
        request->names = message.getRcptList();
    }
    if (std::unique_ptr<MxNotifyEvent> refused = PostAsyncEvent(std::move(request))) {
        // No destinations now: the message waits for a retry, through
        // the loop so that a long queue does not recurse.
        auto none = std::make_unique<MxEvent_NodeResolved>();
        none->messageId = id;
        std::unique_ptr<MxNotifyEvent> answer = std::move(none);
        QueueEvent(answer);
    }
}

std::optional<std::string> Module_OutgoingQueue::blockingDestination(
    const std::vector<std::string>& keys) const {
    if (destinationLimit_ == 0) return std::nullopt;
    for (const std::string& key : keys) {
        auto found = destinations_.find(key);
        if (found == destinations_.end()) continue;
        if (found->second.active >= (found->second.proven ? destinationLimit_ : 1)) return key;
    }
    return std::nullopt;
}

void Module_OutgoingQueue::noteDestinations(const MxResolveNodeItem& node, bool proven) {
    KvLockGuard hold(lock_);
    for (const auto* list : {&node.doneRcpts, &node.failedRcpts, &node.deferredRcpts})
        for (const std::string& rcpt : *list) {
            const std::string key = tarvex::OutgoingWaitList::DestinationOf(rcpt);
            auto found = destinations_.find(key);
            if (found == destinations_.end() || found->second.proven == proven) continue;
            found->second.proven = proven;
            // Proven: its other slots are open to the messages parked for it.
            if (proven && destinationLimit_ > 1)
                queue_.Release(key, static_cast<size_t>(destinationLimit_ - 1));
        }
}

Module_OutgoingQueue::Active* Module_OutgoingQueue::findMessage(uint32_t id) {
    KvLockGuard hold(lock_);
    auto found = active_.find(id);
    return found == active_.end() ? nullptr : &found->second;
}

std::unique_ptr<MxEvent_QueueOutMessage> Module_OutgoingQueue::removeFromQueue(uint32_t id) {
    KvLockGuard hold(lock_);
    auto found = active_.find(id);
    if (found == active_.end()) return nullptr;
    std::unique_ptr<MxEvent_QueueOutMessage> message = std::move(found->second.message);
    if (found->second.follower) {
        --followers_;
        if (auto leader = active_.find(found->second.leader); leader != active_.end())
            leader->second.followerId = 0;
    } else if (auto follower = active_.find(found->second.followerId);
               found->second.followerId != 0 && follower != active_.end()) {
        // The follower rides on this message's connection: it has its slot now.
        follower->second.follower = false;
        follower->second.leader = 0;
        --followers_;
    }
    for (const std::string& key : found->second.destinations) {
        auto destination = destinations_.find(key);
        if (destination == destinations_.end()) continue;
        queue_.Release(key, 1);
        // Idle destinations are forgotten once there are many.
        if (--destination->second.active <= 0 &&
            (!destination->second.proven || destinations_.size() > 10000))
            destinations_.erase(destination);
    }
    active_.erase(found);
    AddStatistic("OutgoingQueue", -1);
    LogTrace(5, "Outgoing message {} removed from queue, {} items in queue.", message->describe(),
             queue_.Size() + active_.size());
    return message;
}

void Module_OutgoingQueue::handleNodeResolved(MxEvent_NodeResolved& event) {
    Active* active = findMessage(event.messageId);
    if (!active || !active->resolving) {
        LogTrace(3, "Address response for message id {:08x}, which waits for none, ignored.",
                 event.messageId);
        return;
    }
    active->resolving = false;
    MxEvent_QueueOutMessage& message = *active->message;
    LogTrace(3, "Received address response for {}.", message.getFileName());
    MxResolveNodeList nodes = std::move(event.nodes);
    for (auto& node : nodes) {
        if (!message.isCommand() && node->rcpts.empty()) continue;
        const std::string address = BareAddress(node->address);
        if (IsSendable(address)) {
            LogTrace(3, "Address request for {} resolved to {}.", node->host, node->address);
            // Recipients for the same host and address share one session.
            auto same =
                std::find_if(message.nodeList.begin(), message.nodeList.end(), [&](const auto& other) {
                    return other->address == node->address && EqualsNoCase(other->host, node->host);
                });
            if (same != message.nodeList.end() && !message.isCommand()) {
                for (std::string& rcpt : node->rcpts) (*same)->rcpts.push_back(std::move(rcpt));
            } else {
                message.nodeList.push_back(std::move(node));
            }
        } else if (IsTimeout(address) || !(address.empty() || address == "0.0.0.0")) {
            if (!IsTimeout(address))
                LogWarning(1, "Address request for {} answered '{}'; it is tried again later.", node->host,
                           node->address);
            LogTrace(3, "Address request for {} timed out, retrying.", node->host);
            message.retryNodeList.push_back(std::move(node));
        } else {
            LogTrace(3, "Address request for {} failed, bouncing.", node->host);
            if (message.isCommand()) {
                LogTrace(1, "Command request failed: no address for " + node->host);
                continue;
            }
            // The report lists the destination's recipients.
            settleNode(message, *node, {}, {}, true,
                       "544 5.4.4 Unable to resolve host name for " + node->host, {});
        }
    }
    if (!message.isCommand()) keepUncovered(message);
    if (!sendNext(event.messageId)) checkQueue();
}

void Module_OutgoingQueue::keepUncovered(MxEvent_QueueOutMessage& message) {
    std::vector<std::string> uncovered = message.getRcptList();
    for (const MxResolveNodeList* list : {&message.nodeList, &message.retryNodeList})
        for (const auto& node : *list) uncovered = Without(std::move(uncovered), node->rcpts);
    // An answer without a destination for a recipient never ends its
    // delivery: it waits, by domain, for a retry.
    for (const std::string& rcpt : uncovered) {
        const std::string domain = DomainOf(rcpt);
        auto same = std::find_if(message.retryNodeList.begin(), message.retryNodeList.end(),
                                 [&](const auto& node) { return node->host == domain; });
        if (same == message.retryNodeList.end()) {
            LogTrace(3, "Message {} has no destination for {}, retrying.", message.getFileName(), domain);
            auto node = std::make_unique<MxResolveNodeItem>();
            node->host = domain;
            node->address = "timeout";
            message.retryNodeList.push_back(std::move(node));
            same = std::prev(message.retryNodeList.end());
        }
        (*same)->rcpts.push_back(rcpt);
    }
}

bool Module_OutgoingQueue::sendNext(uint32_t id) {
    Active* active = findMessage(id);
    if (!active) return false;
    MxEvent_QueueOutMessage& message = *active->message;
    for (;;) {
        while (!message.nodeList.empty()) {
            MxResolveNodeItem& node = *message.nodeList.front();
            bool marked = false;
            if (IsTimeout(node.address)) {
                LogTrace(3, "Retrying message, timeout resolving address.");
                marked = true;
            } else if (!message.isCommand()) {
                MxEvent_SendToNode ask;
                ask.result = &marked;
                ask.node = &node;
                ask.message = &message;
                SendSyncEvent(ask);
            }
            if (!marked) break;
            LogTrace(1, "Node '" + node.host + "' already marked for retry, adding to list.");
            message.retryNodeList.push_back(std::move(message.nodeList.front()));
            message.nodeList.pop_front();
        }
        if (message.nodeList.empty()) {
            if (!message.isCommand()) keepUncovered(message);
            if (message.retryNodeList.empty())
                finish(id);
            else
                handOver(id);
            return false;
        }

        MxResolveNodeItem& node = *message.nodeList.front();
        auto send = std::make_unique<MxEvent_SendMessage>();
        send->messageId = id;
        send->node = &node;
        send->successor = active->follower;
        bool ready = true;
        if (message.isCommand()) {
            send->isCommand = true;
            send->commands = message.commandList;
            send->commandCount = static_cast<int>(message.commandList.size());
        } else {
            try {
                message.resetFilePointer();
                send->messageFile = message.getFileHandle();
                node.sender = message.getMailFrom();
                node.bodyType = message.getBodyType();
                send->fileTime = message.getFileTime();
                const auto& rcpts = message.getRcptList();
                const auto& offsets = message.getRcptOffsets();
                const std::set<std::string> wanted(node.rcpts.begin(), node.rcpts.end());
                for (size_t i = 0; i < rcpts.size() && i < offsets.size(); ++i) {
                    const long long offset = std::strtoll(offsets[i].c_str(), nullptr, 10);
                    if (offset >= 0 && wanted.contains(rcpts[i])) send->rcptOffsets.emplace(rcpts[i], offset);
                }
            } catch (const MxExceptions& e) {
                LogError(0, "System error: " + e.GetReportText());
                ready = false;
            }
        }
        if (ready) {
            active->sending = true;
            if (!PostAsyncEvent(std::move(send))) return true;
            active->sending = false;
            LogError(0, "The SMTP sender did not take message {}; host {} waits for a retry.",
                     message.describe(), node.host);
        }
        message.retryNodeList.push_back(std::move(message.nodeList.front()));
        message.nodeList.pop_front();
    }
}

void Module_OutgoingQueue::finish(uint32_t id) {
    Active* active = findMessage(id);
    if (!active) return;
    MxEvent_QueueOutMessage& message = *active->message;
    if (message.isCommand()) {
        commandQueued_ = false;
    } else {
        leaveBooks(message);
        // Every recipient is done and every report it caused is on disk.
        LogTrace(5, "Message {} is finished.", message.describe());
        message.closeFileHandle();
        // Queued before the message leaves its slot: whoever sees the queue
        // idle and waits for the remover finds the file gone.
        remover_.Remove(message.getFilePath());
    }
    removeFromQueue(id);
}

void Module_OutgoingQueue::leaveBooks(MxEvent_QueueOutMessage& message) {
    if (!message.isRetry) return;
    MxEvent_SentRetry done;
    done.message = &message;
    SendSyncEvent(done);
}

void Module_OutgoingQueue::handOver(uint32_t id) {
    std::unique_ptr<MxEvent_QueueOutMessage> message = removeFromQueue(id);
    if (!message) return;
    if (message->isCommand()) {
        // A command is not retried: the next period sends it again.
        LogTrace(1, "Command request failed: " + message->commandDestination + " could not be reached.");
        commandQueued_ = false;
        return;
    }
    MxEvent_UnableToSend unable;
    for (auto& node : message->retryNodeList) {
        LogTrace(3, "Message {} requested retry for node {}.", message->getFileName(), node->host);
        unable.nodes.push_back(std::move(node));
    }
    message->retryNodeList.clear();
    message->nodeList.clear();
    message->endProgress();
    const std::string description = message->describe();
    unable.message = std::move(message);
    SendSyncEvent(unable);
    if (unable.message)
        LogError(0, "The retry manager did not take message {}; its file waits for the next start.",
                 description);
}

std::vector<std::string> Module_OutgoingQueue::settleNode(
    MxEvent_QueueOutMessage& message, MxResolveNodeItem& node, const std::string& remoteHost,
    const std::string& remoteAddress, bool fatal, const std::string& errorText, const std::string& text) {
    // Recipients the host neither took nor refused nor deferred: after a
    // fatal end they are refused with its error, otherwise they wait.
    std::vector<std::string> unplaced =
        Without(Without(Without(node.rcpts, node.doneRcpts), node.failedRcpts), node.deferredRcpts);
    std::vector<std::string> pending = node.deferredRcpts;
    if (fatal) {
        for (std::string& rcpt : unplaced) {
            node.failedRcpts.push_back(std::move(rcpt));
            node.failedReasons.push_back(AsReply(errorText));
        }
    } else {
        pending.insert(pending.end(), unplaced.begin(), unplaced.end());
    }
    std::vector<std::string> done = node.doneRcpts;
    if (!node.failedRcpts.empty()) {
        // The report reads a status from each reason: a text that is no
        // reply (the session's own error) reads as a 500.
        node.failedReasons.resize(node.failedRcpts.size());
        for (std::string& reason : node.failedReasons) reason = AsReply(reason);
        MxEvent_BounceMessage bounce;
        bounce.message = &message;
        bounce.node = &node;
        bounce.text = text;
        bounce.remoteHost = remoteHost;
        bounce.remoteAddress = remoteAddress;
        SendSyncEvent(bounce);
        if (bounce.reported) {
            done.insert(done.end(), node.failedRcpts.begin(), node.failedRcpts.end());
        } else {
            // Without its report a refusal is not done: the recipients wait
            // for a retry, which brings their refusal, and its report, again.
            LogWarning(0,
                       "The report on {} for {} refused recipient(s) could not be written; they are tried "
                       "again later.",
                       message.describe(), node.failedRcpts.size());
            pending.insert(pending.end(), node.failedRcpts.begin(), node.failedRcpts.end());
        }
    }
    // Marked only once the report is on disk, and dropped: later rounds and
    // restarts neither send to them nor report them again.
    markDone(message, done);
    return pending;
}

void Module_OutgoingQueue::markDone(MxEvent_QueueOutMessage& message, const std::vector<std::string>& rcpts) {
    if (rcpts.empty()) return;
    if (Without(message.getRcptList(), rcpts).empty()) {
        // The last recipients: the file goes at once, so its marks would be
        // written for nothing.
        message.getRcptList().clear();
        message.getRcptOffsets().clear();
        return;
    }
    const time_t fileTime = message.getFileTime();
    int error = 0;
    for (const std::string& rcpt : rcpts)
        if (!message.markRcptDone(rcpt, true) && error == 0) error = errno;
    const int fd = message.getFileHandle();
    if (fd >= 0) {
        // The file's time is the message's age, which the retry schedule and
        // its expiry count from after a restart: a mark must not renew it.
        if (fileTime > 0) {
            const timespec times[2] = {{0, UTIME_OMIT}, {fileTime, 0}};
            ::futimens(fd, times);
        }
        // A file that stays keeps its marks through a crash.
        if (error == 0 && ::fdatasync(fd) != 0) error = errno;
    }
    // The recipients are done in memory whatever the disk says, so that
    // none is served twice while the server runs; only a restart before a
    // later mark succeeds could serve them again.
    if (error != 0)
        LogError(0,
                 "Cannot mark delivered recipients of {} done in its file: {}; after a restart they may be "
                 "sent again.",
                 message.describe(), std::strerror(error));
}

void Module_OutgoingQueue::handleSent(MxEvent_SentMessage& event) {
    Active* active = findMessage(event.messageId);
    if (!active || !active->sending || active->message->nodeList.empty()) {
        LogTrace(3, "Sent notice for message id {:08x}, which has no send under way, ignored.",
                 event.messageId);
        return;
    }
    active->sending = false;
    MxEvent_QueueOutMessage& message = *active->message;
    std::unique_ptr<MxResolveNodeItem> node = std::move(message.nodeList.front());
    message.nodeList.pop_front();
    if (!message.isCommand()) {
        noteDestinations(*node, true);
        // Recipients the host deferred (a 4xx) stay pending: their
        // destination waits for a retry.
        std::vector<std::string> pending =
            settleNode(message, *node, event.remoteHost, event.remoteAddress, false, {}, {});
        if (!pending.empty()) {
            // The host took the message: only these recipients wait.
            message.retryNodeList.push_back(RetryNode(*node, std::move(pending), true));
        } else if (message.isRetry) {
            MxEvent_SentRetry sent;
            sent.message = &message;
            sent.node = node.get();
            SendSyncEvent(sent);
        }
    }
    if (!sendNext(event.messageId)) checkQueue();
}

void Module_OutgoingQueue::handleNotSent(MxEvent_NotSentMessage& event) {
    Active* active = findMessage(event.messageId);
    if (!active || !active->sending || active->message->nodeList.empty()) {
        LogTrace(3, "Not-sent notice for message id {:08x}, which has no send under way, ignored.",
                 event.messageId);
        return;
    }
    active->sending = false;
    MxEvent_QueueOutMessage& message = *active->message;
    std::unique_ptr<MxResolveNodeItem> node = std::move(message.nodeList.front());
    message.nodeList.pop_front();
    if (message.isCommand()) {
        LogTrace(1, "Command request failed: " + event.errorText);
    } else {
        // A host that failed as a whole has one slot until it delivers.
        if (!event.fatal && !node->transactionDeferred) noteDestinations(*node, false);
        std::string text;
        if (event.fatal) {
            text = "Error occured talking with host " + event.remoteHost + " at ip " + event.remoteAddress +
                   ":\r\n" + event.errorText + "\r\n";
            if (!event.sessionLog.empty()) text += "Log follows:\r\n\r\n" + event.sessionLog + "\r\n";
        }
        std::vector<std::string> pending = settleNode(message, *node, event.remoteHost, event.remoteAddress,
                                                      event.fatal, event.errorText, text);
        if (!pending.empty())
            message.retryNodeList.push_back(
                RetryNode(*node, std::move(pending), event.fatal || node->transactionDeferred));
    }
    if (!sendNext(event.messageId)) checkQueue();
}

void Module_OutgoingQueue::checkRemoteStart() {
    if (remotePeriodMs_ == 0) return;
    const uint32_t last = lastCommandTick_.load();
    if (last == kNever) return;
    const uint32_t now = tarvex::GetTickCount();
    if (last != 0 && now - last <= remotePeriodMs_) return;
    // One command message at a time.
    if (commandQueued_.exchange(true)) return;
    auto command = std::make_unique<MxEvent_QueueOutMessage>();
    command->commandDestination = remoteDestination_;
    command->commandList = {"ETRN " + remoteNodeToStart_};
    std::unique_ptr<MxNotifyEvent> event = std::move(command);
    QueueEvent(event);
    lastCommandTick_ = remoteOnlyAtStart_ ? kNever : (now == kNever ? 0 : now);
}
