// Benchmarks of the message handling: streaming a message into its file
// (write system calls per 64 KB), delivering a 4 KB message into a mailbox
// against the machine's fsync ceiling measured here, and the memory used
// while a 50 MB message is received and delivered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/ProcessCounters.h"
#include "bench/mail/MailBenchSupport.h"

namespace tarvex::test {
namespace {

using tarvex::bench::WriteSyscalls;

long PeakRssKb() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs first, while the peak memory is still that of the start.
// Peak memory growth while a 50 MB message is streamed into its file and
// then delivered; neither holds the body in memory.
void BM_Deliver50MBMemory(benchmark::State& state) {
    DeliverySetup setup;
    const std::vector<std::string> lines = BodyLines(64 * 1024);
    for (auto _ : state) {
        long start = PeakRssKb();
        auto message = std::make_unique<MxEvent_HaveNewMessage>();
        message->setStreaming();
        message->setMailFrom("s@client.net");
        message->addRcptTo("alice@example.org", -1);
        for (int block = 0; block < 50 * 16; ++block)
            for (const std::string& line : lines) message->addText(line);
        message->finishStreaming();
        long streamed = PeakRssKb();
        setup.server.incoming->processNewMessage(*message);
        state.counters["stream_rss_growth_KB"] = static_cast<double>(streamed - start);
        state.counters["deliver_rss_growth_KB"] = static_cast<double>(PeakRssKb() - streamed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50 * 1024 * 1024);
}
BENCHMARK(BM_Deliver50MBMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Stream100KMessage(benchmark::State& state) {
    ScratchRoot root;
    const std::vector<std::string> lines = BodyLines(100 * 1024);
    long writes = 0;
    for (auto _ : state) {
        long before = WriteSyscalls();
        auto message = Stream(lines);
        writes += WriteSyscalls() - before;
        state.PauseTiming();
        message->deleteMessageFile();
        state.ResumeTiming();
    }
    state.counters["writes_per_64KB"] =
        static_cast<double>(writes) / static_cast<double>(state.iterations()) / (100.0 / 64.0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100 * 1024);
}
BENCHMARK(BM_Stream100KMessage)->Unit(benchmark::kMicrosecond);

// The ceiling: write, fsync and rename of a 4 KB file, as fast as the disk allows.
double FsyncCeilingSeconds(const std::string& dir, int rounds) {
    const std::string data(4096, 'x');
    const std::string temp = dir + "/ceiling.tmp";
    const std::string target = dir + "/ceiling";
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), target.c_str());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_FsyncCeiling4K(benchmark::State& state) {
    ScratchRoot root;
    for (auto _ : state) FsyncCeilingSeconds(root.dir, 1);
}
BENCHMARK(BM_FsyncCeiling4K)->Unit(benchmark::kMicrosecond);

// One 4 KB message from its incoming file into one mailbox: loop check,
// account lookup, mailbox append with fdatasync, deletion of the file.  Each
// iteration also takes one ceiling round outside the timing, so that both
// see the same load of the machine.
void BM_Deliver4KToMailbox(benchmark::State& state) {
    DeliverySetup setup;
    const std::vector<std::string> lines = BodyLines(4096);
    double delivered = 0;
    double ceiling = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto message = Stream(lines);
        ceiling += FsyncCeilingSeconds(setup.root.dir, 1);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        setup.server.incoming->processNewMessage(*message);
        delivered += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ceiling_us"] = ceiling / static_cast<double>(state.iterations()) * 1e6;
    state.counters["x_ceiling"] = delivered / ceiling;
}
BENCHMARK(BM_Deliver4KToMailbox)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvex::test

BENCHMARK_MAIN();
