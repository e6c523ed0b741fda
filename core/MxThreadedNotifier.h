// The common form of a threaded module: StartThread/StopThread/HasThread, the
// queueing HandleAsyncEvent, and the standard thread loop that takes events
// from the module's queue (woken at once when one is posted) and hands each
// to HandleQueuedEvent.  Exceptions leaving a handler are logged under the
// module's name and the loop goes on with the next event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/MxEventNotifier.h"

class MxThreadedNotifier : public MxEventNotifier {
  public:
    // Longest idle wait between two looks at the running flag; a posted
    // event or StopThread ends the wait at once.
    static constexpr unsigned kIdleWaitMs = 100;
    static constexpr unsigned kStopWaitMs = 30000;

    using MxEventNotifier::MxEventNotifier;
    // Stops the thread and waits for it to end, however long that takes: a
    // module is never freed under its running thread.  A derived module
    // whose handler uses its own members calls StopThread() first in its
    // own destructor.
    ~MxThreadedNotifier() override;

    bool StartThread() override;
    // Clears the running flag, wakes the thread and waits up to 30 s for it
    // to end; true either way.  A thread that does not end is logged and
    // stays joinable (IsThreadActive): its owner must not delete the module.
    bool StopThread() override;
    bool HasThread() override { return true; }
    bool IsThreadActive() const override;
    bool HandleAsyncEvent(int senderId, std::unique_ptr<MxNotifyEvent>& event) override {
        return QueueEvent(event);
    }

    bool IsRunning() const { return running_.load(std::memory_order_acquire); }

    // Test hook: the wait of StopThread (kStopWaitMs unless set).
    static void SetStopWaitForTesting(unsigned ms);

  protected:
    // One event, in the module's thread.  Switch on GetEventId(); for an id
    // the module does not accept: throw MxException_EventNotHandled(event.get(),
    // this).  To keep the event, move it out; otherwise the loop deletes it.
    virtual void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) = 0;
    // The loop body; a module with a loop of its own overrides it and keeps
    // looping while IsRunning().
    virtual void ThreadLoop();
    // HandleQueuedEvent with the loop's logging of what it throws.
    void HandleGuarded(std::unique_ptr<MxNotifyEvent>& event);

  private:
    void ThreadMain();

    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex doneLock_;
    std::condition_variable doneSignal_;
    bool done_ = true;
    bool stopTimedOut_ = false;  // a StopThread waited its full time in vain
};
