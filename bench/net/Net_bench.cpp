// Benchmarks of the socket engine over loopback, each beside a plain socket
// doing the same in the same run: a line's round trip through a session, a
// 10 MB body streamed by an outgoing stream to a sink, 1,000 idle sessions
// that each answer a NOOP (worst reply time, resident memory), and a burst
// of 1,000 connects.
// Many connections run in a loopback-only namespace (tests/tools/netns-run).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "net/tests/NetTestSupport.h"

namespace tarvex::test {
namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value;
        if (key == "VmRSS:" && status >> value) return value;
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

double Percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples.empty()
               ? 0
               : samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
}

// A session that answers every line, blocked in ReadLine in between, as an
// SMTP session is.
SessionHandler AnswerHandler() {
    return [](TestSession& session) {
        if (session.step++ == 0) session.WriteString("220 ready", true);
        KvString line;
        bool closed = false;
        while (session.ReadLine(line, closed)) session.WriteString("250 " + line, true);
        return true;
    };
}

// The peer: a plain thread with blocking sockets that answers the same way.
class RawAnswerServer {
  public:
    RawAnswerServer() {
        listener_ = ListenOnLoopback(16, port_);
        thread_ = std::thread([this] {
            tarvex::UniqueFd connection(::accept(listener_.Get(), nullptr, nullptr));
            const int on = 1;
            ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::send(connection.Get(), "220 ready\r\n", 11, MSG_NOSIGNAL);
            std::string pending;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, 0);
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                    const std::string reply = "250 " + pending.substr(0, end + 2);
                    ::send(connection.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
                    pending.erase(0, end + 2);
                }
            }
        });
    }
    ~RawAnswerServer() {
        ::shutdown(listener_.Get(), SHUT_RDWR);
        thread_.join();
    }
    int Port() const { return port_; }

  private:
    tarvex::UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
};

std::vector<double> RoundTrips(int port, int count) {
    RawClient client(port);
    client.ReadLine();
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        client.Send("NOOP\r\n");
        client.ReadLine();
        samples.push_back(Micros(Clock::now() - start));
    }
    return samples;
}

