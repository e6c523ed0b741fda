// Modules for the framework's tests and the test server: each declares the
// requests and responses it is given and records what reaches it.  Also a
// fixture that points the store at a scratch registry and the log at a
// scratch file.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/MxEventNotifierCore.h"
#include "core/MxEvent_SystemTimer.h"
#include "core/MxExceptions.h"
#include "core/MxThreadedNotifier.h"
#include "userdb/TarvexDb.h"

namespace tarvex::test {

// An event with an id of the test's choice, an answer field and a reason
// for refusing to be sent.
class TestEvent : public MxNotifyEvent {
  public:
    explicit TestEvent(int id, std::string wellFormedReason = {})
        : MxNotifyEvent("TestEvent"), id_(id), reason_(std::move(wellFormedReason)) {}
    int GetEventId() const override { return id_; }
    bool IsWellFormed(std::string& reason) const override {
        if (reason_.empty()) return true;
        reason = reason_;
        return false;
    }
    // PlainModule::HandleSyncEvent writes 42 here, so a test can tell from the event itself that
    // the handler accepted it.
    int answer = 0;
    // Stays at the clock's epoch unless the test stamps it before posting; ThreadedModule copies
    // it into its record of the event.
    std::chrono::steady_clock::time_point postedAt;

  private:
    int id_;
    std::string reason_;
};

// Fields named in a designated initialiser must keep this order, and those left out are empty:
// {.asyncResponses = {-1}} declares one response and nothing else.
struct Declarations {
    std::vector<int> syncRequests = {};
    std::vector<int> asyncRequests = {};
    std::vector<int> syncResponses = {};
    std::vector<int> asyncResponses = {};
};

// Both module classes register through this base reference, so their hooks stay alike. The lists
// are read when the framework calls the hook; ids added afterwards have no effect.
inline void DeclareRequests(MxEventNotifier& module, const Declarations& d) {
    for (int id : d.syncRequests) module.RegisterSyncRequest(id);
    for (int id : d.asyncRequests) module.RegisterAsyncRequest(id);
}
inline void DeclareResponses(MxEventNotifier& module, const Declarations& d) {
    for (int id : d.syncResponses) module.RegisterSyncResponse(id);
    for (int id : d.asyncResponses) module.RegisterAsyncResponse(id);
}

// A module without a thread; answers sync events by setting `answer`.
class PlainModule : public MxEventNotifier {
  public:
    PlainModule(std::string name, int id, Declarations d = {})
        : MxEventNotifier(std::move(name), id), declarations(std::move(d)) {}

    void RegisterRequests() override { DeclareRequests(*this, declarations); }
    void RegisterResponses() override { DeclareResponses(*this, declarations); }
    void InitializeModule() override {
        // An exception from the hook is not caught here and reaches whoever initialises the
        // modules; the test server makes a start fail that way.
        if (onInitialize) onInitialize(*this);
    }
    void SystemStopping() override {
        // Counted before the hook runs, so a hook that sleeps does not hide that the stop has
        // arrived. The hook runs on the caller's thread and delays it for as long as it takes.
        ++stoppingCalls;
        LogTrace(0, "System stopping.");
        if (onStopping) onStopping();
    }
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override {
        // The call, its sender and its thread are recorded before the refusal below, so a refused
        // event leaves its traces too.
        ++syncCalls;
        lastSender = senderId;
        handlerThread = std::this_thread::get_id();
        if (!syncResult) return false;
        // The cast is unchecked: with syncResult true, this module may only be sent sync events
        // that are TestEvents.
        static_cast<TestEvent&>(event).answer = 42;
        return true;
    }
    bool HandleAsyncEvent(int senderId, std::unique_ptr<MxNotifyEvent>& event) override {
        // A refusal does not touch the pointer, so the caller still owns the event.
        return acceptAsync ? QueueEvent(event) : false;
    }

    Declarations declarations;
    std::function<void(PlainModule&)> onInitialize;
    std::function<void()> onStopping;
    bool syncResult = true;
    bool acceptAsync = true;
    std::atomic<int> syncCalls{0};
    std::atomic<int> stoppingCalls{0};
    // Unlike the counters above, this and handlerThread are plain fields: read them only once the
    // sending call has returned. -100 remains until the first sync event.
    int lastSender = -100;
    std::thread::id handlerThread;
};

// A threaded module that records the events its thread handles; ids in
// `refused` raise MxException_EventNotHandled.
class ThreadedModule : public MxThreadedNotifier {
  public:
    ThreadedModule(std::string name, int id, Declarations d = {})
        : MxThreadedNotifier(std::move(name), id), declarations(std::move(d)) {}
    // The thread must end here, while mutex_, handled_ and this class's HandleQueuedEvent still
    // exist; in the base destructor they would already be gone.
    ~ThreadedModule() override { StopThread(); }

