// The dispatcher: registries, declaration rules, dispatch, start and orderly
// stop, critical errors and the core timer thread.  Registries change only
// on the main thread before the threads run and at destruction; dispatch
// only reads them.
#include "core/MxEventNotifierCore.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/MxEventNotifier.h"
#include "core/MxEvent_SystemTimer.h"
#include "core/MxExceptions.h"
#include "core/TickCount.h"
#include "userdb/TarvexDb.h"
#include "util/KvString.h"

namespace {

// The dispatcher lives as long as its modules, not to the process's static
// destruction: the slot itself is never destroyed, so modules left with a
// running thread at exit keep a dispatcher under them.
std::unique_ptr<MxEventNotifierCore>& CoreSlot() {
    // A function-local static is built on the first call, so a module constructed during static
    // initialization in another source file still finds a valid slot.
    static auto* core = new std::unique_ptr<MxEventNotifierCore>();
    return *core;
}
// Published copy of the slot's pointer. GetInstance can be called from any thread, while the slot
// itself is a plain unique_ptr touched only by Register and Unregister.
std::atomic<MxEventNotifierCore*> coreInstance{nullptr};

// Keys of the registries, formatted into a small stack buffer.
struct Key {
    // Two ints of at most 11 characters each and the two colons make 24, so any pair of ids fits.
    char text[32];
    size_t length;
    // The view points into this Key, so it is valid only as long as the Key. A temporary is enough
    // for a lookup, since it lives to the end of the full expression.
    std::string_view View() const { return {text, length}; }
};
// "%d::%d" of module id and event id.
Key RequestKey(int moduleId, int eventId) {
    Key key{};
    // Twelve bytes hold the longest int, "-2147483648". to_chars returns the end of what it wrote,
    // and the colons go there: ids 3 and 17 give "3::17" with length 5.
    char* end = std::to_chars(key.text, key.text + 12, moduleId).ptr;
    *end++ = ':';
    *end++ = ':';
    end = std::to_chars(end, key.text + sizeof key.text, eventId).ptr;
    key.length = static_cast<size_t>(end - key.text);
    return key;
}
// "%d" of the event id.
Key ResponseKey(int eventId) {
    Key key{};
    key.length =
        static_cast<size_t>(std::to_chars(key.text, key.text + sizeof key.text, eventId).ptr - key.text);
    return key;
}

}  // namespace

MxEventNotifierCore* MxEventNotifierCore::GetInstance() {
    // The acquire load pairs with the release store in Register, so a thread that sees the pointer
    // also sees the constructed dispatcher.
    return coreInstance.load(std::memory_order_acquire);
}

MxEventNotifierCore::MxEventNotifierCore() = default;

MxEventNotifierCore::~MxEventNotifierCore() {
    StopTimerThread();
    // StopTimerThread does not join when the stop was requested on the timer thread itself.
    // Destroying a std::thread that is still joinable would end the process, so it is joined here.
    if (timerThread_.joinable()) timerThread_.join();
    LogTrace(0, "Program stopping.");
    log_.Close();
}

void MxEventNotifierCore::Register(MxEventNotifier* module) {
    auto& slot = CoreSlot();
    if (!slot) {
        slot.reset(new MxEventNotifierCore);
        coreInstance.store(slot.get(), std::memory_order_release);
    }
    // Assignment, not insertion: a later module with the same name or id takes over the entry.
    // Unregister therefore compares pointers before it erases.
    slot->modulesByName_[module->GetName()] = module;
    slot->modulesById_[module->GetModuleId()] = module;
}

void MxEventNotifierCore::Unregister(MxEventNotifier* module) {
    auto& slot = CoreSlot();
    if (!slot) return;
    // Erases the entry only if it still belongs to this module, so that a module that was replaced
    // does not remove its successor.
    if (auto it = slot->modulesByName_.find(module->GetName());
        it != slot->modulesByName_.end() && it->second == module)
        slot->modulesByName_.erase(it);
    if (auto it = slot->modulesById_.find(module->GetModuleId());
        it != slot->modulesById_.end() && it->second == module)
        slot->modulesById_.erase(it);
    // Responses naming this module must not outlive it.
    for (auto* responses : {&slot->syncResponses_, &slot->asyncResponses_})
        std::erase_if(*responses, [module](const auto& entry) { return entry.second->module == module; });
    // The last module takes the dispatcher with it. The published pointer is cleared first, so
    // GetInstance returns nullptr before destruction begins.
    if (slot->modulesById_.empty()) {
        coreInstance.store(nullptr, std::memory_order_release);
        slot.reset();
    }
}

