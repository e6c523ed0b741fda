// The lock type: a re-entrant, owner-checked mutex or a counting semaphore
// with a maximum, both with timed waits, on one mutex/condition-variable
// state.  Named objects share their state through a process-wide table.
// A mutex still held by a thread that ends is released as abandoned, so
// the next Lock takes it (as a Win32 mutex does).
#include "util/KvSyncObject.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

struct KvSyncObject::State {
    std::mutex mutex;
    std::condition_variable released;
    bool semaphore = false;
    // mutex: the owner and its lock depth; semaphore: count and maximum
    std::thread::id owner;
    long depth = 0;
    long count = 0;
    long maximum = 0;

    bool Free() const { return semaphore ? count > 0 : depth == 0; }
};

namespace {

using State = KvSyncObject::State;

// The mutexes a thread holds, released when the thread ends.
thread_local bool tHeldGone = false;  // set once the list below is destroyed

class HeldMutexes {
  public:
    ~HeldMutexes() {
        tHeldGone = true;
        for (const auto& state : held_) {
            {
                std::lock_guard lock(state->mutex);
                state->owner = {};
                state->depth = 0;
            }
            state->released.notify_one();
        }
    }
    void Add(std::shared_ptr<State> state) { held_.push_back(std::move(state)); }
    void Remove(const State* state) {
        auto it =
            std::find_if(held_.begin(), held_.end(), [state](const auto& s) { return s.get() == state; });
        if (it != held_.end()) held_.erase(it);
    }

  private:
    std::vector<std::shared_ptr<State>> held_;
};

thread_local HeldMutexes tHeld;

// Named states; entries expire with the last object of their name.
struct NameTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<State>> states;
};

NameTable& Names() {
    static NameTable* table = new NameTable;  // never destroyed: objects may outlive static destruction
    return *table;
}

}  // namespace

KvSyncObject::KvSyncObject(const std::string& name, long initialCount, long maximumCount)
    : name_(name), semaphore_(initialCount != -1), initialCount_(initialCount), maximumCount_(maximumCount) {
    std::replace(name_.begin(), name_.end(), '\\', '~');
    if (semaphore_) {
        if (maximumCount_ == -1) maximumCount_ = initialCount_;
        if (initialCount_ < 0 || maximumCount_ <= 0 || initialCount_ > maximumCount_) throw int{EINVAL};
    }
    auto make = [this] {
        auto state = std::make_shared<State>();
        state->semaphore = semaphore_;
        state->count = initialCount_;
        state->maximum = maximumCount_;
        return state;
    };
    if (name_.empty()) {
        state_ = make();
        return;
    }
    NameTable& table = Names();
    std::lock_guard lock(table.mutex);
    std::weak_ptr<State>& entry = table.states[name_];
    state_ = entry.lock();
    if (!state_) {
        state_ = make();
        entry = state_;
    } else if (state_->semaphore != semaphore_) {
        state_.reset();
        throw int{EINVAL};  // the name belongs to an object of the other kind
    }
}

KvSyncObject::~KvSyncObject() {
    state_.reset();
    if (name_.empty()) return;
    NameTable& table = Names();
    std::lock_guard lock(table.mutex);
    auto it = table.states.find(name_);
    if (it != table.states.end() && it->second.expired()) table.states.erase(it);
}

bool KvSyncObject::Lock(unsigned long timeoutMs) {
    State& s = *state_;
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(s.mutex);
    if (!s.semaphore && s.depth > 0 && s.owner == self) {
        ++s.depth;
        lastError_ = 0;
        return true;
    }
    const auto isFree = [&s] { return s.Free(); };
    if (timeoutMs == kInfinite) {
        s.released.wait(lock, isFree);
    } else if (!s.released.wait_for(lock, std::chrono::milliseconds(timeoutMs), isFree)) {
        lastError_ = ETIMEDOUT;
        return false;
    }
    if (s.semaphore) {
        --s.count;
    } else {
        s.owner = self;
        s.depth = 1;
        if (!tHeldGone) tHeld.Add(state_);
    }
    lastError_ = 0;
    return true;
}

bool KvSyncObject::Unlock(long count) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.semaphore) {
            if (count <= 0 || count > s.maximum - s.count) {
                lastError_ = count <= 0 ? EINVAL : EOVERFLOW;
                return false;
            }
            s.count += count;
        } else {
            if (s.depth == 0 || s.owner != std::this_thread::get_id()) {
                lastError_ = EPERM;
                return false;
            }
            if (--s.depth > 0) {
                lastError_ = 0;
                return true;
            }
            s.owner = {};
            if (!tHeldGone) tHeld.Remove(&s);
        }
    }
    if (s.semaphore && count > 1)
        s.released.notify_all();
    else
        s.released.notify_one();
    lastError_ = 0;
    return true;
}
