// The events of the mail flow between the modules (apart from the two message
// events): their ids, name strings and fields, and who owns what they point
// to.  Pointers are not owned unless the field is a unique_ptr or a
// MxResolveNodeList.  The fields carry envelope data from the network; the
// handling modules check it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/MxNotifyEvent.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/MxResolveNodeItem.h"

class MxEventNotifier;
class MxEvent_Message;
namespace tarvex {
class MailboxBatch;
}

using MxStringList = std::vector<std::string>;

// Local recipients of a message for the account handler, and its answers.
class MxEvent_HandleLocalMessage : public MxNotifyEvent {
  public:
    MxEvent_HandleLocalMessage() : MxNotifyEvent("MxEvent_HandleLocalMessage") {}
    int GetEventId() const override { return tarvex::kEventHandleLocalMessage; }

    MxEventNotifier* sourceModule = nullptr;
    MxEvent_Message* message = nullptr;
    // The sender's batch of mailbox appends, passed on to the mail store;
    // none: each append is flushed at once.
    tarvex::MailboxBatch* batch = nullptr;
    // Owned by the sender; consumed by the handler in step: full address,
    // local part, domain as written, local domain it resolved to.
    MxStringList* inRcpts = nullptr;
    MxStringList* inUsers = nullptr;
    MxStringList* inDomains = nullptr;
    MxStringList* inLocalDomains = nullptr;
    MxStringList failedRcpts;
    MxStringList failedReasons;
    MxStringList failedCodes;  // "ddd:text" status strings
    MxStringList forwardRcpts;
    MxStringList forwardOffsets;
    MxStringList forwardSources;  // the recipient each forward address came from
    // Recipients that could not be served for a passing cause (a full disk,
    // a mailbox locked elsewhere, an unreadable user database) and why:
    // they stay queued and are tried again later, never reported.
    MxStringList deferredRcpts;
    MxStringList deferredReasons;
    // The server is stopping and a delivery could not be made: that
    // recipient and the ones after it (not looked at) are deferred.
    bool deferred = false;
};

// One mailbox append.  `user` and `domain` name an existing account; the
// message file is positioned at its body.
class MxEvent_StoreMessage : public MxNotifyEvent {
  public:
    MxEvent_StoreMessage() : MxNotifyEvent("MxEvent_StoreMessage") {}
    int GetEventId() const override { return tarvex::kEventStoreMessage; }

    std::string user;
    std::string domain;
    int messageFile = -1;
    // The envelope sender, for the "Return-Path:" field ("<>": none).
    std::string sender;
    // With a batch, the append becomes durable when its owner commits it.
    tarvex::MailboxBatch* batch = nullptr;
    // Answers: whether the message is in the mailbox (durably, or in the
    // batch), and otherwise the mail store's error text, and whether its
    // cause may pass (a full disk, an I/O error, a lock held elsewhere, the
    // user database unreadable): then the append is to be tried again later.
    bool stored = false;
    std::string errorText;
    bool temporary = false;
    // Not stored because the server is stopping: try again at the next start.
    bool deferred = false;
};

class MxEvent_ResolveNode : public MxNotifyEvent {
  public:
    MxEvent_ResolveNode() : MxNotifyEvent("MxEvent_ResolveNode") {}
    int GetEventId() const override { return tarvex::kEventResolveNode; }

    int32_t isCommand = 0;
    uint32_t messageId = 0;
    MxStringList names;
    MxResolveNodeList nodes;
};

class MxEvent_SendMessage : public MxNotifyEvent {
  public:
    MxEvent_SendMessage() : MxNotifyEvent("MxEvent_SendMessage") {}
    int GetEventId() const override { return tarvex::kEventSendMessage; }

    uint32_t messageId = 0;
    int messageFile = -1;
    MxResolveNodeItem* node = nullptr;
    MxEventNotifier* senderModule = nullptr;
    std::string destination;
    MxStringList commands;
    MxStringList replies;
    bool isCommand = false;
    int commandCount = 0;
    // Where each recipient's line lies in `messageFile`, and the file's
    // time: the 250 to the final "." is recorded there at once (the lines
    // become "to: "), so that a stop before the answer is handled cannot
    // send the message again.
    std::map<std::string, int64_t> rcptOffsets;
    time_t fileTime = 0;
    // The next message for a destination in delivery: it goes first to the
    // connection that carries the current one there.
    bool successor = false;
};

class MxEvent_SendToNode : public MxNotifyEvent {
  public:
    MxEvent_SendToNode() : MxNotifyEvent("MxEvent_SendToNode") {}
    int GetEventId() const override { return tarvex::kEventSendToNode; }

    // Writes the answer into the sender's bool and into the node's mark.
    bool setResult(bool value) {
        if (result) *result = value;
        if (node) node->retryMark = value;
        return value;
    }

    bool* result = nullptr;
    MxResolveNodeItem* node = nullptr;
    MxEvent_QueueOutMessage* message = nullptr;
};