MxEventNotifier* MxEventNotifierCore::FindModule(const std::string& name) const {
    auto it = modulesByName_.find(name);
    return it == modulesByName_.end() ? nullptr : it->second;
}

MxEventNotifier* MxEventNotifierCore::FindModule(int moduleId) const {
    auto it = modulesById_.find(moduleId);
    return it == modulesById_.end() ? nullptr : it->second;
}

// Returns a snapshot in ascending module id, since the map is sorted by it. The start and stop
// phases visit the modules in this order.
std::vector<MxEventNotifier*> MxEventNotifierCore::GetModules() const {
    std::vector<MxEventNotifier*> modules;
    modules.reserve(modulesById_.size());
    for (const auto& [id, module] : modulesById_) modules.push_back(module);
    return modules;
}

void MxEventNotifierCore::Start(const std::string& serverName) {
    TarvexDb_SetContext(serverName.c_str());

    // The settings must be in place before the first LogTrace below, and they decide whether a log
    // file is opened at all.
    log_.Configure(MxLog::ReadSettings());
    if (log_.GetSettings().logToFile) log_.OpenLog(false);

    const std::string statistics = KvString::ProgramDirectory() + "stats.ini";
    TarvexDb_SetStatisticsFile(statistics.c_str());
    TarvexDb_SetStatistics("Main", "Starts", 1);
    TarvexDb_SetStatistics("Main", "!LastStart;date", static_cast<int>(std::time(nullptr)));

    LogTrace(0, "Program started.");
    LogTrace(0, fmt::format("Max logging size: {}", log_.GetSettings().maxSize));

    // Each phase ends for every module before the next begins: a response
    // may only be declared for a request that already exists.
    const auto modules = GetModules();
    for (auto* module : modules) module->InitializeModule();
    for (auto* module : modules) module->RegisterRequests();
    for (auto* module : modules) module->RegisterResponses();

    // AddResponse sets the fulfilled mark, so a request still unmarked here has no handler. The
    // first one found aborts the start, before any StartModule call.
    for (const auto* requests : {&syncRequests_, &asyncRequests_})
        for (const auto& [key, request] : *requests)
            if (!request->fulfilled) throw MxException_RequestNotFulfilled(request->eventId);

    // The timer thread is started last, so that its passes deliver to modules whose StartModule
    // has returned.
    for (auto* module : modules) module->StartModule();
    StartTimerThread();
}

void MxEventNotifierCore::StartThreads() {
    for (auto* module : GetModules())
        if (module->HasThread()) module->StartThread();
}

void MxEventNotifierCore::NotifySystemStarted() {
    for (auto* module : GetModules()) module->SystemStarted();
}

void MxEventNotifierCore::TerminateSystem(int code) {
    // A critical error is only recorded: nothing is stopped here, and IsHealthy turns false for
    // whoever checks it. This lets the timer thread report a failure without waiting for itself. A
    // later code replaces an earlier one.
    if (code != 0) {
        criticalError_.store(code);
        LogError(0, "Terating program due to critical errors.");
        return;
    }
    // Only the first caller runs the stop. Others return at once, perhaps while it is still in
    // progress.
    if (stopping_.exchange(1) != 0) return;
    // Timers go first, so that modules are not sent new timer events while they shut down.
    StopTimerThread();
    // One module failing to stop must not keep the others running: each
    // failure is logged under that module and the stop goes on.
    const auto guarded = [this](MxEventNotifier* module, auto step) {
        try {
            step(module);
        } catch (const MxExceptions& e) {
            LogSafely(MxLogClass::Error, 0, module->GetName(), "System error: " + e.GetReportText());
        } catch (...) {
            LogSafely(MxLogClass::Error, 0, module->GetName(), "Unhandled exception initializing system.");
        }
    };
    const auto modules = GetModules();
    // Every module hears of the stop before the first thread is stopped, so module threads are
    // still running while SystemStopping is handled.
    for (auto* module : modules) guarded(module, [](MxEventNotifier* m) { m->SystemStopping(); });
    for (auto* module : modules)
        guarded(module, [](MxEventNotifier* m) {
            if (m->HasThread()) m->StopThread();
        });
}

