// The sender module on the real dispatcher: jobs from an outgoing-queue
// stand-in, sessions replaced by a recorder of the entries they were opened
// for, the answers checked against the contract in Module_SmtpSender.h.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/MxEventNotifierCore.h"
#include "mail/MxMailEvents.h"
#include "mail/tests/MailTestSupport.h"
#include "smtp/Module_SmtpSender.h"

namespace {

using tarvex::test::ScratchRoot;
using tarvex::test::WaitUntil;
using Strings = std::vector<std::string>;

class OutgoingQueueStandIn : public MxEventNotifier {
  public:
    OutgoingQueueStandIn() : MxEventNotifier("OutgoingQueue", 3) {}
    void RegisterRequests() override { RegisterAsyncRequest(tarvex::kEventSendMessage); }
    void RegisterResponses() override {
        RegisterAsyncResponse(tarvex::kEventSentMessage);
        RegisterAsyncResponse(tarvex::kEventNotSentMessage);
    }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        std::lock_guard hold(lock);
        answers.push_back(std::move(event));
        return true;
    }
    size_t Count() {
        std::lock_guard hold(lock);
        return answers.size();
    }
    std::mutex lock;
    std::vector<std::unique_ptr<MxNotifyEvent>> answers;
};

class SenderTest : public ::testing::Test {
  public:
    SenderTest() {
        sender = std::make_unique<Module_SmtpSender>();
        queue = std::make_unique<OutgoingQueueStandIn>();
        // Installed before the threads start, so that no job can meet the normal opener. The entry
        // is recorded even when the open fails, but the job is moved out only on success; on
        // failure it stays with the sender, which needs it to answer.
        sender->SetSessionOpenerForTesting(
            [this](const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job, std::string& error) {
                std::lock_guard hold(lock);
                entries.push_back(entry);
                if (!openError.empty()) {
                    error = openError;
                    return false;
                }
                sessions.push_back(std::move(job));
                return true;
            });
        auto* core = MxEventNotifierCore::GetInstance();
        core->Start("Tarvex-Smtp");
        core->StartThreads();
    }
    ~SenderTest() override {
        // The stop comes first, while the modules and the opener's captured fixture members still
        // exist.
        MxEventNotifierCore::GetInstance()->TerminateSystem(0);
        sender.reset();
        queue.reset();
    }
    void Post(const std::string& destination, bool command = false) {
        // Overwrites the node that earlier jobs also point at, and leaves its deferred lists as
        // they were.
        node.address = destination;
        node.rcpts = {"a@x.example", "b@x.example"};
        auto job = std::make_unique<MxEvent_SendMessage>();
        job->messageId = 77;
        job->node = &node;
        job->isCommand = command;
        job->commandCount = command ? 1 : 0;
        // A failed ASSERT here leaves only Post; the calling test runs on.
        ASSERT_EQ(queue->PostAsyncEvent(std::move(job)), nullptr);
    }
    // The job of the next session opened.
    std::unique_ptr<MxEvent_SendMessage> NextSession() {
        std::unique_ptr<MxEvent_SendMessage> job;
        // The predicate takes the job under the same lock that it checks with. If the wait gives
        // up, job stays null, so callers test it before use.
        WaitUntil([&] {
            std::lock_guard hold(lock);
            if (sessions.empty()) return false;
            job = std::move(sessions.front());
            sessions.pop_front();
            return true;
        });
        return job;
    }
    // Waits for exactly one answer and looks only at the first, so a test that expects another
    // must clear the list before. Returns null if the answer is of another type; the pointer is
    // borrowed from the list.
    template <typename Event>
    Event* Answer() {
        EXPECT_TRUE(WaitUntil([&] { return queue->Count() == 1; }));
        std::lock_guard hold(queue->lock);
        return queue->answers.empty() ? nullptr : dynamic_cast<Event*>(queue->answers[0].get());
    }

    ScratchRoot root;
    MxResolveNodeItem node;
    std::unique_ptr<Module_SmtpSender> sender;
    std::unique_ptr<OutgoingQueueStandIn> queue;
    std::mutex lock;
    Strings entries;
    std::deque<std::unique_ptr<MxEvent_SendMessage>> sessions;
    // Set it before Post; while it is empty, opens succeed.
    std::string openError;
};

TEST_F(SenderTest, TemporaryFailuresMoveToTheNextEntryWithEveryPendingRecipient) {
    Post("10.0.0.1(mx1.example), 10.0.0.2(mx2.example)");
    auto job = NextSession();
    ASSERT_TRUE(job);
    // The first host took a at RCPT, deferred b, then failed at DATA.
    job->node->rcpts.clear();
    job->node->deferredRcpts = {"b@x.example", "a@x.example"};
    job->node->deferredReasons = {"450 later", "451 busy"};
    sender->ReportJobResult(false, std::move(job), false, true, "log1", "451 busy", "0001: ", "mx1.example",
                            "10.0.0.1");
    job = NextSession();
    ASSERT_TRUE(job);
    // The retry takes its recipients from the deferred list, in that list's order: b before a,
    // though Post gave a before b.
    EXPECT_EQ(job->node->rcpts, (Strings{"b@x.example", "a@x.example"}));
    EXPECT_TRUE(job->node->deferredRcpts.empty());
    job->node->rcpts.clear();
    job->node->deferredRcpts = {"b@x.example", "a@x.example"};
    job->node->deferredReasons = {"421 closing", "421 closing"};
    sender->ReportJobResult(false, std::move(job), false, true, "log2", "Connection closing: x",
                            "0002: ", "mx2.example", "10.0.0.2");
    // No entry is left after mx2, so the second temporary failure is answered, with the log and
    // host of the last session rather than the first.
    auto* answer = Answer<MxEvent_NotSentMessage>();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->fatal);
    EXPECT_TRUE(answer->temporary);
    EXPECT_EQ(answer->sessionLog, "log2");
    EXPECT_EQ(answer->remoteHost, "mx2.example");
    EXPECT_EQ(entries, (Strings{"10.0.0.1(mx1.example)", "10.0.0.2(mx2.example)"}));
    EXPECT_EQ(node.deferredRcpts.size(), 2u);
}