class MxEvent_SentMessage : public MxNotifyEvent {
  public:
    MxEvent_SentMessage() : MxNotifyEvent("MxEvent_SentMessage") {}
    int GetEventId() const override { return tarvex::kEventSentMessage; }

    uint32_t messageId = 0;
    std::string remoteHost;
    std::string remoteAddress;
};

class MxEvent_NotSentMessage : public MxNotifyEvent {
  public:
    MxEvent_NotSentMessage() : MxNotifyEvent("MxEvent_NotSentMessage") {}
    int GetEventId() const override { return tarvex::kEventNotSentMessage; }

    uint32_t messageId = 0;
    bool fatal = false;
    bool temporary = false;
    std::string errorText;
    std::string sessionLog;
    std::string remoteHost;
    std::string remoteAddress;
};

class MxEvent_NodeResolved : public MxNotifyEvent {
  public:
    MxEvent_NodeResolved() : MxNotifyEvent("MxEvent_NodeResolved") {}
    int GetEventId() const override { return tarvex::kEventNodeResolved; }

    MxResolveNodeList nodes;
    uint32_t messageId = 0;
};

// A message that is due for a retry, handed back to the outgoing queue with
// its ownership: a message has one holder at a time.
class MxEvent_RetryMessage : public MxNotifyEvent {
  public:
    MxEvent_RetryMessage() : MxNotifyEvent("MxEvent_RetryMessage") {}
    int GetEventId() const override { return tarvex::kEventRetryMessage; }

    std::unique_ptr<MxEvent_QueueOutMessage> message;
};

// Hands a message with the hosts it waits for to the retry manager, which
// takes `message` (release()) when it keeps it; what is left is deleted with
// the event.
class MxEvent_UnableToSend : public MxNotifyEvent {
  public:
    MxEvent_UnableToSend() : MxNotifyEvent("MxEvent_UnableToSend") {}
    int GetEventId() const override { return tarvex::kEventUnableToSend; }

    MxResolveNodeList nodes;
    std::unique_ptr<MxEvent_QueueOutMessage> message;
};

// A retried message was delivered to `node`'s host; with no node, the
// message is finished and leaves the retry manager's books.
class MxEvent_SentRetry : public MxNotifyEvent {
  public:
    MxEvent_SentRetry() : MxNotifyEvent("MxEvent_SentRetry") {}
    int GetEventId() const override { return tarvex::kEventSentRetry; }

    MxEvent_QueueOutMessage* message = nullptr;
    MxResolveNodeItem* node = nullptr;
};

// A request for a delivery status report on `message`.
class MxEvent_BounceMessage : public MxNotifyEvent {
  public:
    MxEvent_BounceMessage() : MxNotifyEvent("MxEvent_BounceMessage") {}
    int GetEventId() const override { return tarvex::kEventBounceMessage; }

    MxEvent_Message* message = nullptr;
    MxResolveNodeItem* node = nullptr;
    std::string text;  // summary ':' detail
    bool fatal = true;
    MxStringList rcpts;
    MxStringList reasons;
    MxStringList codes;
    int statusCode = 500;
    std::string codeText;
    std::string remoteHost;
    std::string remoteAddress;
    // Answer: the report is on disk (in the incoming queue), or none was
    // due.  False when it could not be written: what it reports is not done.
    bool reported = false;
};

class MxEvent_LocalNodeCheck : public MxNotifyEvent {
  public:
    MxEvent_LocalNodeCheck() : MxNotifyEvent("MxEvent_LocalNodeCheck") {}
    int GetEventId() const override { return tarvex::kEventLocalNodeCheck; }

    std::string domain;
    bool isLocal = false;
    std::string resolvedDomain;
    // The user database could not tell (an error other than "not found"):
    // the domain is neither local nor remote for now.
    bool unknown = false;
};

// Whether a recipient of a local domain would be delivered: the account
// handler follows its account, aliases and forwards from the store, and
// stores nothing.  `domain` as written (empty: the primary domain).
class MxEvent_CheckRecipient : public MxNotifyEvent {
  public:
    MxEvent_CheckRecipient() : MxNotifyEvent("MxEvent_CheckRecipient") {}
    int GetEventId() const override { return tarvex::kEventCheckRecipient; }

    enum class Result { kKnown, kUnknown, kFailed };

    std::string localPart;
    std::string domain;
    bool answered = false;
    // kFailed: the store could not be read, so no answer can be given.
    Result result = Result::kFailed;
};

class MxEvent_RequestAddress : public MxNotifyEvent {
  public:
    MxEvent_RequestAddress() : MxNotifyEvent("MxEvent_RequestAddress") {}
    int GetEventId() const override { return tarvex::kEventRequestAddress; }

    std::string name;
    int32_t withNames = 0;
    int resultCode = -1;
    std::string resultAddress;
};
