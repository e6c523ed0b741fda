// The dispatcher with test modules: declaration rules, the start sequence,
// synchronous and asynchronous delivery, the module thread loop, the
// orderly stop and the dispatcher's lifetime.
#include <gtest/gtest.h>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "core/tests/TestModules.h"

namespace {

using namespace tarvex::test;

// Drives the single MxEventNotifierCore through test modules and checks the result in report
// texts, module counters and the log read back from the store. A module must exist before
// StartFailure is called, because GetInstance() gives null once the last module is gone and the
// result is used unchecked. StartFailure turns a start into text: empty for success, otherwise the
// report of the exception. SyncTest and AsyncTest call it in SetUp, so their bodies begin with a
// started dispatcher. Module threads are a separate step, StartThreads, which a test calls when it
// needs delivery on another thread.
std::string StartFailure() {
    try {
        MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
        return {};
    } catch (const MxExceptions& e) {
        return e.GetReportText();
    }
}

class FrameworkTest : public ::testing::Test {
  protected:
    // As a base class member the store is constructed before the modules of the derived fixtures
    // and destroyed after them, so it is there for their whole lifetime.
    ScratchStore store;
};

TEST_F(FrameworkTest, DeclarationRules) {
    struct Case {
        const char* what;
        Declarations sender, handler, other;
        // Empty when the declarations match and the start must succeed.
        std::string failure;
    } cases[] = {
        {"same request twice",
         {.syncRequests = {5, 5}},
         {.syncResponses = {5}},
         {},
         "Request for event already in list.  Notify event id = 5."},
        {"same response twice",
         {.syncRequests = {5}},
         {.syncResponses = {5, 5}},
         {},
         "Response for event already in list.  Notify event id = 5."},
        {"response nobody requests",
         {},
         {.syncResponses = {7}},
         {},
         "Response for event not fulfilled.  Notify event id = 7."},
        {"async response to -1 needs no request", {}, {.asyncResponses = {-1}}, {}, ""},
        {"sync response to -1 does",
         {},
         {.syncResponses = {-1}},
         {},
         "Response for event not fulfilled.  Notify event id = -1."},
        {"request nobody answers",
         {.asyncRequests = {11}},
         {},
         {},
         "Request for event not fulfilled.  Notify event id = 11."},
        {"two handlers of one event",
         {.syncRequests = {3}},
         {.syncResponses = {3}},
         {.syncResponses = {3}},
         "Response for event already in list.  Notify event id = 3."},
        {"sync and async registries are apart",
         {.syncRequests = {3}, .asyncRequests = {3}},
         {.syncResponses = {3}},
         {.asyncResponses = {3}},
         ""},
        {"an async response does not answer a sync request",
         {.syncRequests = {3}},
         {.asyncResponses = {3}},
         {},
         "Response for event not fulfilled.  Notify event id = 3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three modules live for one pass of the loop, so their declarations go with them and
        // do not add to the next case.
        PlainModule sender("Sender", 1, c.sender);
        PlainModule handler("Handler", 2, c.handler);
        PlainModule other("Other", 3, c.other);
        // In the last case both sides are unmatched, sync request 3 and async response 3. The
        // expected text names the response, so that side is reported first.
        EXPECT_EQ(StartFailure(), c.failure);
    }
    EXPECT_EQ(MxEventNotifierCore::GetInstance(), nullptr);
}

TEST_F(FrameworkTest, StartWritesItsLinesAndTheLastModuleEndsTheDispatcher) {
    {
        // The inner block destroys the module, and with it the dispatcher, before the log is read;
        // the line about stopping is written by then.
        PlainModule module("Alone", 1);
        EXPECT_EQ(StartFailure(), "");
    }
    const std::string log = store.Log();
    EXPECT_NE(log.find("<TRACE-0>: Main: Program started.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<TRACE-0>: Main: Max logging size: 250000\r\n"), std::string::npos);
    EXPECT_LT(log.find("Program started."), log.find("Program stopping."));
    EXPECT_EQ(MxEventNotifierCore::GetInstance(), nullptr);
}

TEST_F(FrameworkTest, InitializationFailureStopsTheStart) {
    PlainModule module("DnsResolution", 8);
    // The hook runs inside Start. Its exception reaches StartFailure with its own text, not
    // replaced by a general initialization failure, and the class it names is the module's name
    // given above.
    module.onInitialize = [](PlainModule& m) { m.GetMandatoryConfigString("DnsSmartHost"); };
    EXPECT_EQ(
        StartFailure(),
        "Mandatory configuration string not present.  Class = DnsResolution, Property Name = DnsSmartHost");
}

class SyncTest : public FrameworkTest {
  protected:
    // Request 3 and response 3 match, which the start demands. Both modules are members, so they
    // are registered before SetUp starts the dispatcher.
    PlainModule sender{"Sender", 1, {.syncRequests = {3}}};
    PlainModule handler{"Handler", 2, {.syncResponses = {3}}};
    // A failed assertion in SetUp keeps the test body from running against a dispatcher that did
    // not start.
    void SetUp() override { ASSERT_EQ(StartFailure(), ""); }
};

TEST_F(SyncTest, HandlerRunsInTheSendersThreadAndAnswersInTheEvent) {
    TestEvent event(3);
    sender.SendSyncEvent(event);
    // The event stays the caller's object, so the answer can be read from it as soon as
    // SendSyncEvent returns.
    EXPECT_EQ(event.answer, 42);
    EXPECT_EQ(handler.lastSender, 1);
    EXPECT_EQ(handler.handlerThread, std::this_thread::get_id());
}

TEST_F(SyncTest, FailuresAreLoggedUnderTheSenderAndNeverThrown) {
    struct Case {
        const char* what;
        TestEvent event;
        bool handlerResult;
        int expectedCalls;
        std::string line;
    } cases[] = {
        {"handler returns false", TestEvent(3), false, 1,
         "<ERROR-0>: Sender: System error: Sync event was not processed.  Notify event = TestEvent(3).  "
         "Class name "
         "= Handler.\r\n"},
        {"undeclared request", TestEvent(4), true, 0,
         "<ERROR-0>: Sender: System error: Generated request not registered for module.  Notify event = "
         "TestEvent(4).\r\n"},
        {"malformed event", TestEvent(3, "no recipients"), true, 0,
         "<ERROR-0>: Sender: System error: Event not properly formed.  Notify event = TestEvent(3).  Class "
         "name = "
         "Sender.  Additional information: no recipients.\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        handler.syncResult = c.handlerResult;
        // The one handler serves all cases and its counter keeps growing, so each case compares
        // the difference: 1 when the handler ran and returned false, 0 when the event was stopped
        // before reaching it.
        const int before = handler.syncCalls;
        EXPECT_NO_THROW(sender.SendSyncEvent(c.event));
        EXPECT_EQ(handler.syncCalls - before, c.expectedCalls);
        // The answer stays 0 even in the first case, where the handler was called but reported
        // failure.
        EXPECT_EQ(c.event.answer, 0);
        EXPECT_NE(store.Log().find(c.line), std::string::npos) << store.Log();
    }
}

class AsyncTest : public FrameworkTest {
  protected:
    PlainModule sender{"Sender", 1, {.asyncRequests = {2, 9}}};
    ThreadedModule queue{"Queue", 4, {.asyncResponses = {2, 9}}};
    // Starts the dispatcher but not the module threads, so each test decides whether posted events
    // are only queued or also handled.
    void SetUp() override { ASSERT_EQ(StartFailure(), ""); }
    // Passes ownership of a new event to the dispatcher. Null means it was accepted; a refused
    // event comes back to the caller.
    std::unique_ptr<MxNotifyEvent> Post(int id) {
        return sender.PostAsyncEvent(std::make_unique<TestEvent>(id));
    }
};

TEST_F(AsyncTest, PostedEventsReachTheModuleThreadInOrder) {
    MxEventNotifierCore::GetInstance()->StartThreads();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Post(2), nullptr);
    // Handling happens in the queue's own thread, so the test must wait for all 100 events before
    // it looks at the list.
    ASSERT_TRUE(queue.WaitForHandled(100));
    for (const auto& h : queue.GetHandled()) {
        EXPECT_EQ(h.id, 2);
        EXPECT_NE(h.thread, std::this_thread::get_id());
    }
}

TEST_F(AsyncTest, PostingToAModuleWhoseThreadDoesNotRunLeavesTheEventQueued) {
    // Null here says that the event was queued, not that it was handled; no thread runs to take it
    // out.
    EXPECT_EQ(Post(2), nullptr);
    EXPECT_EQ(queue.GetQueueLength(), 1u);
    EXPECT_TRUE(queue.GetHandled().empty());
}

TEST_F(AsyncTest, ARefusedPostGivesTheEventBack) {
    queue.acceptAsync = false;
    // The module refuses while the post is being made, so the caller gets its own event back,
    // still with id 2, and can decide what to do with it.
    auto back = Post(2);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetEventId(), 2);
    EXPECT_NE(store.Log().find(
                  "Sender: System error: Async event was not processed.  Notify event = TestEvent(2).  "
                  "Class name = Queue.\r\n"),
              std::string::npos);
    EXPECT_NE(Post(7), nullptr);  // never declared
    EXPECT_EQ(queue.GetQueueLength(), 0u);
}

TEST_F(AsyncTest, AnEventTheThreadDoesNotHandleIsLoggedAndTheLoopGoesOn) {
    // Event 9 is still accepted into the queue; it is the handling in the module's thread that
    // refuses it.
    queue.refused = {9};
    MxEventNotifierCore::GetInstance()->StartThreads();
    Post(9);
    Post(2);
    // Waiting for one event is enough. Event 9 was queued ahead of 2 and is not counted as
    // handled, so once 2 is done the log line about 9 has been written.
    ASSERT_TRUE(queue.WaitForHandled(1));
    EXPECT_EQ(queue.GetHandled()[0].id, 2);
    EXPECT_NE(
        store.Log().find("<ERROR-0>: Queue: System error: Event is not handled by event handler for module.  "
                         "Notify event = TestEvent(9).  Class name = Queue.\r\n"),
        std::string::npos)
        << store.Log();
}

TEST_F(AsyncTest, OrderlyStopAndCriticalErrors) {
    auto* core = MxEventNotifierCore::GetInstance();
    core->StartThreads();
    EXPECT_TRUE(queue.IsRunning());
    EXPECT_TRUE(core->IsHealthy());
    // A code other than 0, here -1, is kept as the critical error and makes the dispatcher
    // unhealthy, but stops no thread.
    MxEventNotifier::TerminateSystem(-1);
    EXPECT_FALSE(core->IsHealthy());
    EXPECT_EQ(core->GetCriticalErrorCode(), -1);
    EXPECT_NE(store.Log().find("<ERROR-0>: Main: Terating program due to critical errors.\r\n"),
              std::string::npos);
    EXPECT_TRUE(queue.IsRunning());  // a critical error only records; the application ends the program

    // Code 0 is the orderly stop. It returns after the timer thread and the module threads have
    // ended, so the checks below need no wait.
    MxEventNotifier::TerminateSystem(0);
    EXPECT_TRUE(core->IsStopping());
    EXPECT_FALSE(core->IsTimerThreadRunning());
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_EQ(queue.stoppingCalls, 1);
    EXPECT_EQ(sender.stoppingCalls, 1);
}

// A module that fails while stopping is logged; the others are still told
// and their threads still stopped.
TEST_F(FrameworkTest, AModuleFailingToStopDoesNotKeepTheOthersRunning) {
    PlainModule failing("Failing", 1);
    ThreadedModule queue("Queue", 4);
    // The hook throws from within the stop; the text given here returns as the additional
    // information of the logged line.
    failing.onStopping = [] { throw MxException_NotImplemented("socket engine"); };
    ASSERT_EQ(StartFailure(), "");
    auto* core = MxEventNotifierCore::GetInstance();
    core->StartThreads();
    EXPECT_NO_THROW(core->TerminateSystem(0));
    EXPECT_EQ(queue.stoppingCalls, 1);
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_NE(store.Log().find("<ERROR-0>: Failing: System error: Request action is not yet implemented.  "
                               "Additional information: socket engine.\r\n"),
              std::string::npos)
        << store.Log();
}

// A module of the same name or id replaces the earlier one in that registry;
// destroying the replaced one does not unregister its successor.
TEST_F(FrameworkTest, ReplacedModules) {
    // Held by pointer so that the replaced module can be destroyed while its successor still
    // lives.
    auto first = std::make_unique<PlainModule>("Twin", 1);
    PlainModule second("Twin", 1);
    auto* core = MxEventNotifierCore::GetInstance();
    EXPECT_EQ(core->FindModule("Twin"), &second);
    first.reset();
    // The second module keeps the dispatcher alive, so it must be the same object as before.
    EXPECT_EQ(MxEventNotifierCore::GetInstance(), core);
    EXPECT_EQ(core->FindModule(1), &second);
}

}  // namespace