// A ready reply goes out at once: the round trip of a line through an idle
// session, beside a blocking thread that answers the same.
void BM_LineRoundTrip(benchmark::State& state) {
    std::unique_ptr<CINetClass> table;
    MakeTable(table);
    EventLog log;
    TestListener listener(table.get(), AnswerHandler(), &log);
    listener.StartStream(50);
    RawAnswerServer raw;
    std::vector<double> engine, plain;
    for (auto _ : state) {
        auto samples = RoundTrips(listener.GetBoundPort(), 2000);
        engine.insert(engine.end(), samples.begin(), samples.end());
    }
    plain = RoundTrips(raw.Port(), 2000);
    state.counters["median_us"] = Median(engine);
    state.counters["p99_us"] = Percentile(engine, 0.99);
    state.counters["plain_median_us"] = Median(plain);
    state.counters["ratio_to_plain"] = Median(engine) / Median(plain);
    table.reset();
}
BENCHMARK(BM_LineRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

// Accepts one connection and reads until it ends; the time of the last byte.
class Sink {
  public:
    explicit Sink(std::size_t expected) : expected_(expected) {
        listener_ = ListenOnLoopback(4, port_);
        thread_ = std::thread([this] {
            tarvex::UniqueFd connection(::accept(listener_.Get(), nullptr, nullptr));
            std::vector<char> buffer(1 << 20);
            std::size_t got = 0;
            while (got < expected_) {
                const ssize_t n = ::recv(connection.Get(), buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            received_ = got;
            done_ = Clock::now();
        });
    }
    // Waits for the sink; the time the last byte arrived.
    Clock::time_point Wait() {
        thread_.join();
        return done_;
    }
    std::size_t Received() const { return received_; }
    int Port() const { return port_; }

  private:
    std::size_t expected_;
    tarvex::UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
    std::size_t received_ = 0;
    Clock::time_point done_;
};

constexpr std::size_t kBodyBytes = 10 * 1024 * 1024;
constexpr std::size_t kLine = 80;  // 78 characters and CR LF

// Writes the body line by line when its connection is up.
class BodySender : public CInetStream {
  public:
    BodySender(CINetClass* table, int port, bool flushEachLine)
        : CInetStream(table, nullptr, "me", "127.0.0.1", port, false, 50), flushEachLine_(flushEachLine) {
        SetRingSizes(32768, 32768);
    }
    ~BodySender() override { Close(); }
    bool OnData(void*) override {
        if (sent_) return true;
        sent_ = true;
        const std::string line(kLine - 2, 'x');
        for (std::size_t total = 0; total < kBodyBytes; total += kLine)
            WriteString(line, true, flushEachLine_);
        Flush();
        return true;
    }
    bool OnClose(void*) override { return false; }

  private:
    bool flushEachLine_;
    bool sent_ = false;
};

double StreamMBps(CINetClass* table, bool flushEachLine) {
    const std::size_t total = (kBodyBytes + kLine - 1) / kLine * kLine;
    Sink sink(total);
    const auto start = Clock::now();
    BodySender sender(table, sink.Port(), flushEachLine);
    sender.StartStream(50);
    const auto end = sink.Wait();
    if (sink.Received() != total) return 0;
    return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(end - start).count();
}

double PlainStreamMBps(std::size_t chunk) {
    const std::size_t total = (kBodyBytes + kLine - 1) / kLine * kLine;
    Sink sink(total);
    const auto start = Clock::now();
    RawClient client(sink.Port());
    const std::string bytes(chunk, 'x');
    for (std::size_t sent = 0; sent < total; sent += chunk)
        client.Send(bytes.substr(0, std::min(chunk, total - sent)));
    const auto end = sink.Wait();
    return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(end - start).count();
}

// A client connection streams a 10 MB body, written in 80-byte lines that
// go out together, beside one write() of 64 KiB after another.
void BM_ClientStream10MB(benchmark::State& state) {
    std::unique_ptr<CINetClass> table;
    MakeTable(table);
    std::vector<double> held, each;
    for (auto _ : state) {
        held.push_back(StreamMBps(table.get(), false));
        each.push_back(StreamMBps(table.get(), true));
    }
    const double plain = PlainStreamMBps(65536);
    const double plainLines = PlainStreamMBps(kLine);
    state.counters["MBps"] = Median(held);
    state.counters["MBps_line_flushed"] = Median(each);
    state.counters["plain_64k_MBps"] = plain;
    state.counters["plain_80B_MBps"] = plainLines;
    state.counters["ratio_to_plain_64k"] = Median(held) / plain;
    table.reset();
}
BENCHMARK(BM_ClientStream10MB)->Iterations(3)->Unit(benchmark::kMillisecond);

// 1,000 sessions wait; then every one is sent a NOOP at once: the time
// until the last answer, and the resident memory of the process with all
// of them open.
void BM_IdleSessions1000(benchmark::State& state) {
    if (!std::getenv("TARVEX_NETNS")) {
        state.SkipWithError("needs a network namespace of its own (root and iproute2)");
        return;
    }
    constexpr int kSessions = 1000;
    std::unique_ptr<CINetClass> table;
    MakeTable(table);
    EventLog log;
    TestListener listener(table.get(), AnswerHandler(), &log);
    listener.StartStream(50);
    const long residentBefore = ResidentKb();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<RawClient>(listener.GetBoundPort()));
        clients.back()->ReadLine();
    }
    std::vector<double> worst, median;
    long resident = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle
        resident = std::max(resident, ResidentKb());
        const auto start = Clock::now();
        for (auto& client : clients) client->Send("NOOP\r\n");
        std::vector<double> answered;
        for (auto& client : clients) {
            if (client->ReadLine() != "250 NOOP\r\n") state.SkipWithError("a session did not answer");
            answered.push_back(Micros(Clock::now() - start) / 1000);
        }
        worst.push_back(*std::max_element(answered.begin(), answered.end()));
        median.push_back(Median(answered));
    }
    state.counters["sessions"] = kSessions;
    state.counters["worst_reply_ms"] = Median(worst);
    state.counters["median_reply_ms"] = Median(median);
    state.counters["resident_MB"] = static_cast<double>(resident) / 1024;
    state.counters["resident_per_session_KB"] = static_cast<double>(resident - residentBefore) / kSessions;
    clients.clear();
    table.reset();
}
BENCHMARK(BM_IdleSessions1000)->Iterations(3)->Unit(benchmark::kMillisecond);

