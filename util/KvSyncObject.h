// The one lock type of the system: a mutex (re-entrant, as a Win32 mutex is)
// or a counting semaphore, with a lock that can time out and a remembered
// last error.  Named objects are process-local: two objects built from the
// same name (with '\' read as '~') share one underlying object.
#pragma once

#include <atomic>
#include <memory>
#include <string>

class KvSyncObject {
  public:
    static constexpr unsigned long kInfinite = 0xFFFFFFFFul;

    // initialCount -1: a mutex nobody owns; otherwise a semaphore with that
    // count and maximumCount (-1: the initial count).  Throws the errno
    // (an int) if the object cannot be created.
    explicit KvSyncObject(const std::string& name = {}, long initialCount = -1, long maximumCount = -1);
    virtual ~KvSyncObject();
    KvSyncObject(const KvSyncObject&) = delete;
    KvSyncObject& operator=(const KvSyncObject&) = delete;

    // true when acquired; on time-out false with last error ETIMEDOUT.
    bool Lock(unsigned long timeoutMs = kInfinite);
    // Releases the mutex (the calling thread must own it) or the semaphore by count.
    bool Unlock(long count = 1);

    int GetLastError() const { return lastError_; }
    const std::string& GetName() const { return name_; }
    bool IsSemaphore() const { return semaphore_; }

    struct State;

  private:
    std::string name_;
    bool semaphore_ = false;
    long initialCount_ = -1;
    long maximumCount_ = -1;
    std::shared_ptr<State> state_;
    std::atomic<int> lastError_{0};  // written by every thread that uses the object
};

// Holds a KvSyncObject locked for a scope, released on every path.
class KvLockGuard {
  public:
    explicit KvLockGuard(KvSyncObject& object) : object_(object) { object_.Lock(); }
    ~KvLockGuard() { object_.Unlock(); }
    KvLockGuard(const KvLockGuard&) = delete;
    KvLockGuard& operator=(const KvLockGuard&) = delete;

  private:
    KvSyncObject& object_;
};

// A KvSyncObject as a BasicLockable (lock/unlock), for std::unique_lock,
// std::lock_guard and std::condition_variable_any.
struct KvLockable {
    KvSyncObject& object;
    void lock() { object.Lock(); }
    void unlock() { object.Unlock(); }
};