void MxEventNotifierCore::Log(MxLogClass logClass, int level, std::string_view module,
                              std::string_view text) {
    log_.Write(logClass, level, module, text);
}

void MxEventNotifierCore::LogSafely(MxLogClass logClass, int level, std::string_view module,
                                    std::string_view text) noexcept {
    // The function is noexcept, so an exception that got out of it would end the process.
    try {
        log_.Write(logClass, level, module, text);
    } catch (...) {
        // A log that cannot roll over must not take its caller down.
    }
}

void MxEventNotifierCore::AddRequest(bool synchronous, int moduleId, int eventId) {
    auto& requests = synchronous ? syncRequests_ : asyncRequests_;
    const Key key = RequestKey(moduleId, eventId);
    // The key holds the module id, so several modules may request the same event, but one module
    // only once per kind. The maps compare with std::less<>, so the lookup builds no std::string.
    if (requests.find(key.View()) != requests.end()) throw MxException_RequestAlreadyInList(eventId);
    try {
        requests.emplace(std::string(key.View()), std::make_unique<MxEventRequestItem>(MxEventRequestItem{
                                                      moduleId, eventId, synchronous ? 1 : 0, 0}));
    } catch (const std::exception&) {
        // A failed allocation is turned into the framework's own exception, which catchers of
        // MxExceptions can report.
        throw MxException_CannotAddRequest(eventId);
    }
}

void MxEventNotifierCore::AddResponse(bool synchronous, MxEventNotifier* module, int eventId) {
    auto& responses = synchronous ? syncResponses_ : asyncResponses_;
    auto& requests = synchronous ? syncRequests_ : asyncRequests_;
    const Key key = ResponseKey(eventId);
    if (responses.find(key.View()) != responses.end()) throw MxException_ResponseAlreadyInList(eventId);
    bool found = false;
    // Request keys begin with the module id, so an event id cannot be looked up and the whole map
    // is scanned. One response fulfils the requests of all modules: for event 17 both "3::17" and
    // "5::17" are marked.
    for (auto& [requestKey, request] : requests) {
        if (request->eventId != eventId) continue;
        request->fulfilled = 1;
        found = true;
    }
    // The asynchronous system timer event is exempt, because the core timer thread sends it and no
    // module has to request it.
    if (!found && !(!synchronous && eventId == tarvex::kEventSystemTimer))
        throw MxException_ResponseNotFulfilled(eventId);
    try {
        responses.emplace(std::string(key.View()), std::make_unique<MxEventResponseItem>(MxEventResponseItem{
                                                       module->GetModuleId(), module, eventId}));
    } catch (const std::exception&) {
        throw MxException_CannotAddResponse(eventId);
    }
}

void MxEventNotifierCore::DispatchSync(const MxEventNotifier& sender, MxNotifyEvent& event) {
    const int eventId = event.GetEventId();
    // The sender must have declared this event as a synchronous request; an asynchronous
    // declaration of the same id does not count.
    if (syncRequests_.find(RequestKey(sender.GetModuleId(), eventId).View()) == syncRequests_.end())
        throw MxException_GeneratedRequestNotRegistered(&event);
    auto response = syncResponses_.find(ResponseKey(eventId).View());
    MxEventNotifier* handler = response == syncResponses_.end() ? nullptr : response->second->module;
    // The handler runs directly on the sender's thread. A missing response and a refusal raise the
    // same exception, but with no response the handler is null and the report has no class name.
    if (!handler || !handler->HandleSyncEvent(sender.GetModuleId(), event))
        throw MxException_GeneratedSyncEventNotProcessed(&event, handler);
}

