// The core timer thread: expiry arithmetic across the 32-bit wrap, timing,
// delivery to the owning module only, and a failed delivery ending the system.
#include <gtest/gtest.h>

#include "core/MxEventNotifierCore.h"
#include "core/TickCount.h"
#include "core/tests/TestModules.h"

namespace {

using namespace tarvex::test;
using Clock = std::chrono::steady_clock;

class TimerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        tarvex::FreezeTickForTesting(false);
        tarvex::SetTickOffsetForTesting(0);
    }
    // Makes the tick `belowWrap` milliseconds short of 2^32 from now on.
    static void MoveTickBelowWrap(uint32_t belowWrap) {
        tarvex::SetTickOffsetForTesting(0);
        tarvex::SetTickOffsetForTesting(0u - belowWrap - tarvex::GetTickCount());
    }
    ScratchStore store;
};

TEST_F(TimerTest, PassArithmeticSurvivesTheWrap) {
    struct Case {
        uint32_t offsetToWrap;  // the tick at creation is this far below 2^32
    } cases[] = {{1u << 20}, {50}, {1}};
    for (const auto& c : cases) {
        ThreadedModule module("Retry", 7);
        MoveTickBelowWrap(c.offsetToWrap);
        tarvex::FreezeTickForTesting(true);
        const uint32_t start = tarvex::GetTickCount();
        module.AddTimer(100, "Scan");
        tarvex::FreezeTickForTesting(false);
        auto* core = MxEventNotifierCore::GetInstance();
        EXPECT_EQ(core->RunTimerPass(start + 40), 60u);
        EXPECT_EQ(core->RunTimerPass(start + 100), 0u);  // due, not yet expired
        EXPECT_EQ(module.GetQueueLength(), 0u);
        EXPECT_EQ(core->RunTimerPass(start + 101), 100u);
        EXPECT_EQ(module.GetQueueLength(), 1u);
        // Rescheduled a full period from the pass in which it fired; a stall
        // fires it once, without catching up.
        EXPECT_EQ(core->RunTimerPass(start + 150), 51u);
        EXPECT_EQ(core->RunTimerPass(start + 1000), 100u);
        EXPECT_EQ(module.GetQueueLength(), 2u);
        auto event = module.DequeueEvent();
        ASSERT_NE(event, nullptr);
        auto& timer = static_cast<MxEvent_SystemTimer&>(*event);
        EXPECT_EQ(timer.GetEventId(), -1);
        EXPECT_EQ(timer.GetTimerName(), "Scan");
        EXPECT_TRUE(timer.GetRepeats());
        EXPECT_EQ(timer.GetUserValue(), 0);
    }
}

TEST_F(TimerTest, TimersFireOnTimeAndOnlyForTheirOwnModule) {
    ThreadedModule retry("RetryManager", 7, {.asyncResponses = {-1}});
    ThreadedModule dns("DnsResolution", 8);
    retry.timers = {{150, "RetryOutgoingMessages"}};
    dns.timers = {{60, "TimeoutDnsQueue"}};
    // Start the timers close to a wrap so that the running thread crosses it.
    MoveTickBelowWrap(200);
    const auto created = Clock::now();
    auto* core = MxEventNotifierCore::GetInstance();
    core->Start("Tarvex-Smtp");
    core->StartThreads();
    ASSERT_TRUE(retry.WaitForHandled(2));
    ASSERT_TRUE(dns.WaitForHandled(3));
    for (const auto& h : retry.GetHandled()) EXPECT_EQ(h.timerName, "RetryOutgoingMessages");
    for (const auto& h : dns.GetHandled()) EXPECT_EQ(h.timerName, "TimeoutDnsQueue");
    const auto handled = retry.GetHandled();
    EXPECT_GT(handled[0].at - created, std::chrono::milliseconds(150));
    // Each expiry is due a period after the one before it, never early (a
    // first one that came late on a busy machine does not move the second).
    EXPECT_GE(handled[1].at - created, std::chrono::milliseconds(295));
    core->TerminateSystem(0);
    EXPECT_TRUE(core->IsHealthy());
}

TEST_F(TimerTest, AFailedDeliveryEndsTheSystem) {
    ThreadedModule module("RetryManager", 7);
    module.acceptAsync = false;
    module.timers = {{10, "RetryOutgoingMessages"}};
    auto* core = MxEventNotifierCore::GetInstance();
    core->Start("Tarvex-Smtp");
    for (int i = 0; i < 500 && core->IsHealthy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(core->GetCriticalErrorCode(), -2);
    core->StopTimerThread();
    const std::string log = store.Log();
    const std::string report =
        "Async event was not processed.  Notify event = MxEvent_SystemTimer(-1).  Class name = RetryManager.";
    const size_t first = log.find("<ERROR-0>: Main: System error: " + report + "\r\n");
    const size_t second =
        log.find("<ERROR-0>: Main: Critical error with system timer event: " + report + "\r\n");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second);
    EXPECT_NE(log.find("Terating program due to critical errors."), std::string::npos);
}

TEST_F(TimerTest, WithoutTimersTheThreadSleepsUntilStopped) {
    ThreadedModule module("Queue", 4);
    auto* core = MxEventNotifierCore::GetInstance();
    core->StartTimerThread();
    EXPECT_TRUE(core->IsTimerThreadRunning());
    const auto before = Clock::now();
    core->StopTimerThread();
    EXPECT_FALSE(core->IsTimerThreadRunning());
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