// The address checks over the store's C exports see the whole value: a long
// address comes back whole, and a zero byte, which the exports would take
// for the end of the text, is refused.
TEST_F(FrameworkTest, AddressChecksSeeTheWholeValue) {
    PlainModule module("Checks", 1);
    // 600 letters and the 12 characters of the domain part make 612 in all.
    const std::string longAddress = std::string(600, 'a') + "@example.org";
    std::string address, rest, message, local, domain;
    EXPECT_TRUE(module.ExtractAddress("<" + longAddress + "> SIZE=10", address, rest, message)) << message;
    EXPECT_EQ(address, longAddress);
    // The rest begins right after the closing bracket and keeps its leading space.
    EXPECT_EQ(rest, " SIZE=10");
    // The zero is appended as a single character, since a literal would end there. It follows the
    // 13 characters of the address, which makes it position 14 counted from 1.
    const std::string zero = std::string("a@example.org") + '\0' + "\r\nRCPT";
    EXPECT_FALSE(module.ExtractAddress(zero, address, rest, message));
    EXPECT_FALSE(module.SplitAddress(zero, local, domain, message));
    EXPECT_EQ(message, "Illegal character at position 14.");
    // The explicit length of 13 keeps the zero byte and the x after it in the string; without it
    // the text would be a plain example.org.
    EXPECT_FALSE(module.CheckDomainName(std::string("example.org\0x", 13), message));
    EXPECT_TRUE(module.SplitAddress(longAddress, local, domain, message));
    EXPECT_EQ(domain, "example.org");
}