TEST_F(SenderTest, FatalFailureAnswersAtOnce) {
    Post("10.0.0.1(mx1.example),10.0.0.2(mx2.example)");
    auto job = NextSession();
    ASSERT_TRUE(job);
    sender->ReportJobResult(false, std::move(job), true, false, "log", "550 no", "0001: ", "mx1.example",
                            "10.0.0.1");
    auto* answer = Answer<MxEvent_NotSentMessage>();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->fatal);
    EXPECT_EQ(answer->errorText, "550 no");
    // mx2 was listed but not tried: a fatal failure ends the job at its first entry.
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(SenderTest, SessionThatCannotOpenAnswersNotFatal) {
    openError = "498 Local server shutting down.";
    Post("10.0.0.1");
    auto* answer = Answer<MxEvent_NotSentMessage>();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->fatal);
    EXPECT_FALSE(answer->temporary);
    EXPECT_EQ(answer->errorText, "498 Local server shutting down.");
    // No session ran to sort the recipients, yet both are deferred, in the order Post gave them.
    EXPECT_EQ(node.deferredRcpts, (Strings{"a@x.example", "b@x.example"}));
}

TEST_F(SenderTest, SentAndCommandJobs) {
    Post("10.0.0.1(mx1.example)");
    auto job = NextSession();
    ASSERT_TRUE(job);
    sender->ReportJobResult(true, std::move(job), false, false, "", "", "0001: ", "mx1.example", "10.0.0.1");
    auto* sent = Answer<MxEvent_SentMessage>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->messageId, 77u);
    EXPECT_EQ(sent->remoteAddress, "10.0.0.1");
    // Needed because Answer waits for a count of one and reads the first event; this also ends the
    // life of what sent points at.
    queue->answers.clear();
    Post("10.0.0.1", true);
    job = NextSession();
    ASSERT_TRUE(job);
    job->replies = {"250 ok"};
    // Success is reported as false, yet with neither failure flag set this command job is answered
    // as sent.
    sender->ReportJobResult(false, std::move(job), false, false, "", "", "0002: ", "", "10.0.0.1");
    EXPECT_TRUE(Answer<MxEvent_SentMessage>());
}

// A client connection that waits in the sender's pool.
class WaitingConnection : public tarvex::SmtpReusableConnection {
  public:
    // Moving the job out leaves the caller's pointer null, which marks the handover.
    bool TakeJob(std::unique_ptr<MxEvent_SendMessage>& job) override {
        std::lock_guard hold(lock);
        taken.push_back(std::move(job));
        return true;
    }
    // Empty because the connection is a local of the test and must not be destroyed through the
    // pool.
    void Release() override {}
    size_t Taken() {
        std::lock_guard hold(lock);
        return taken.size();
    }
    std::mutex lock;
    std::vector<std::unique_ptr<MxEvent_SendMessage>> taken;
};

// A job for the entry a connection waits for becomes that connection's next
// transaction; the next job, with none waiting, opens a new connection, and
// so does a job that a waiting connection lost before it began.
TEST_F(SenderTest, AJobGoesToAConnectionWaitingForItsEntry) {
    WaitingConnection waiting;
    ASSERT_TRUE(sender->OfferConnection("10.0.0.1(mx1.example)", waiting, 1));
    Post("10.0.0.1(mx1.example), 10.0.0.2(mx2.example)");
    ASSERT_TRUE(WaitUntil([&] { return waiting.Taken() == 1; }));
    // The job carries only the entries still to try; the one being used has been cut off the
    // front.
    EXPECT_EQ(waiting.taken[0]->destination, "10.0.0.2(mx2.example)");
    Post("10.0.0.1(mx1.example)");
    auto job = NextSession();
    ASSERT_TRUE(job);
    // Hands the job back as if the connection had been lost. The entry is passed separately
    // because the job's destination no longer holds it.
    sender->DispatchFresh(std::move(waiting.taken[0]), "10.0.0.1(mx1.example)");
    EXPECT_TRUE(NextSession());
    // A command job never goes to a waiting connection.
    ASSERT_TRUE(sender->OfferConnection("10.0.0.1(mx1.example)", waiting, 1));
    Post("10.0.0.1(mx1.example)", true);
    EXPECT_TRUE(NextSession());
    // Still one: the slot emptied by the move above counts, and the command job added none.
    EXPECT_EQ(waiting.Taken(), 1u);
    // Three opens for four dispatches to this entry: the second Post, DispatchFresh and the
    // command job. The first Post used the waiting connection and opened nothing.
    EXPECT_EQ(entries, (Strings{"10.0.0.1(mx1.example)", "10.0.0.1(mx1.example)", "10.0.0.1(mx1.example)"}));
    // The pool must drop the connection before this test returns, since the local object dies
    // before the fixture stops the sender.
    sender->WithdrawConnection(waiting, "10.0.0.1(mx1.example)");
    EXPECT_EQ(sender->GetPool().GetWaitingCount(), 0u);
}

}  // namespace