void MxEventNotifierCore::DispatchAsync(const MxEventNotifier& sender,
                                        std::unique_ptr<MxNotifyEvent>& event) {
    // The event is passed on by reference to its unique_ptr, so the handler can take ownership. If
    // it refuses without taking it, the caller still owns the event.
    const int eventId = event->GetEventId();
    if (asyncRequests_.find(RequestKey(sender.GetModuleId(), eventId).View()) == asyncRequests_.end())
        throw MxException_GeneratedRequestNotRegistered(event.get());
    auto response = asyncResponses_.find(ResponseKey(eventId).View());
    MxEventNotifier* handler = response == asyncResponses_.end() ? nullptr : response->second->module;
    if (!handler || !handler->HandleAsyncEvent(sender.GetModuleId(), event))
        throw MxException_GeneratedAsyncEventNotProcessed(event.get(), handler);
}

// ---- the core timer thread ----

void MxEventNotifierCore::AddTimer(const std::string& moduleName, uint32_t periodMs,
                                   const std::string& timerName) {
    {
        // Held only while the timer is added and released before wakeLock_ is taken, so the two
        // locks are not nested here.
        KvLockGuard guard(timerLock_);
        auto timer = std::make_unique<MxEventNotifierCoreTimers>();
        timer->moduleName = moduleName;
        timer->timerName = timerName;
        timer->period = periodMs;
        // Counting from now puts the first expiry a full period ahead. The remaining count keeps
        // its default, kEndless, so the timer repeats.
        timer->lastExpiry = tarvex::GetTickCount();
        timers_.push_back(std::move(timer));
    }
    // A running thread recomputes its sleep with the new timer.
    {
        // The flag is set under the lock, so a thread that has finished its pass but is not yet
        // waiting sees it and does not oversleep.
        std::lock_guard lock(wakeLock_);
        wakeSet_ = true;
    }
    wakeSignal_.notify_one();
}

void MxEventNotifierCore::StartTimerThread() {
    // Joinable and not stopped means already running, and the call does nothing. A stopped but
    // unjoined thread is joined first, since assigning over a joinable std::thread ends the
    // process.
    if (timerThread_.joinable()) {
        if (timerStop_.load() == 0) return;
        timerThread_.join();
    }
    {
        // timerDone_ must be false before the thread runs, or the next StopTimerThread would end
        // its wait before the thread had finished.
        std::lock_guard lock(wakeLock_);
        wakeSet_ = false;
        timerDone_ = false;
    }
    // Cleared before the thread starts, so that a stop requested at once is
    // never missed.
    timerStop_.store(0);
    try {
        timerThread_ = std::thread(&MxEventNotifierCore::TimerThreadMain, this);
    } catch (const std::system_error&) {
        // Back to the stopped state, so that a later stop returns at once and a later start can
        // try again.
        timerStop_.store(1);
        timerDone_ = true;
        throw MxException_TimerThreadNotStarted("Unable to create timer thread.");
    }
}

void MxEventNotifierCore::StopTimerThread() {
    int expected = 0;
    // Only the caller that changes 0 to 1 goes on. The flag starts at 1, so a stop before any
    // start returns here.
    if (!timerStop_.compare_exchange_strong(expected, 1)) return;
    // A thread cannot join itself. Its loop ends at the next check of timerStop_, and the join is
    // left to StartTimerThread or the destructor.
    if (timerThread_.get_id() == std::this_thread::get_id()) return;
    std::unique_lock lock(wakeLock_);
    wakeSet_ = true;
    wakeSignal_.notify_one();
    // The wait releases wakeLock_, which the timer thread needs to leave its sleep and to set
    // timerDone_.
    if (wakeSignal_.wait_for(lock, std::chrono::milliseconds(kTimerStopWaitMs),
                             [this] { return timerDone_; })) {
        lock.unlock();
        timerThread_.join();
    } else {
        lock.unlock();
        // Once detached, the thread is no longer joinable, so the destructor does not block on it.
        timerThread_.detach();
        LogError(0, "Timer thread did not signal that it was stopped for 30secs.");
    }
}

