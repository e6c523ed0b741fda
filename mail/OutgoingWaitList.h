// The messages that wait for a delivery slot in the outgoing queue, in the
// order they are to start, each with its destinations (recipient domains,
// or a command's host) computed once.  A message whose destination has no
// slot left is parked under that destination and comes back, in its place
// in the order, only when a slot of it is released: a check of the list
// costs what it starts and parks, never a scan of every waiting message.
// Only the outgoing queue's holder of its lock calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MxEvent_QueueOutMessage;

namespace tarvex {

class OutgoingWaitList {
  public:
    using Keys = std::vector<std::string>;
    // The destination of `keys` that has no slot left, or none: the message may start.
    using Blocker = std::function<std::optional<std::string>(const Keys& keys)>;

    OutgoingWaitList();
    ~OutgoingWaitList();
    OutgoingWaitList(const OutgoingWaitList&) = delete;
    OutgoingWaitList& operator=(const OutgoingWaitList&) = delete;

    // After every waiting message, or before them (a command).
    MxEvent_QueueOutMessage& PushBack(std::unique_ptr<MxEvent_QueueOutMessage> message, Keys keys);
    MxEvent_QueueOutMessage& PushFront(std::unique_ptr<MxEvent_QueueOutMessage> message, Keys keys);
    // The first message, in order, that `blocker` lets start, with its
    // keys; the ones before it that it holds are parked.  None: every
    // waiting message is parked.
    std::unique_ptr<MxEvent_QueueOutMessage> TakeFirst(const Blocker& blocker, Keys& keys);
    // The first message (never a command), in order, whose one destination
    // is `key`, parked or not: one that may ride behind a message in
    // delivery there.
    std::unique_ptr<MxEvent_QueueOutMessage> TakeFirstFor(const std::string& key);
    // `count` more slots of `key` may be free: that many of the messages
    // parked under it go back into the order.
    void Release(const std::string& key, size_t count);

    size_t Size() const { return ready_.size() + parkedCount_; }
    bool Empty() const { return Size() == 0; }
    void Clear();

    // The destinations of a message: its recipients' domains, each once, in
    // lower case; a command message's host.
    static Keys DestinationsOf(MxEvent_QueueOutMessage& message);
    // The destination of one recipient: its domain in lower case ("" when
    // it has none).
    static std::string DestinationOf(const std::string& rcpt);

  private:
    struct Entry {
        std::unique_ptr<MxEvent_QueueOutMessage> message;
        Keys keys;
    };
    using Order = std::map<int64_t, Entry>;  // by place in the order

    MxEvent_QueueOutMessage& Insert(int64_t place, std::unique_ptr<MxEvent_QueueOutMessage> message,
                                    Keys keys);
    // The entry leaves the list: out of the index of one-destination messages.
    std::unique_ptr<MxEvent_QueueOutMessage> Leave(int64_t place, Entry& entry);

    Order ready_;
    std::map<std::string, Order> parked_;
    size_t parkedCount_ = 0;
    // The places of the messages (not commands) for one destination only,
    // by it, and where the parked ones of them are parked.
    std::map<std::string, std::set<int64_t>> single_;
    std::map<int64_t, std::string> parkedAt_;
    int64_t front_ = 0;  // the place of the next PushFront
    int64_t back_ = 1;   // ... of the next PushBack
};

}  // namespace tarvex
