// The pool of waiting client connections: a job goes to the connection of
// its entry that waited last, the bounds on messages and waiting
// connections, the end of the wait, a connection that closes meanwhile, and
// the close at the stop.
#include <gtest/gtest.h>

#include "mail/MxMailEvents.h"
#include "smtp/SmtpSessionPool.h"

namespace tarvex {
namespace {

class FakeConnection : public SmtpReusableConnection {
  public:
    bool TakeJob(std::unique_ptr<MxEvent_SendMessage>& job) override {
        if (closing) return false;
        taken.push_back(std::move(job));
        return true;
    }
    void Release() override { ++released; }
    bool TakeSuccessor(std::unique_ptr<MxEvent_SendMessage>& job, int) override {
        if (!acceptsSuccessor || successor) return false;
        successor = std::move(job);
        return true;
    }

    bool closing = false;
    bool acceptsSuccessor = false;
    std::unique_ptr<MxEvent_SendMessage> successor;
    std::vector<std::unique_ptr<MxEvent_SendMessage>> taken;
    int released = 0;
};

std::unique_ptr<MxEvent_SendMessage> Job() {
    return std::make_unique<MxEvent_SendMessage>();
}

TEST(SmtpSessionPool, AJobGoesToTheLastConnectionThatWaitedForItsEntry) {
    SmtpSessionPool pool({.messagesPerConnection = 100, .idleMs = 1000, .maxWaiting = 4});
    FakeConnection first, second, other;
    ASSERT_TRUE(pool.Offer("10.0.0.1(mx.a.example)", first, 1, 0));
    ASSERT_TRUE(pool.Offer("10.0.0.2(mx.b.example)", other, 1, 0));
    ASSERT_TRUE(pool.Offer("10.0.0.1(mx.a.example)", second, 1, 0));
    auto job = Job();
    EXPECT_FALSE(pool.Place("10.0.0.3(mx.c.example)", job));
    ASSERT_TRUE(job);
    EXPECT_TRUE(pool.Place("10.0.0.1(mx.a.example)", job));
    EXPECT_FALSE(job);
    EXPECT_EQ(second.taken.size(), 1u);
    // A connection that took a job waits no more; one that is closing is
    // passed over and dropped.
    first.closing = true;
    job = Job();
    EXPECT_FALSE(pool.Place("10.0.0.1(mx.a.example)", job));
    EXPECT_TRUE(job);
    EXPECT_EQ(pool.GetWaitingCount(), 1u);
    pool.Withdraw(other);
    EXPECT_EQ(pool.GetWaitingCount(), 0u);
    EXPECT_EQ(first.released + second.released + other.released, 0);
}

TEST(SmtpSessionPool, BoundsOnMessagesAndWaitingConnections) {
    SmtpSessionPool pool({.messagesPerConnection = 3, .idleMs = 1000, .maxWaiting = 2});
    FakeConnection a, b, c, full;
    EXPECT_FALSE(pool.Offer("e", full, 3, 0));  // it has carried its share
    EXPECT_TRUE(pool.Offer("e", a, 2, 0));
    EXPECT_TRUE(pool.Offer("e", b, 1, 0));
    // A third makes the longest waiting one quit.
    EXPECT_TRUE(pool.Offer("f", c, 1, 0));
    EXPECT_EQ(a.released, 1);
    EXPECT_EQ(pool.GetWaitingCount(), 2u);
    for (auto limits : {SmtpSessionPool::Limits{1, 1000, 2}, SmtpSessionPool::Limits{100, 0, 2}}) {
        SmtpSessionPool none(limits);
        EXPECT_FALSE(none.Offer("e", a, 1, 0));
    }
}

TEST(SmtpSessionPool, TheWaitEndsWhenDueAndAtTheClose) {
    SmtpSessionPool pool({.messagesPerConnection = 100, .idleMs = 1000, .maxWaiting = 4});
    FakeConnection early, late;
    EXPECT_EQ(pool.Expire(0), UINT32_MAX);
    pool.Offer("e", early, 1, 0);
    pool.Offer("e", late, 1, 400);
    EXPECT_EQ(pool.Expire(999), 1u);
    EXPECT_EQ(early.released, 0);
    EXPECT_EQ(pool.Expire(1000), 400u);
    EXPECT_EQ(early.released, 1);
    EXPECT_EQ(late.released, 0);
    pool.Close();
    EXPECT_EQ(late.released, 1);
    EXPECT_EQ(pool.GetWaitingCount(), 0u);
    EXPECT_FALSE(pool.Offer("e", early, 1, 2000));
}

// Where a message job goes among the connections open to its entry: a
// successor behind one in a transaction, else to one that waits, else it
// waits for one of them when every connection allowed is in a transaction;
// with none open there it is the caller's, and what waited for the last
// one there goes back when it closes.
TEST(SmtpSessionPool, AJobGoesToAnOpenConnectionOfItsEntryOrWaitsForOne) {
    const std::string entry = "10.0.0.1(mx.a.example)";
    SmtpSessionPool pool({.messagesPerConnection = 100, .idleMs = 1000, .maxWaiting = 2});
    FakeConnection busy, other, waiting;
    busy.acceptsSuccessor = true;
    pool.AddBusy(entry, busy);
    auto job = Job();
    EXPECT_FALSE(pool.Place("10.0.0.9(mx.z.example)", job));  // nothing open there
    ASSERT_TRUE(job);
    job->successor = true;
    EXPECT_TRUE(pool.Place(entry, job));
    EXPECT_TRUE(busy.successor);
    // One successor a connection; one that waits takes the next job.
    ASSERT_TRUE(pool.Offer(entry, waiting, 1, 0));
    job = Job();
    job->successor = true;
    EXPECT_TRUE(pool.Place(entry, job));
    EXPECT_EQ(waiting.taken.size(), 1u);
    // Both connections allowed are in transactions: a job for the entry
    // waits, and goes to the first of them that offers itself.
    pool.AddBusy("10.0.0.2(mx.b.example)", other);
    job = Job();
    EXPECT_TRUE(pool.Place(entry, job));
    EXPECT_FALSE(job);
    EXPECT_TRUE(pool.Offer(entry, busy, 2, 0));
    EXPECT_EQ(busy.taken.size(), 1u);
    EXPECT_EQ(pool.GetWaitingCount(), 0u);
    // A successor no connection can take waits too, and goes back to the
    // caller when the last connection of its entry closes.
    busy.acceptsSuccessor = false;
    job = Job();
    job->successor = true;
    EXPECT_TRUE(pool.Place(entry, job));
    EXPECT_TRUE(pool.Withdraw(waiting).empty());  // busy is still open there
    const auto orphans = pool.Withdraw(busy);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_TRUE(orphans[0]->successor);
    EXPECT_TRUE(pool.Withdraw(other).empty());
}

}  // namespace
}  // namespace tarvex