void MxEventNotifierCore::TimerThreadMain() {
    while (timerStop_.load() == 0) {
        const uint32_t next = RunTimerPass(tarvex::GetTickCount());
        std::unique_lock lock(wakeLock_);
        // With no timers there is nothing to time out for; only AddTimer or a stop ends this wait.
        if (next == kNoTimer) {
            wakeSignal_.wait(lock, [this] { return wakeSet_; });
        } else {
            // A timer expires once `now - last` exceeds its period: one
            // millisecond past the computed remainder.
            const auto wait = std::chrono::milliseconds(static_cast<uint64_t>(next) + 1);
            wakeSignal_.wait_for(lock, wait, [this] { return wakeSet_; });
        }
        // Cleared under the same lock as the wait. A wake-up set during the next pass stays set
        // and makes the following wait return at once.
        wakeSet_ = false;
    }
    std::lock_guard lock(wakeLock_);
    timerDone_ = true;
    wakeSignal_.notify_all();
}

uint32_t MxEventNotifierCore::RunTimerPass(uint32_t now) {
    // Held through the deliveries as well, so AddTimer on another thread waits until the pass is
    // over.
    KvLockGuard guard(timerLock_);
    uint32_t next = kNoTimer;
    for (size_t i = 0; i < timers_.size();) {
        MxEventNotifierCoreTimers& timer = *timers_[i];
        // Unsigned differences, then signed: correct across the 32-bit wrap.
        int32_t remaining = static_cast<int32_t>(timer.period - (now - timer.lastExpiry));
        bool removed = false;
        // Period 1000 and last expiry 5000: at tick 5400 there are 600 left, at 6000 exactly 0 and
        // no expiry yet, at 6001 the result is -1 and the timer fires.
        if (remaining < 0) {
            // Restarted from now, not from the due time, so missed periods are not made up: a 1000
            // ms timer checked after 3500 ms sends one event and is next due in 1000.
            timer.lastExpiry = now;
            bool repeats = true;
            // kEndless is a marker and is not counted down. A count of 1 drops to 0, so that event
            // says it does not repeat and the timer is removed.
            if (timer.remainingExpiries != MxEventNotifierCoreTimers::kEndless) {
                --timer.remainingExpiries;
                repeats = timer.remainingExpiries > 0;
            }
            remaining = static_cast<int32_t>(timer.period);
            auto event = std::make_unique<MxEvent_SystemTimer>(timer.timerName, repeats, timer.userValue);
            // Copied because the erase below destroys the timer, and the name is still needed for
            // the delivery.
            const std::string moduleName = timer.moduleName;
            if (!repeats) {
                timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
                removed = true;
            }
            DeliverTimerEvent(moduleName, std::move(event));
        }
        // After the erase the next timer has moved to index i, so i stays as it is, and the
        // reference `timer` must not be used again.
        if (removed) continue;
        // Keeps the smallest remainder: with 600 and 250 left the pass returns 250. A timer that
        // just fired counts with its full period.
        if (next == kNoTimer || next > static_cast<uint32_t>(remaining))
            next = static_cast<uint32_t>(remaining);
        ++i;
    }
    return next;
}

void MxEventNotifierCore::DeliverTimerEvent(const std::string& moduleName,
                                            std::unique_ptr<MxNotifyEvent> event) {
    // An exception leaving the thread's function would end the process, so all of them are caught
    // and turned into a critical error.
    try {
        MxEventNotifier* module = FindModule(moduleName);
        // The module is found by name and called directly with sender id 0, without the request
        // and response checks of DispatchAsync. A module no longer registered counts as an
        // unprocessed event.
        if (!module || !module->HandleAsyncEvent(0, event))
            throw MxException_GeneratedAsyncEventNotProcessed(event.get(), module);
    } catch (const MxExceptions& e) {
        const std::string report = e.GetReportText();
        LogError(0, "System error: " + report);
        LogError(0, "Critical error with system timer event: " + report);
        // Only records the code, so the timer thread goes on with its remaining timers.
        TerminateSystem(-2);
    } catch (...) {
        LogError(0, "Unhandled exception initializing system.");
        LogError(0, "Critical error with system timer event: Unhandled exception.");
        TerminateSystem(-2);
    }
}
