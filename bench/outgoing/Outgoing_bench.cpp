// Benchmarks of the retry manager with 10,000 messages waiting for a retry:
// the cost of one 15-second tick when none is due (the common tick), and
// the resident memory that the waiting messages take.  The messages are
// left-over outgoing files whose hosts time out, so they reach the retry
// list through the real outgoing queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "mail/tests/OutgoingServer.h"

namespace tarvex::test {
namespace {

constexpr int kMessages = 10000;

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct RetryListSetup {
    RetryListSetup() {
        for (int i = 1; i <= kMessages; ++i)
            WriteFile(root.out + "/outgng_" + std::to_string(i) + ".msg",
                      "From: sender@client.net\r\nTo: rcpt" + std::to_string(i) + "@host" +
                          std::to_string(i % 500) + ".example\r\n\r\nSubject: waiting\r\n\r\n" +
                          std::string(4000, 'x') + "\r\n");
        // The default verbosity: the tick's per-message lines are level 5.
        for (const char* key : {"TraceLoggingLevel", "ErrorLoggingLevel", "WarningLoggingLevel"})
            TarvexDb_SetIntegerProperty("Main", key, 3);
        for (int h = 0; h < 500; ++h)
            server.dns->addresses["host" + std::to_string(h) + ".example"] = "timeout";
        startKb = ResidentKb();
        server.Start();
        WaitUntil([&] { return server.retry->GetWaitingCount() == kMessages && server.Idle(); },
                  std::chrono::seconds(120));
        waitingKb = ResidentKb() - startKb;
    }
    ~RetryListSetup() { server.Stop(); }
    ScratchRoot root;
    OutgoingServer server;
    long startKb = 0;
    long waitingKb = 0;
};

void BM_RetryTickWith10000Waiting(benchmark::State& state) {
    RetryListSetup setup;
    if (setup.server.retry->GetWaitingCount() != kMessages) {
        state.SkipWithError("the messages did not reach the retry list");
        return;
    }
    for (auto _ : state) setup.server.retry->handleTimer();
    state.counters["waiting"] = static_cast<double>(setup.server.retry->GetWaitingCount());
    state.counters["resident_growth_MB"] = static_cast<double>(setup.waitingKb) / 1024.0;
}
BENCHMARK(BM_RetryTickWith10000Waiting)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace tarvex::test

BENCHMARK_MAIN();