// Greets `count` connections that were all started at once: the time until
// the last greeting arrived.
double GreetBurstMs(int port, int count) {
    const sockaddr_in address = RawClient::Loopback(port);
    std::vector<tarvex::UniqueFd> clients;
    std::vector<pollfd> fds;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(clients.back().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fds.push_back({clients.back().Get(), POLLIN, 0});
    }
    int greeted = 0;
    while (greeted<count&& ::poll(fds.data(), fds.size(), 5000)> 0) {
        for (auto& fd : fds) {
            if (fd.fd < 0 || !(fd.revents & POLLIN)) continue;
            char buffer[64];
            if (::recv(fd.fd, buffer, sizeof buffer, 0) > 0) ++greeted;
            fd.fd = -1;
        }
    }
    return greeted == count ? Micros(Clock::now() - start) / 1000 : -1;
}

// 1,000 connects at once, each greeted by a session, beside a plain thread
// that accepts and greets in a loop.
void BM_AcceptBurst1000(benchmark::State& state) {
    if (!std::getenv("TARVEX_NETNS")) {
        state.SkipWithError("needs a network namespace of its own (root and iproute2)");
        return;
    }
    constexpr int kConnects = 1000;
    std::vector<double> engine, plain;
    for (auto _ : state) {
        std::unique_ptr<CINetClass> table;
        MakeTable(table);
        EventLog log;
        TestListener listener(table.get(), AnswerHandler(), &log);
        listener.StartStream(50);
        engine.push_back(GreetBurstMs(listener.GetBoundPort(), kConnects));
        table.reset();

        int port = 0;
        tarvex::UniqueFd raw = ListenOnLoopback(1024, port);
        std::thread acceptor([&] {
            std::vector<tarvex::UniqueFd> accepted;
            for (int i = 0; i < kConnects; ++i) {
                accepted.emplace_back(::accept(raw.Get(), nullptr, nullptr));
                ::send(accepted.back().Get(), "220 ready\r\n", 11, MSG_NOSIGNAL);
            }
        });
        plain.push_back(GreetBurstMs(port, kConnects));
        acceptor.join();
    }
    state.counters["burst_ms"] = Median(engine);
    state.counters["plain_burst_ms"] = Median(plain);
    state.counters["ratio_to_plain"] = Median(engine) / Median(plain);
}
BENCHMARK(BM_AcceptBurst1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvex::test

// Runs itself again inside a loopback-only namespace when it can, so that
// the many connections stay off the machine's own network.
int main(int argc, char** argv) {
    if (!std::getenv("TARVEX_NETNS")) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("TARVEX_NETNS", "1", 1);
            std::vector<char*> args;
            std::string runner = std::string(TARVEX_SOURCE_DIR) + "/tests/tools/netns-run";
            std::string self = "/proc/self/exe";
            char exe[4096];
            const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
            exe[n > 0 ? n : 0] = 0;
            args.push_back(runner.data());
            args.push_back(exe);
            for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            ::execv(runner.c_str(), args.data());
            ::_exit(77);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 77))
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        ::unsetenv("TARVEX_NETNS");  // no namespace here: run without the many connections
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
