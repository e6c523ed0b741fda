// The outgoing queue's waiting list: the order of starts, the parking of
// messages whose destination has no slot, and a cost that follows the work
// (each waiting message is looked at a bounded number of times however
// long the list).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/OutgoingWaitList.h"

namespace tarvex::test {
namespace {

// Destinations with one slot each, and how often the list asked.
struct Slots {
    std::map<std::string, int> active;
    size_t asked = 0;
    OutgoingWaitList::Blocker Blocker() {
        return [this](const OutgoingWaitList::Keys& keys) -> std::optional<std::string> {
            ++asked;
            for (const std::string& key : keys)
                if (active[key] >= 1) return key;
            return std::nullopt;
        };
    }
};

std::unique_ptr<MxEvent_QueueOutMessage> MessageTo(const std::vector<std::string>& rcpts,
                                                   const std::string& subject) {
    auto message = std::make_unique<MxEvent_QueueOutMessage>();
    for (const std::string& rcpt : rcpts) message->addRcptTo(rcpt, -1);
    message->setMailFrom(subject);
    return message;
}

std::string Take(OutgoingWaitList& list, Slots& slots) {
    OutgoingWaitList::Keys keys;
    std::unique_ptr<MxEvent_QueueOutMessage> message = list.TakeFirst(slots.Blocker(), keys);
    if (!message) return "none";
    for (const std::string& key : keys) ++slots.active[key];
    return message->getMailFrom();
}

void Finish(OutgoingWaitList& list, Slots& slots, const std::string& key) {
    --slots.active[key];
    list.Release(key, 1);
}

TEST(OutgoingWaitListTest, ParkedMessagesComeBackInTheirPlaceWhenTheirSlotIsFree) {
    OutgoingWaitList list;
    Slots slots;
    list.PushBack(MessageTo({"a@X.net"}, "x1"),
                  OutgoingWaitList::DestinationsOf(*MessageTo({"a@X.net"}, "")));
    list.PushBack(MessageTo({"b@x.net", "c@y.net"}, "xy"), {"x.net", "y.net"});
    list.PushBack(MessageTo({"d@y.net"}, "y1"), {"y.net"});
    list.PushBack(MessageTo({"e@x.net"}, "x2"), {"x.net"});
    list.PushFront(MessageTo({}, "etrn"), {"relay.net"});
    EXPECT_EQ(Take(list, slots), "etrn");
    EXPECT_EQ(Take(list, slots), "x1");
    EXPECT_EQ(Take(list, slots), "y1");  // "xy" waits for x.net
    EXPECT_EQ(Take(list, slots), "none");
    EXPECT_EQ(list.Size(), 2u);
    Finish(list, slots, "x.net");
    EXPECT_EQ(Take(list, slots), "none");  // "xy" now waits for y.net, "x2" behind it for x.net
    Finish(list, slots, "y.net");
    EXPECT_EQ(Take(list, slots), "xy");
    Finish(list, slots, "x.net");
    EXPECT_EQ(Take(list, slots), "x2");
    EXPECT_TRUE(list.Empty());
}

// A message that rides behind one in delivery is a message for that one
// destination: never a command, whose host may be named like a domain.
TEST(OutgoingWaitListTest, AFollowerIsNeverACommand) {
    OutgoingWaitList list;
    list.PushBack(MessageTo({"a@relay.net"}, "mail"), {"relay.net"});
    auto etrn = MessageTo({}, "etrn");
    etrn->commandDestination = "relay.net";
    list.PushFront(std::move(etrn), {"relay.net"});
    std::unique_ptr<MxEvent_QueueOutMessage> follower = list.TakeFirstFor("relay.net");
    ASSERT_NE(follower, nullptr);
    EXPECT_EQ(follower->getMailFrom(), "mail");
    EXPECT_EQ(list.TakeFirstFor("relay.net"), nullptr);
    EXPECT_EQ(list.Size(), 1u);
}

// Draining n messages for one destination with one slot: each start and
// each end looks at a message a bounded number of times (a scan of the
// whole list per check would ask n * n / 2 times).
TEST(OutgoingWaitListTest, DrainingOneDestinationCostsInProportionToTheMessages) {
    constexpr size_t kMessages = 20000;
    OutgoingWaitList list;
    Slots slots;
    for (size_t i = 0; i < kMessages; ++i)
        list.PushBack(MessageTo({"r@x.net"}, std::to_string(i)), {"x.net"});
    list.PushBack(MessageTo({"r@other.net"}, "other"), {"other.net"});
    EXPECT_EQ(Take(list, slots), "0");
    EXPECT_EQ(Take(list, slots), "other");  // not held behind the parked ones
    for (size_t i = 1; i < kMessages; ++i) {
        EXPECT_EQ(Take(list, slots), "none");
        Finish(list, slots, "x.net");
        ASSERT_EQ(Take(list, slots), std::to_string(i));
    }
    EXPECT_TRUE(list.Empty());
    EXPECT_LE(slots.asked, 3 * kMessages);
}

}  // namespace
}  // namespace tarvex::test
