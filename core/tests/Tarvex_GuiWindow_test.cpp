// The shell's shut-down: the presence of the server lasts until every module
// thread has ended and the modules are deleted, and a module whose thread
// still runs is never deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "core/Tarvex_GuiWindow.h"
#include "core/tests/TestModules.h"
#include "platform/ControlChannel.h"

namespace {

using namespace tarvex::test;

// A threaded module whose handler waits for `release`, deaf to the stop.
class StuckModule : public ThreadedModule {
  public:
    StuckModule(std::shared_future<void> release, std::shared_ptr<std::atomic<bool>> destroyed)
        : ThreadedModule("IncomingQueue", 4), release_(std::move(release)), destroyed_(std::move(destroyed)) {
        onEvent = [this](MxNotifyEvent&) {
            entered.set_value();
            release_.wait();
        };
    }
    ~StuckModule() override { *destroyed_ = true; }
    std::promise<void> entered;

  private:
    std::shared_future<void> release_;
    std::shared_ptr<std::atomic<bool>> destroyed_;
};

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARVEX_RUN_DIR", (store.dir + "/run").c_str(), 1);
        MxThreadedNotifier::SetStopWaitForTesting(100);
    }
    void TearDown() override { MxThreadedNotifier::SetStopWaitForTesting(MxThreadedNotifier::kStopWaitMs); }
    bool Running() { return tarvex::QueryPresence(Tarvex_GuiWindow::kServerName).running; }
    ScratchStore store;
};

TEST_F(ShellTest, AModuleWhoseThreadStillRunsIsNeverDeleted) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    StuckModule* stuck = nullptr;
    Tarvex_GuiWindow window({{"Module_IncomingQueue", [&] {
                                  auto module = std::make_unique<StuckModule>(released, destroyed);
                                  stuck = module.get();
                                  return std::unique_ptr<MxEventNotifier>(std::move(module));
                              }}});
    ASSERT_TRUE(window.Create()) << window.GetLastErrorText();
    std::unique_ptr<MxNotifyEvent> event = std::make_unique<TestEvent>(1);
    ASSERT_TRUE(stuck->QueueEvent(event));
    stuck->entered.get_future().wait();

    window.ShutDown();
    EXPECT_TRUE(window.ModulesLeftRunning());
    EXPECT_FALSE(*destroyed);
    EXPECT_TRUE(stuck->IsThreadActive());
    // The server has not ended: its presence stays.
    EXPECT_TRUE(Running());
    // Waited for once, not again by the deletion that follows the stop.
    const std::string log = store.Log();
    const std::string late = "IncomingQueue: Thread did not end within 100 ms.";
    EXPECT_NE(log.find(late), std::string::npos) << log;
    EXPECT_EQ(log.find(late), log.rfind(late)) << log;

    release.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stuck->IsThreadActive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    window.ShutDown();
    EXPECT_FALSE(window.ModulesLeftRunning());
    EXPECT_TRUE(*destroyed);
    EXPECT_FALSE(Running());
}

}  // namespace
