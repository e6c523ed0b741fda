// Base class of the server's modules.  A module has a name (also its
// configuration section, statistics section and log column), a fixed id and
// an event queue; it declares the events it sends (requests) and handles
// (responses) and talks to the other modules only through the dispatcher.
// MxThreadedNotifier (its own header) adds the common module thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/MxLog.h"
#include "core/MxNotifyEvent.h"
#include "util/KvSyncObject.h"

class MxEventNotifier {
  public:
    // Registers the module under its name and id, creating the dispatcher
    // when this is the first module.
    MxEventNotifier(std::string name, int moduleId);
    // Unregisters the module; the last module deletes the dispatcher.
    // Queued events are deleted with the module.
    virtual ~MxEventNotifier();
    MxEventNotifier(const MxEventNotifier&) = delete;
    MxEventNotifier& operator=(const MxEventNotifier&) = delete;

    // The framework's operations, in their fixed order.
    virtual bool StartThread() { return false; }
    virtual bool StopThread() { return false; }
    virtual bool HasThread() { return false; }
    // Whether the module's thread has not ended yet (after a StopThread
    // whose wait ran out, for example); such a module must not be deleted.
    virtual bool IsThreadActive() const { return false; }
    virtual void InitializeModule() {}
    virtual void StartModule() {}
    virtual void RegisterRequests() = 0;
    virtual void RegisterResponses() = 0;
    virtual void SystemStarted() {}
    virtual void SystemStopping() {}
    // Handles the event at once in the caller's thread; true: handled.
    virtual bool HandleSyncEvent(int senderId, MxNotifyEvent& event) { return false; }
    // Accepts the event: true means the module took it (moved it out of
    // `event`); false leaves it with the poster.  The common form is
    // `return QueueEvent(event);`.
    virtual bool HandleAsyncEvent(int senderId, std::unique_ptr<MxNotifyEvent>& event) { return false; }

    const std::string& GetName() const { return name_; }
    int GetModuleId() const { return moduleId_; }

    // Declarations: requests only from RegisterRequests, responses only from
    // RegisterResponses.  Failures throw the framework exceptions.
    void RegisterSyncRequest(int eventId);
    void RegisterAsyncRequest(int eventId);
    void RegisterSyncResponse(int eventId);
    void RegisterAsyncResponse(int eventId);

    // Synchronous send: the handler runs now, in this thread, and answers
    // inside the event.  Every failure is logged here and never reaches the
    // caller.
    void SendSyncEvent(MxNotifyEvent& event);
    // Asynchronous send: nullptr when the receiver took the event; otherwise
    // (not accepted, not well formed, not declared) the event comes back.
    // Failures are logged here.
    std::unique_ptr<MxNotifyEvent> PostAsyncEvent(std::unique_ptr<MxNotifyEvent> event);

    // A repeating timer: an MxEvent_SystemTimer with `timerName` reaches this
    // module's HandleAsyncEvent every `periodMs` once the timer thread runs.
    void AddTimer(int periodMs, const std::string& timerName);

    // Ends the system: a non-zero code records a critical error that the
    // application sees at its next tick; 0 runs the orderly stop.
    static void TerminateSystem(int code);

    // The event queue: appended by any thread, taken by the module's thread
    // (DequeueEvent and WaitForEvent are for that one thread only).
    // QueueEvent moves the event in, wakes the waiting thread and returns true.
    bool QueueEvent(std::unique_ptr<MxNotifyEvent>& event);
    std::unique_ptr<MxNotifyEvent> DequeueEvent();
    // Waits up to timeoutMs for an event; returns early (with nullptr) when
    // WakeQueue is called.
    std::unique_ptr<MxNotifyEvent> WaitForEvent(unsigned timeoutMs);
    void WakeQueue();
    size_t GetQueueLength();

