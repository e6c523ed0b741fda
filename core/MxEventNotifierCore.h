// The process-wide dispatcher: the module registries (by name and by id), the
// declared requests and responses, synchronous and asynchronous dispatch, the
// start and orderly-stop sequences, the critical-error state, the core timer
// thread and the log.  Created by the first module's constructor and deleted
// by the last module's destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/MxLog.h"
#include "core/MxNotifyEvent.h"
#include "util/KvSyncObject.h"

class MxEventNotifier;

// One declared request; key "%d::%d" (module id, event id).
struct MxEventRequestItem {
    int moduleId;
    int eventId;
    int synchronous;  // 1 synchronous, 0 asynchronous
    int fulfilled;    // 1 once a matching response was declared
};

// One declared response; key "%d" (event id): one handler per id and kind.
struct MxEventResponseItem {
    int moduleId;
    MxEventNotifier* module;  // not owned
    int eventId;
};

// One timer of the core timer thread.
struct MxEventNotifierCoreTimers {
    static constexpr uint32_t kEndless = 0xFFFFFFFFu;
    std::string moduleName;
    std::string timerName;
    uint32_t period;
    uint32_t lastExpiry;
    uint32_t remainingExpiries = kEndless;
    int userValue = 0;
};

class MxEventNotifierCore {
  public:
    static constexpr uint32_t kNoTimer = 0xFFFFFFFFu;
    static constexpr unsigned kTimerStopWaitMs = 30000;

    // The dispatcher of the process, or nullptr when no module exists.
    static MxEventNotifierCore* GetInstance();

    ~MxEventNotifierCore();
    MxEventNotifierCore(const MxEventNotifierCore&) = delete;
    MxEventNotifierCore& operator=(const MxEventNotifierCore&) = delete;

    // The application's calls, in this order.  Start throws an MxExceptions.
    void Start(const std::string& serverName);
    void StartThreads();
    void NotifySystemStarted();
    bool IsHealthy() const { return criticalError_.load() == 0; }
    int GetCriticalErrorCode() const { return criticalError_.load(); }
    bool IsStopping() const { return stopping_.load() != 0; }
    // Non-zero: record a critical error; 0: the orderly stop.
    void TerminateSystem(int code);

    // Timers.
    void AddTimer(const std::string& moduleName, uint32_t periodMs, const std::string& timerName);
    void StartTimerThread();
    void StopTimerThread();
    bool IsTimerThreadRunning() const { return timerStop_.load() == 0; }
    // One pass over the timers at tick `now`; returns the milliseconds until
    // the next expiry, or kNoTimer.
    uint32_t RunTimerPass(uint32_t now);

    // The log, with the framework's module column "Main".
    MxLog& GetLog() { return log_; }
    // The framework's own lines never throw: a failed rollover is dropped.
    void LogError(int level, std::string_view text) { LogSafely(MxLogClass::Error, level, "Main", text); }
    void LogWarning(int level, std::string_view text) { LogSafely(MxLogClass::Warning, level, "Main", text); }
    void LogTrace(int level, std::string_view text) { LogSafely(MxLogClass::Trace, level, "Main", text); }
    // A line under any module name; a failed rollover throws
    // MxException_LoggingFailure.  The modules' own log calls use LogSafely.
    void Log(MxLogClass logClass, int level, std::string_view module, std::string_view text);
    void LogSafely(MxLogClass logClass, int level, std::string_view module, std::string_view text) noexcept;

    // Registries, used by MxEventNotifier.
    MxEventNotifier* FindModule(const std::string& name) const;
    MxEventNotifier* FindModule(int moduleId) const;
    std::vector<MxEventNotifier*> GetModules() const;
    void AddRequest(bool synchronous, int moduleId, int eventId);
    void AddResponse(bool synchronous, MxEventNotifier* module, int eventId);
    // Steps 2 to 4 of a send: the request check, the handler, its answer.
    void DispatchSync(const MxEventNotifier& sender, MxNotifyEvent& event);
    void DispatchAsync(const MxEventNotifier& sender, std::unique_ptr<MxNotifyEvent>& event);

  private:
    friend class MxEventNotifier;
    MxEventNotifierCore();
    static void Register(MxEventNotifier* module);
    static void Unregister(MxEventNotifier* module);
    void TimerThreadMain();
    void DeliverTimerEvent(const std::string& moduleName, std::unique_ptr<MxNotifyEvent> event);

    std::map<std::string, MxEventNotifier*> modulesByName_;
    std::map<int, MxEventNotifier*> modulesById_;
    std::map<std::string, std::unique_ptr<MxEventRequestItem>, std::less<>> syncRequests_;
    std::map<std::string, std::unique_ptr<MxEventRequestItem>, std::less<>> asyncRequests_;
    std::map<std::string, std::unique_ptr<MxEventResponseItem>, std::less<>> syncResponses_;
    std::map<std::string, std::unique_ptr<MxEventResponseItem>, std::less<>> asyncResponses_;
    std::atomic<int> criticalError_{0};
    std::atomic<int> stopping_{0};

    MxLog log_;

    std::vector<std::unique_ptr<MxEventNotifierCoreTimers>> timers_;
    KvSyncObject timerLock_;
    // The timer thread's wake-up event (manual reset).
    std::mutex wakeLock_;
    std::condition_variable wakeSignal_;
    bool wakeSet_ = false;
    std::thread timerThread_;
    std::atomic<int> timerStop_{1};
    bool timerDone_ = true;
};
