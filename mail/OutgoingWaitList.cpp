// The outgoing queue's waiting messages: the order and the parking by
// destination.
#include "mail/OutgoingWaitList.h"

#include <cctype>
#include <set>
#include <utility>

#include "mail/MxEvent_QueueOutMessage.h"

namespace tarvex {
namespace {

// Waiting messages are kept sorted by a numeric place, in ready_ or, once the blocker has held
// them, in parked_ under the destination it named. TakeFirst parks entries and Release brings them
// back with their place unchanged, so they regain their old position. single_ and parkedAt_ refer
// to the same entries by place, so code that moves or removes an entry must keep them in step.
std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char above 127 may be; hence the
    // cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Defined here because the header only declares the message type, and unique_ptr needs the
// complete type to delete it.
OutgoingWaitList::OutgoingWaitList() = default;
OutgoingWaitList::~OutgoingWaitList() = default;

std::string OutgoingWaitList::DestinationOf(const std::string& rcpt) {
    // The last '@' counts, since a quoted local part may hold one: "a@b"@Example.ORG gives
    // example.org.
    const size_t at = rcpt.rfind('@');
    return at == std::string::npos ? std::string() : Lower(rcpt.substr(at + 1));
}

OutgoingWaitList::Keys OutgoingWaitList::DestinationsOf(MxEvent_QueueOutMessage& message) {
    // The set merges repeats: recipients at A.org and a.org give one key, so the message counts as
    // having one destination.
    std::set<std::string> keys;
    if (message.isCommand()) {
        keys.insert(Lower(message.commandDestination));
    } else {
        for (const std::string& rcpt : message.getRcptList()) keys.insert(DestinationOf(rcpt));
    }
    return {keys.begin(), keys.end()};
}

MxEvent_QueueOutMessage& OutgoingWaitList::Insert(int64_t place,
                                                  std::unique_ptr<MxEvent_QueueOutMessage> message,
                                                  Keys keys) {
    // Taken before the move; it refers to the message itself, so it stays valid while the entry
    // changes maps.
    MxEvent_QueueOutMessage& added = *message;
    if (keys.size() == 1 && !message->isCommand()) single_[keys.front()].insert(place);
    ready_.emplace(place, Entry{std::move(message), std::move(keys)});
    return added;
}

std::unique_ptr<MxEvent_QueueOutMessage> OutgoingWaitList::Leave(int64_t place, Entry& entry) {
    if (entry.keys.size() == 1) {
        auto found = single_.find(entry.keys.front());
        // A command also has one key but was never indexed, so erase may return 0 and the set is
        // left alone.
        if (found != single_.end() && found->second.erase(place) != 0 && found->second.empty())
            single_.erase(found);
    }
    return std::move(entry.message);
}

std::unique_ptr<MxEvent_QueueOutMessage> OutgoingWaitList::TakeFirstFor(const std::string& key) {
    auto places = single_.find(key);
    if (places == single_.end() || places->second.empty()) return nullptr;
    const int64_t place = *places->second.begin();
    if (auto parked = parkedAt_.find(place); parked != parkedAt_.end()) {
        auto holder = parked_.find(parked->second);
        parkedAt_.erase(parked);
        auto node = holder->second.extract(place);
        if (holder->second.empty()) parked_.erase(holder);
        --parkedCount_;
        return Leave(place, node.mapped());
    }
    // An indexed place that is not parked must be in ready_.
    auto node = ready_.extract(place);
    return Leave(place, node.mapped());
}

MxEvent_QueueOutMessage& OutgoingWaitList::PushBack(std::unique_ptr<MxEvent_QueueOutMessage> message,
                                                    Keys keys) {
    return Insert(back_++, std::move(message), std::move(keys));
}

MxEvent_QueueOutMessage& OutgoingWaitList::PushFront(std::unique_ptr<MxEvent_QueueOutMessage> message,
                                                     Keys keys) {
    // Places run 0, -1, -2, so the latest push to the front starts first.
    return Insert(front_--, std::move(message), std::move(keys));
}

std::unique_ptr<MxEvent_QueueOutMessage> OutgoingWaitList::TakeFirst(const Blocker& blocker, Keys& keys) {
    while (!ready_.empty()) {
        auto first = ready_.begin();
        if (std::optional<std::string> held = blocker(first->second.keys)) {
            parkedAt_[first->first] = *held;
            parked_[*held].insert(ready_.extract(first));
            ++parkedCount_;
            continue;
        }
        std::unique_ptr<MxEvent_QueueOutMessage> message = Leave(first->first, first->second);
        // Moved only now, because Leave reads the entry's keys.
        keys = std::move(first->second.keys);
        ready_.erase(first);
        return message;
    }
    return nullptr;
}

void OutgoingWaitList::Release(const std::string& key, size_t count) {
    auto found = parked_.find(key);
    if (found == parked_.end()) return;
    Order& parked = found->second;
    // With places 3, 5 and 9 parked and a count of 2, 3 and 5 return and 9 stays.
    for (; count > 0 && !parked.empty(); --count) {
        parkedAt_.erase(parked.begin()->first);
        ready_.insert(parked.extract(parked.begin()));
        --parkedCount_;
    }
    if (parked.empty()) parked_.erase(found);
}

void OutgoingWaitList::Clear() {
    ready_.clear();
    parked_.clear();
    parkedCount_ = 0;
    single_.clear();
    parkedAt_.clear();
}

}  // namespace tarvex