    void RegisterRequests() override { DeclareRequests(*this, declarations); }
    void RegisterResponses() override { DeclareResponses(*this, declarations); }
    void InitializeModule() override {
        // Periods are in milliseconds. `timers` is read only here, so a test has to fill it before
        // the modules are initialised.
        for (const auto& [period, name] : timers) AddTimer(period, name);
    }
    void SystemStopping() override {
        ++stoppingCalls;
        LogTrace(0, "System stopping.");
    }
    bool HandleAsyncEvent(int senderId, std::unique_ptr<MxNotifyEvent>& event) override {
        if (!acceptAsync) return false;
        return MxThreadedNotifier::HandleAsyncEvent(senderId, event);
    }

    // Waits until `count` events were handled or the time is up.
    bool WaitForHandled(size_t count, int timeoutMs = 5000) {
        std::unique_lock lock(mutex_);
        // `count` is the total since construction, not the number of new events: after two events,
        // waiting for 3 needs one more. The condition is tested before sleeping, so earlier events
        // are not missed. False means the time ran out.
        return handledSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return handled_.size() >= count; });
    }
    struct Handled {
        int id;
        std::string timerName;
        // Taken after onEvent has returned, so it includes the time spent in that hook.
        std::chrono::steady_clock::time_point at;
        std::chrono::steady_clock::time_point postedAt;
        std::thread::id thread;
    };
    std::vector<struct Handled> GetHandled() {
        // Returns a copy made under the lock, which the caller can walk while the module's thread
        // goes on appending.
        std::lock_guard lock(mutex_);
        return handled_;
    }

    Declarations declarations;
    std::vector<std::pair<int, std::string>> timers;
    std::vector<int> refused;
    bool acceptAsync = true;
    std::atomic<int> stoppingCalls{0};
    std::function<void(MxNotifyEvent&)> onEvent;

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override {
        const int id = event->GetEventId();
        // A refused id throws before onEvent and before the record is made, so it never counts
        // towards WaitForHandled.
        for (int r : refused)
            if (r == id) throw MxException_EventNotHandled(event.get(), this);
        // Called on the module's thread without mutex_ held, so the hook may block or call
        // GetHandled. It comes before the recording: once an event is seen as handled, its hook
        // has finished.
        if (onEvent) onEvent(*event);
        struct Handled h {
            id, {}, std::chrono::steady_clock::now(), {}, std::this_thread::get_id()
        };
        // The id alone decides this cast, so no TestEvent may be given the timer's id.
        if (id == tarvex::kEventSystemTimer)
            h.timerName = static_cast<MxEvent_SystemTimer&>(*event).GetTimerName();
        if (auto* t = dynamic_cast<TestEvent*>(event.get())) h.postedAt = t->postedAt;
        {
            std::lock_guard lock(mutex_);
            handled_.push_back(h);
        }
        // Signalled after the lock is released, so a woken waiter need not block on mutex_ at
        // once.
        handledSignal_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable handledSignal_;
    std::vector<struct Handled> handled_;
};

// A file that cannot be opened yields an empty string. Binary mode keeps the log's "\r\n" as
// written.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One registry for the whole test program, removed at exit; chosen before
// the library's first call.
struct ScratchRegistry {
    ScratchRegistry() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tarvex-core-registry-XXXXXX";
        dir = mkdtemp(pattern);
        // A TARVEX_REGISTRY that is already set wins; the scratch directory is then made and
        // removed without being used.
        if (!std::getenv("TARVEX_REGISTRY")) setenv("TARVEX_REGISTRY", (dir + "/registry.db").c_str(), 1);
    }
    ~ScratchRegistry() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// A scratch directory on the shared scratch registry, with the log settings
// of "Main" pointing at maillog.txt in it.
class ScratchStore {
  public:
    ScratchStore() {
        // Created by the first ScratchStore and shared by all later ones, so settings outlive a
        // single test; SetLogDefaults puts the log settings back each time.
        static ScratchRegistry registry;
        char pattern[] = "/tmp/tarvex-core-XXXXXX";
        dir = mkdtemp(pattern);
        TarvexDb_SetContext("Tarvex-Smtp");
        logFile = dir + "/maillog.txt";
        // Needs logFile, which it stores as the log's file name.
        SetLogDefaults();
    }
    ~ScratchStore() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void SetLogDefaults() {
        TarvexDb_SetStringProperty("Main", "LogFileName", logFile.c_str());
        for (const char* key : {"ErrorLoggingLevel", "WarningLoggingLevel", "TraceLoggingLevel"})
            TarvexDb_SetIntegerProperty("Main", key, 3);
        TarvexDb_SetIntegerProperty("Main", "LogToFile", 1);
        TarvexDb_SetIntegerProperty("Main", "LogToConsole", 0);
        TarvexDb_SetIntegerProperty("Main", "LogMaxSize", 250000);
        TarvexDb_SetIntegerProperty("Main", "LogNumBackups", 10);
    }
    std::string Log() const { return ReadFile(logFile); }

    std::string dir;
    std::string logFile;
};

}  // namespace tarvex::test