    // Logging with the module's name in the module column; never throws.
    void LogError(int level, std::string_view text) const { Log(MxLogClass::Error, level, text); }
    void LogWarning(int level, std::string_view text) const { Log(MxLogClass::Warning, level, text); }
    void LogTrace(int level, std::string_view text) const { Log(MxLogClass::Trace, level, text); }
    // Formatting variants: nothing is formatted for a line that does not qualify.
    template <typename T, typename... Args>
    void LogError(int level, fmt::format_string<T, Args...> format, T&& arg, Args&&... args) const {
        LogFormatted(MxLogClass::Error, level, format, std::forward<T>(arg), std::forward<Args>(args)...);
    }
    template <typename T, typename... Args>
    void LogWarning(int level, fmt::format_string<T, Args...> format, T&& arg, Args&&... args) const {
        LogFormatted(MxLogClass::Warning, level, format, std::forward<T>(arg), std::forward<Args>(args)...);
    }
    template <typename T, typename... Args>
    void LogTrace(int level, fmt::format_string<T, Args...> format, T&& arg, Args&&... args) const {
        LogFormatted(MxLogClass::Trace, level, format, std::forward<T>(arg), std::forward<Args>(args)...);
    }
    bool WillLog(MxLogClass logClass, int level) const;

    // Configuration readers: section = the module's name, context "Tarvex-Smtp".
    std::string GetConfigString(const std::string& key, const std::string& defaultValue = {},
                                bool* defaultUsed = nullptr) const;
    int GetConfigInteger(const std::string& key, int defaultValue, bool* defaultUsed = nullptr) const;
    // A missing or empty value throws MxException_MandatoryConfigStringMissing.
    std::string GetMandatoryConfigString(const std::string& key) const;
    // The same readers for another section ("" is the server key).
    static std::string GetConfigStringFrom(const std::string& section, const std::string& key,
                                           const std::string& defaultValue = {}, bool* defaultUsed = nullptr);
    static int GetConfigIntegerFrom(const std::string& section, const std::string& key, int defaultValue,
                                    bool* defaultUsed = nullptr);

    // Statistics (an empty section is the module's name): add a value (0
    // deletes the key), set a value, delete a key, delete a section.
    void AddStatistic(const std::string& key, int value, const std::string& section = {}) const;
    void SetStatistic(const std::string& key, int value, const std::string& section = {}) const;
    void DeleteStatistic(const std::string& key, const std::string& section = {}) const;
    void DeleteStatisticsSection(const std::string& section = {}) const;

    // The user database, over TarvexDb with the buffer sizes of the framework.
    bool GetUserDbError(int& code, std::string& text) const;
    // Whether this thread's last failed user-database call failed with a
    // definite answer (no such domain, account or property, or a name that
    // cannot be one), rather than for a fault of the store (unreadable,
    // busy), which may pass.  `text` receives the error text.
    bool UserDbFailureIsDefinite(std::string& text) const;
    bool GetDomainProperty(const std::string& domain, const std::string& property, std::string& value) const;
    bool SetDomainProperty(const std::string& domain, const std::string& property,
                           const std::string& value) const;
    bool EnumerateDomains(std::vector<std::string>& domains) const;
    bool EnumerateAccounts(const std::string& domain, std::vector<std::string>& accounts) const;
    // `type` receives the account type when the account exists.
    bool GetAccountProperty(const std::string& domain, const std::string& account,
                            const std::string& property, std::string& value, int* type = nullptr) const;
    bool CheckDomainName(const std::string& domain, std::string& message) const;
    bool SplitAddress(const std::string& address, std::string& localPart, std::string& domain,
                      std::string& message) const;
    bool SplitDomainList(const std::string& list, bool allowWildcards, std::vector<std::string>& items,
                         std::string& message) const;
    bool ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                        std::string& message) const;
    // Registered by a login within the last 900 seconds.
    bool IsIpAddressRegistered(const std::string& address) const;

  private:
    void Log(MxLogClass logClass, int level, std::string_view text) const;
    template <typename... Args>
    void LogFormatted(MxLogClass logClass, int level, fmt::format_string<Args...> format,
                      Args&&... args) const {
        if (WillLog(logClass, level)) Log(logClass, level, fmt::format(format, std::forward<Args>(args)...));
    }

    std::string name_;
    int moduleId_;
    std::unique_ptr<MxNotifyEvent> TakeFirst();

    // Posted events wait in queue_; the module's thread moves them all into
    // taken_ under one lock and works through them without it.
    std::deque<std::unique_ptr<MxNotifyEvent>> queue_;
    std::deque<std::unique_ptr<MxNotifyEvent>> taken_;
    std::atomic<size_t> takenCount_{0};
    KvSyncObject queueLock_;
    std::condition_variable_any queueReady_;
    bool queueWaiting_ = false;
    bool queueWake_ = false;
};
