// Events that threads wake on: a manual-reset event stays set until Reset
// and releases every waiter; an auto-reset event releases one waiter and
// resets itself.  Process-local; built on a mutex and a condition variable.
#pragma once

#include <condition_variable>
#include <mutex>

class KvEvent {
  public:
    static constexpr unsigned long kInfinite = 0xFFFFFFFFul;

    explicit KvEvent(bool manualReset = false, bool initiallySet = false)
        : manualReset_(manualReset), set_(initiallySet) {}
    KvEvent(const KvEvent&) = delete;
    KvEvent& operator=(const KvEvent&) = delete;

    void Set();
    void Reset();
    // True when the event was (or became) set within the time-out; an
    // auto-reset event is reset by the wait that takes it.  0 only tests.
    bool Wait(unsigned long timeoutMs = kInfinite);
    bool IsSet() const;
    bool IsManualReset() const { return manualReset_; }

  private:
    const bool manualReset_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_;
};
