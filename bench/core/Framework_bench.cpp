// Dispatch and log costs: synchronous dispatch between two modules, the
// latency and throughput of an asynchronous post to a waiting module
// thread, and the write system calls of qualifying and non-qualifying log
// lines (counted from /proc/self/io, "syscw").
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ProcessCounters.h"
#include "core/MxEventNotifierCore.h"
#include "core/MxThreadedNotifier.h"
#include "userdb/TarvexDb.h"

namespace {

using Clock = std::chrono::steady_clock;

// The id passed in decides the path: 3 is registered for synchronous dispatch and 2 for the
// asynchronous queue. The handler writes `answer` on the first path and reads `postedAt` on the
// second.
class BenchEvent : public MxNotifyEvent {
  public:
    explicit BenchEvent(int id) : MxNotifyEvent("BenchEvent"), id_(id) {}
    int GetEventId() const override { return id_; }
    int answer = 0;
    Clock::time_point postedAt;

  private:
    int id_;
};

class Sender : public MxEventNotifier {
  public:
    Sender() : MxEventNotifier("Sender", 1) {}
    void RegisterRequests() override {
        // These ids must match the ones Handler registers as responses and the ones the benchmarks
        // give their events.
        RegisterSyncRequest(3);
        RegisterAsyncRequest(2);
    }
    void RegisterResponses() override {}
};

class Handler : public MxThreadedNotifier {
  public:
    Handler() : MxThreadedNotifier("Handler", 4) {}
    // The thread is stopped here, while `handled` and `latenciesUs` still exist and
    // HandleQueuedEvent is still the override; in the base destructor both would already be gone.
    ~Handler() override { StopThread(); }
    void RegisterRequests() override {}
    void RegisterResponses() override {
        RegisterSyncResponse(3);
        RegisterAsyncResponse(2);
    }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        // The cast is unchecked, so only a BenchEvent may be sent under id 3.
        static_cast<BenchEvent&>(event).answer = 1;
        return true;
    }
    std::atomic<long> handled{0};
    // Filled by the module thread without a lock, so it may be read only once that thread has
    // stopped.
    std::vector<double> latenciesUs;
    bool recordLatency = false;

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override {
        if (recordLatency) {
            const auto posted = static_cast<BenchEvent&>(*event).postedAt;
            latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
        }
        // Counted last, with release order: a thread that sees the new count through an acquire
        // load also sees the latency stored before it.
        handled.fetch_add(1, std::memory_order_release);
    }
};

// The store and the log in the scratch root of bench/run.sh.
std::string ScratchFile(const char* name) {
    const char* scratch = std::getenv("TARVEX_SCRATCH");
    return std::string(scratch ? scratch : "/tmp") + "/" + name;
}

void BM_SyncDispatch(benchmark::State& state) {
    Sender sender;
    Handler handler;
    TarvexDb_SetContext("Tarvex-Smtp");
    TarvexDb_SetStringProperty("Main", "LogFileName", ScratchFile("bench-maillog.txt").c_str());
    MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
    BenchEvent event(3);
    for (auto _ : state) {
        sender.SendSyncEvent(event);
        benchmark::DoNotOptimize(event.answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncDispatch);

// One event at a time to a thread that waits for it: post-to-handler latency.
void BM_AsyncPostLatency(benchmark::State& state) {
    Sender sender;
    Handler handler;
    MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
    MxEventNotifierCore::GetInstance()->StartThreads();
    handler.recordLatency = true;
    // Room for 1,048,576 samples against 20,000 iterations, so the vector never reallocates during
    // the run.
    handler.latenciesUs.reserve(1 << 20);
    long expected = 0;
    for (auto _ : state) {
        // Let the module thread go back to waiting on its queue.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        auto event = std::make_unique<BenchEvent>(2);
        // Stamped after the allocation, so the latency covers only the post, the wake-up and the
        // start of the handler.
        event->postedAt = Clock::now();
        sender.PostAsyncEvent(std::move(event));
        ++expected;
        // Spins without yielding until this event is handled, which keeps a single event
        // outstanding.
        while (handler.handled.load(std::memory_order_acquire) < expected) {
        }
    }
    // Ends the writer of `latenciesUs` before the sort below touches it.
    handler.StopThread();
    auto& l = handler.latenciesUs;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
        // With 20,000 samples the median is element 10,000 and the 99th percentile element 19,800.
        state.counters["median_us"] = l[l.size() / 2];
        state.counters["p99_us"] = l[l.size() * 99 / 100];
    }
}
// The reported time per iteration includes the 50 microsecond sleep; the latency itself is in the
// two counters.
BENCHMARK(BM_AsyncPostLatency)->Iterations(20000)->UseRealTime();

// Events posted as fast as possible through one queue, until all are handled.
void BM_AsyncThroughput(benchmark::State& state) {
    Sender sender;
    Handler handler;
    MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
    MxEventNotifierCore::GetInstance()->StartThreads();
    const long batch = 100000;
    long expected = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) sender.PostAsyncEvent(std::make_unique<BenchEvent>(2));
        // `handled` is never reset, so the target grows with it: 100,000 after the first batch,
        // 200,000 after the second.
        expected += batch;
        while (handler.handled.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AsyncThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

using tarvex::bench::WriteSyscalls;

void LogLines(benchmark::State& state, int level) {
    Sender sender;
    TarvexDb_SetContext("Tarvex-Smtp");
    TarvexDb_SetStringProperty("Main", "LogFileName", ScratchFile("bench-maillog.txt").c_str());
    TarvexDb_SetIntegerProperty("Main", "TraceLoggingLevel", 3);
    TarvexDb_SetIntegerProperty("Main", "LogMaxSize", 0);
    auto* core = MxEventNotifierCore::GetInstance();
    // The properties above must be stored first, because ReadSettings picks them up here, before
    // the log is opened.
    core->GetLog().Configure(MxLog::ReadSettings());
    core->GetLog().OpenLog(true);
    // The count covers the whole process, not just the log. If it cannot be read, both samples are
    // -1 and the counter shows 0.
    const long before = WriteSyscalls();
    for (auto _ : state) sender.LogTrace(level, "Delivered message {} to {}", 12345, "user@example.org");
    const long after = WriteSyscalls();
    state.counters["writes_per_line"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_LogQualifying(benchmark::State& state) {
    // Level 2 is within the configured trace level of 3, so the line is written.
    LogLines(state, 2);
}
BENCHMARK(BM_LogQualifying);

void BM_LogNotQualifying(benchmark::State& state) {
    // Level 5 is beyond 3, which leaves the cost of a rejected call.
    LogLines(state, 5);
}
BENCHMARK(BM_LogNotQualifying);

}  // namespace

BENCHMARK_MAIN();
