// Benchmarks of the DNS client: a mail-exchanger lookup answered from the
// cache (no datagram may leave), and 1,000 distinct domains resolved against
// a private nsd with 16 requests in flight (as the resolution module keeps
// them), beside a plain client that sends the same queries from one socket
// in the same run: that one is the name server's own limit.  The nsd part
// runs in a loopback-only namespace (tests/tools/netns-run and
// bench/dns/with_nsd.py); without one it is skipped.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "bench/RunInNamespace.h"
#include "dns/MxDnsConnection.h"
#include "dns/tests/DnsTestSupport.h"
#include "net/CINetClass.h"
#include "platform/UniqueFd.h"

namespace tarvex::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDomains = 1000;
constexpr int kInFlight = 16;

void BM_CachedMxLookup(benchmark::State& state) {
    auto transport = std::make_unique<FakeTransport>();
    FakeTransport* sent = transport.get();
    MxDnsConnection client(Ip("127.0.0.1"), MxDnsConnection::kNoServer, 53, 30000, std::move(transport));
    client.StartStream(50);
    MxDnsCache& cache = client.GetCache();
    cache.AddToCache("", 3600, kDnsKindMailExchanger, "example.org", 10, "mx1.example.org");
    cache.AddToCache("", 3600, kDnsKindMailExchanger, "example.org", 20, "mx2.example.org");
    cache.AddToCache("", 3600, kDnsKindAddress, "mx1.example.org", Ip("192.0.2.1"));
    cache.AddToCache("", 3600, kDnsKindAddress, "mx2.example.org", Ip("192.0.2.2"));
    std::string result;
    for (auto _ : state) {
        client.StartRequest(
            "example.org", false, true, [&](int, const std::string& text) { result = text; }, false, true);
        benchmark::DoNotOptimize(result);
    }
    if (result != "192.0.2.1(mx1.example.org),192.0.2.2(mx2.example.org)")
        state.SkipWithError(("wrong result: " + result).c_str());
    state.counters["datagrams"] = static_cast<double>(sent->SentCount());
}
BENCHMARK(BM_CachedMxLookup);

bool ServerFromEnvironment(sockaddr_in& server) {
    const char* spec = std::getenv("TARVEX_BENCH_DNS");
    if (!spec) return false;
    const std::string text = spec;
    const std::size_t colon = text.find(':');
    server = Endpoint(text.substr(0, colon).c_str(), std::atoi(text.c_str() + colon + 1));
    return true;
}

// The client on the socket engine, 16 requests in flight: each answer
// starts the next request in the thread that delivered it, as the resolution
// module's jobs do.  Seconds for all; `good` counts the answers that named
// the domain's exchanger.
double ResolveWithClient(const sockaddr_in& server, int& good) {
    CINetClass table;
    KvString error;
    table.AddService("my", 53, error, "dns", kInetSocketDatagram);
    MxDnsConnection client(server.sin_addr.s_addr, MxDnsConnection::kNoServer, ntohs(server.sin_port), 5000);
    if (!client.StartStream(50)) return -1;
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> next{0};
    int done = 0;
    good = 0;
    std::function<void()> startNext = [&] {
        const int i = next++;
        if (i >= kDomains) return;
        client.StartRequest(
            fmt::format("d{}.bench.test", i), false, true,
            [&, i](int code, const std::string& text) {
                const bool ok =
                    code == 0 && text == fmt::format("192.0.2.{}(mx.d{}.bench.test)", i % 250 + 1, i);
                // The next request first: once the last one is counted, the
                // waiting thread returns and this frame's captures are gone.
                startNext();
                std::lock_guard hold(lock);
                good += ok ? 1 : 0;
                if (++done == kDomains) changed.notify_all();
            },
            false, true);
    };
    const auto start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) startNext();
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return done == kDomains; });
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same questions from one plain socket, 16 outstanding at a time.
double ResolveWithPlainSocket(const sockaddr_in& server, int& answered) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
    uint8_t query[kDnsQueryBufferSize];
    uint8_t answer[4096];
    int sent = 0;
    answered = 0;
    const auto start = Clock::now();
    while (answered < kDomains) {
        while (sent < kDomains && sent - answered < kInFlight) {
            const std::size_t n = BuildDnsQuery(static_cast<uint16_t>(sent),
                                                fmt::format("d{}.bench.test", sent), kDnsTypeMx, query);
            ::send(s.Get(), query, n, 0);
            ++sent;
        }
        pollfd p{s.Get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;  // lost: the figure says so
        while (::recv(s.Get(), answer, sizeof answer, MSG_DONTWAIT) > 0) ++answered;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DistinctDomains1000(benchmark::State& state) {
    sockaddr_in server{};
    if (!ServerFromEnvironment(server)) {
        state.SkipWithError("needs a private nsd in a namespace of its own (root, nsd, iproute2)");
        return;
    }
    std::vector<double> ours, plain;
    int good = 0, answered = 0;
    for (auto _ : state) {
        ours.push_back(ResolveWithClient(server, good));
        plain.push_back(ResolveWithPlainSocket(server, answered));
        if (good != kDomains) state.SkipWithError(fmt::format("{} of {} resolved", good, kDomains).c_str());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(plain.begin(), plain.end());
    const double t = ours[ours.size() / 2], p = plain[plain.size() / 2];
    state.counters["domains"] = kDomains;
    state.counters["resolved"] = good;
    state.counters["per_s"] = kDomains / t;
    state.counters["plain_per_s"] = kDomains / p;
    state.counters["time_vs_plain"] = t / p;
}
BENCHMARK(BM_DistinctDomains1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvex::test

// Runs itself again beside a private nsd inside a loopback-only namespace
// when it can; otherwise only the cache benchmark runs.
int main(int argc, char** argv) {
    if (!std::getenv("TARVEX_BENCH_DNS")) {
        const std::string source = TARVEX_SOURCE_DIR;
        const int status =
            tarvex::bench::RunInNamespace(argc, argv, source + "/tests/tools/netns-run",
                                          {"/usr/bin/python3", source + "/bench/dns/with_nsd.py"});
        if (status >= 0) return status;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
