// Benchmarks of durability under load: 1, 8 and 32 threads that finish
// received messages (1 KB and 100 KB) at the same time, in each of the
// group committer's modes, and batch delivery of 1, 16 and 64 waiting
// messages into one mailbox.  Every
// figure is quoted against the disk's own flush rate (append 1 KB and
// fdatasync, one thread), measured beside it in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/mail/MailBenchSupport.h"
#include "mail/MailboxFile.h"
#include "platform/GroupCommitter.h"

namespace tarvex::test {
namespace {

using Clock = std::chrono::steady_clock;
using Mode = GroupCommitter::Mode;

// Flushes per second of one thread appending 1 KB and fdatasync'ing, for
// about a fifth of a second.
double DiskFlushRate(const std::string& dir) {
    const std::string path = dir + "/flush-rate";
    const std::string data(1024, 'x');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rounds = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(200)) {
        benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
        ::fdatasync(fd);
        ++rounds;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    ::unlink(path.c_str());
    return rounds / seconds;
}

// Shared by the threads of one run; thread 0 sets it up before the timed
// loop starts (which all threads enter together) and reads it after.
struct FinishRun {
    std::unique_ptr<ScratchRoot> root;
    double diskRate = 0;
    GroupCommitter::Counters before;
    std::atomic<int64_t> messages{0};
    Clock::time_point start;
};
FinishRun run;

// state.range(0): message size in bytes; range(1): 0 syncfs, 1 fdatasync.
void BM_FinishMessages(benchmark::State& state) {
    GroupCommitter& committer = MxEvent_Message::getCommitter();
    if (state.thread_index() == 0) {
        run.root = std::make_unique<ScratchRoot>();
        committer.SetMode(state.range(1) == 0 ? Mode::kSyncfs : Mode::kFdatasync);
        run.diskRate = DiskFlushRate(run.root->dir);
        run.before = committer.GetCounters();
        run.messages = 0;
        run.start = Clock::now();
    }
    const std::vector<std::string> lines = BodyLines(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Stream(lines)->deleteMessageFile();
        ++run.messages;
    }
    if (state.thread_index() == 0) {
        const double seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
        const GroupCommitter::Counters after = committer.GetCounters();
        const double commits = static_cast<double>(after.commits - run.before.commits);
        const double rate = static_cast<double>(run.messages) / seconds;
        state.counters["msgs_per_s"] = rate;
        state.counters["disk_flush_per_s"] = run.diskRate;
        state.counters["x_disk_flush"] = rate / run.diskRate;
        state.counters["flushes_per_msg"] =
            static_cast<double>(after.flushCalls - run.before.flushCalls) / commits;
        state.counters["msgs_per_pass"] = commits / static_cast<double>(after.passes - run.before.passes);
        run.root.reset();
    }
}
BENCHMARK(BM_FinishMessages)
    ->ArgNames({"bytes", "fdatasync"})
    ->ArgsProduct({{1024, 100 * 1024}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(1.0);

// state.range(0) messages of 1 KB wait in the incoming queue and are
// delivered into one mailbox as one batch: loop check, account lookup,
// append, the batch's flush, deletion of the files.
void BM_BatchDeliveryIntoOneMailbox(benchmark::State& state) {
    DeliverySetup setup;
    const double diskRate = DiskFlushRate(setup.root.dir);
    const std::vector<std::string> lines = BodyLines(1024);
    const uint64_t flushesBefore = MailboxFile::FlushCalls();
    int64_t messages = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::unique_ptr<MxEvent_HaveNewMessage>> waiting;
        std::vector<MxEvent_HaveNewMessage*> batch;
        for (int64_t i = 0; i < state.range(0); ++i)
            batch.push_back(waiting.emplace_back(Stream(lines)).get());
        state.ResumeTiming();
        const auto start = Clock::now();
        setup.server.incoming->processBatch(batch);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        messages += state.range(0);
    }
    const double rate = static_cast<double>(messages) / seconds;
    state.counters["msgs_per_s"] = rate;
    state.counters["disk_flush_per_s"] = diskRate;
    state.counters["x_disk_flush"] = rate / diskRate;
    state.counters["flushes_per_msg"] =
        static_cast<double>(MailboxFile::FlushCalls() - flushesBefore) / static_cast<double>(messages);
}
BENCHMARK(BM_BatchDeliveryIntoOneMailbox)
    ->ArgName("messages")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvex::test

BENCHMARK_MAIN();
