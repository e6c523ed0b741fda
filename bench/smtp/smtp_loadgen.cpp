// smtp_loadgen: drives any SMTP server (RFC 5321) with N concurrent client
// sessions and reports messages per second and percentiles of the
// transaction time.  Modes: throughput (optionally waiting until the
// messages are in an mbox file, a directory or smtp-sink's counter, so a
// message counts once it is delivered), latency (one whole session per
// message on an idle server) and idle (N open connections, one NOOP each,
// the server's memory).  With --id-file every message carries its number
// in a header line and the numbers answered 250 are written out, so a test
// can check that nothing acknowledged was lost.  Command-line input is
// checked; the server is not trusted.
#include <netdb.h>

#include <fmt/core.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench/smtp/DeliveryCounter.h"
#include "bench/smtp/LatencySummary.h"
#include "bench/smtp/LoadPlan.h"
#include "bench/smtp/ProcessMemory.h"
#include "bench/smtp/SmtpLoadRunner.h"
#include "platform/DescriptorLimit.h"

namespace tarvex::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
    std::string mode = "throughput";
    std::string server;
    std::string source;
    int connections = 8;
    int threads = 0;
    int64_t messages = 1000;
    std::string size = "1k";
    int rcpts = 1;
    int perSession = 0;
    std::string from = "loadgen@loadgen.test";
    std::vector<std::string> to{"bench@bench.test"};
    std::string ehlo = "loadgen.test";
    bool pipelining = false;
    std::vector<std::string> waitMbox;
    std::string waitDir, waitSink;
    int64_t expect = -1;
    double waitTimeout = 300;
    double replyTimeout = 60;
    double hold = 1;
    double setupTimeout = 60;
    int serverPid = 0;
    int64_t maxErrors = 100;
    double reconnectDelay = 0;
    std::string idFile;
    std::string idPrefix;
    bool json = false;
    bool starttls = false;
};

// "4096", "4k", "100K", "1m": bytes.
std::optional<size_t> ParseSize(const std::string& text) {
    char* end = nullptr;
    // strtoull leaves end at the first character it did not take: "4k" gives 4 with the unit "k",
    // hence 4096, and "4096" leaves an empty unit. If end has not moved there was no number at
    // all.
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    std::string unit(end);
    if (unit == "k" || unit == "K")
        value *= 1024;
    else if (unit == "m" || unit == "M")
        value *= 1024 * 1024;
    else if (!unit.empty())
        return std::nullopt;
    // The upper limit is itself allowed: "2048m" is exactly 2^31 bytes and passes, "2049m" does
    // not.
    if (value == 0 || value > (1ull << 31)) return std::nullopt;
    return static_cast<size_t>(value);
}

// "" on success, else why HOST:PORT (or a bare HOST when port is 0) does
// not name an IPv4 endpoint.
std::string Resolve(const std::string& text, bool needPort, sockaddr_in& address) {
    // The text is split at its last colon. Without one, a source address keeps port "0", while a
    // server address is refused.
    std::string host = text, port = "0";
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else if (needPort) {
        return "\"" + text + "\" is not HOST:PORT";
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // The port has to be a number; a service name such as "smtp" makes getaddrinfo fail instead of
    // being looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return "cannot resolve \"" + text + "\": " + ::gai_strerror(rc);
    // The cast holds because the hints ask for AF_INET only. The first address found is copied out
    // before the list is freed.
    address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    // "host:0" gets through getaddrinfo, so a zero port is caught here when a real one is needed.
    if (needPort && address.sin_port == 0) return "\"" + text + "\" has no port";
    return {};
}

// Quotes and escapes the text for the JSON output. This matters most for the first error, which
// can hold text sent by the server.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Returns an object even for zero samples, so the surrounding JSON has the same keys after every
// run. The doubled braces are fmt's way of writing a literal one.
std::string JsonLatency(const LatencySummary& s) {
    return fmt::format(R"({{"count": {}, "min": {:.3f}, "mean": {:.3f}, "p50": {:.3f}, "p90": {:.3f}, )"
                       R"("p99": {:.3f}, "max": {:.3f}}})",
                       s.count, s.minMs, s.meanMs, s.p50Ms, s.p90Ms, s.p99Ms, s.maxMs);
}

// Yields an empty string for zero samples and otherwise ends with its own newline, so callers
// print it without adding one and no blank line appears.
std::string TextLatency(const char* what, const LatencySummary& s) {
    if (s.count == 0) return {};
    return fmt::format("{} ms: p50 {:.3f}  p90 {:.3f}  p99 {:.3f}  max {:.3f}  (mean {:.3f}, {} samples)\n",
                       what, s.p50Ms, s.p90Ms, s.p99Ms, s.maxMs, s.meanMs, s.count);
}

// The ids of the accepted messages, one a line, in order.
bool WriteIds(const std::string& path, const std::string& prefix, std::vector<int64_t> numbers) {
    std::sort(numbers.begin(), numbers.end());
    std::ofstream out(path, std::ios::trunc);
    for (int64_t number : numbers) out << prefix << number << '\n';
    out.close();
    return static_cast<bool>(out);
}

int RunMessages(const Arguments& args, const LoadPlan& plan, const LoadRunOptions& options, size_t size) {
    std::unique_ptr<DeliveryCounter> counter;
    if (args.waitMbox.size() == 1) counter = std::make_unique<MboxCounter>(args.waitMbox.front());
    if (args.waitMbox.size() > 1) {
        std::vector<std::unique_ptr<DeliveryCounter>> each;
        for (const std::string& path : args.waitMbox) each.push_back(std::make_unique<MboxCounter>(path));
        counter = std::make_unique<MinimumCounter>(std::move(each));
    }
    if (!args.waitDir.empty()) counter = std::make_unique<DirectoryCounter>(args.waitDir);
    if (!args.waitSink.empty()) counter = std::make_unique<SinkCounter>(args.waitSink);
    const long baseline = counter ? counter->Count() : 0;

    Clock::time_point start = Clock::now();
    LoadRunResult result = SmtpLoadRunner(plan, options).Run();
    const LoadStats& stats = result.stats;

    long delivered = 0, target = 0;
    double deliverSeconds = 0;
    if (counter) {
        target = args.expect >= 0 ? args.expect : stats.accepted;
        DeliveryWaiter waiter(counter->WatchedDirectories());
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(args.waitTimeout));
        while ((delivered = counter->Count() - baseline) < target && Clock::now() < deadline)
            waiter.Wait(std::chrono::milliseconds(20));
        deliverSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double acceptRate = result.seconds > 0 ? stats.accepted / result.seconds : 0;
    const double rate = counter ? (deliverSeconds > 0 ? delivered / deliverSeconds : 0) : acceptRate;
    LatencySummary transactions = LatencySummary::FromMicros(stats.transactionMicros);
    LatencySummary sessions = LatencySummary::FromMicros(stats.sessionMicros);
    LatencySummary handshakes = LatencySummary::FromMicros(stats.handshakeMicros);
    // The handshakes' share of the sessions' time, both summed over all sessions.
    double handshakeTotal = 0, sessionTotal = 0;
    for (uint32_t micros : stats.handshakeMicros) handshakeTotal += micros;
    for (uint32_t micros : stats.sessionMicros) sessionTotal += micros;
    const double handshakeShare = sessionTotal > 0 ? handshakeTotal / sessionTotal : 0;
    bool complete = stats.accepted == args.messages && (!counter || delivered >= target);
    if (!args.idFile.empty() && !WriteIds(args.idFile, args.idPrefix, stats.acceptedNumbers)) {
        fmt::print(stderr, "smtp_loadgen: cannot write {}\n", args.idFile);
        complete = false;
    }

    if (args.json) {
        fmt::print(
            R"({{"mode": {}, "server": {}, "connections": {}, "messages": {}, "size": {}, "rcpts": {}, )"
            R"("per_session": {}, "pipelining": {}, "accepted": {}, "failed": {}, "rcpt_refused": {}, )"
            R"("sessions": {}, "errors": {}, "first_error": {}, "send_seconds": {:.4f}, )"
            R"("accept_rate": {:.2f}, "verified": {}, "delivered": {}, "expected": {}, )"
            R"("deliver_seconds": {:.4f}, "rate": {:.2f}, "transaction_ms": {}, "session_ms": {}, )"
            R"("handshake_ms": {}, "handshake_share": {:.4f}, "complete": {}}})"
            "\n",
            JsonString(args.mode), JsonString(args.server), args.connections, args.messages, size, args.rcpts,
            args.perSession, args.pipelining, stats.accepted, stats.failed, stats.rcptRefused, stats.sessions,
            stats.errors, JsonString(stats.firstError), result.seconds, acceptRate, counter != nullptr,
            delivered, target, deliverSeconds, rate, JsonLatency(transactions), JsonLatency(sessions),
            JsonLatency(handshakes), handshakeShare, complete);
    } else {
        fmt::print("{} against {}: {} connections, {} messages of {} bytes, {} recipient(s), {}\n", args.mode,
                   args.server, args.connections, args.messages, size, args.rcpts,
                   args.perSession > 0 ? fmt::format("{} per session", args.perSession)
                                       : std::string("one session per connection"));
        fmt::print("accepted {}, failed {}, refused recipients {}, sessions {}, session errors {}\n",
                   stats.accepted, stats.failed, stats.rcptRefused, stats.sessions, stats.errors);
        fmt::print("sent in {:.3f} s: {:.1f} messages/s accepted\n", result.seconds, acceptRate);
        if (counter)
            fmt::print("delivered {} of {} in {:.3f} s: {:.1f} messages/s delivered\n", delivered, target,
                       deliverSeconds, rate);
        fmt::print("{}{}", TextLatency("transaction", transactions), TextLatency("session", sessions));
        if (args.starttls)
            fmt::print("{}handshakes: {:.1f}% of the sessions' time\n", TextLatency("handshake", handshakes),
                       100 * handshakeShare);
        if (!stats.firstError.empty()) fmt::print("first error: {}\n", stats.firstError);
    }
    return complete ? 0 : 1;
}

// Measures a server that holds many open connections: the runner does the opening, holding and
// NOOPs, and this function adds the memory reading and the report.
int RunIdle(const Arguments& args, const LoadPlan& plan, const LoadRunOptions& options) {
    ProcessMemory memory;
    // The memory is read inside the callback because the connections are still open at that
    // moment; after RunIdle returns, the sessions have ended and the figure would no longer show
    // their cost. The callback writes to the local by reference, which is read only after the
    // call.
    LoadRunResult result = SmtpLoadRunner(plan, options)
                               .RunIdle(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::duration<double>(args.setupTimeout)),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::duration<double>(args.hold)),
                                        [&] { memory = ProcessMemory::OfTree(args.serverPid); });
    LatencySummary noop = LatencySummary::FromMicros(result.stats.noopMicros);
    // Each connection must have answered its NOOP; one that failed during setup also makes the run
    // incomplete.
    const bool complete = result.noopAnswered == args.connections;
    if (args.json) {
        fmt::print(R"({{"mode": "idle", "server": {}, "connections": {}, "held": {}, "noop_answered": {}, )"
                   R"("errors": {}, "first_error": {}, "noop_ms": {}, "server_pid": {}, "processes": {}, )"
                   R"("rss_kb": {}, "pss_kb": {}, "complete": {}}})"
                   "\n",
                   JsonString(args.server), args.connections, result.idleHeld, result.noopAnswered,
                   result.stats.errors, JsonString(result.stats.firstError), JsonLatency(noop),
                   args.serverPid, memory.processes, memory.rssKb, memory.pssKb, complete);
    } else {
        fmt::print("idle against {}: {} connections held, {} answered NOOP, {} session errors\n", args.server,
                   result.idleHeld, result.noopAnswered, result.stats.errors);
        fmt::print("{}", TextLatency("NOOP", noop));
        // Without --server-pid the pid stays 0 and the text leaves out the memory line, while the
        // JSON object keeps its memory fields.
        if (args.serverPid > 0)
            fmt::print("server pid {}: {} process(es), resident {} KB (proportional {} KB)\n", args.serverPid,
                       memory.processes, memory.rssKb, memory.pssKb);
        if (!result.stats.firstError.empty()) fmt::print("first error: {}\n", result.stats.firstError);
    }
    return complete ? 0 : 1;
}

int Main(int argc, char** argv) {
    Arguments args;
    CLI::App app{
        "SMTP load generator: drives an SMTP server and reports messages per second and "
        "transaction-time percentiles."};
    app.add_option("--mode", args.mode, "throughput, latency (whole sessions, one message each) or idle")
        ->check(CLI::IsMember({"throughput", "latency", "idle"}));
    app.add_option("--server", args.server, "the server, HOST:PORT")->required();
    app.add_option("--source", args.source, "connect from this local address (127.0.0.2, ...)");
    auto* connections = app.add_option("-c,--connections", args.connections, "concurrent sessions")
                            ->check(CLI::Range(1, 100000));
    app.add_option("--threads", args.threads, "epoll threads (default: up to 4)")->check(CLI::Range(0, 256));
    auto* messages = app.add_option("-m,--messages", args.messages, "messages in all")
                         ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
    auto* size = app.add_option("-s,--size", args.size, "message size: 4096, 4k, 100k, 1m");
    app.add_option("-r,--rcpts", args.rcpts, "recipients per message")->check(CLI::Range(1, 10000));
    auto* perSession = app.add_option("--per-session", args.perSession, "messages per session (0: no limit)")
                           ->check(CLI::Range(0, 1 << 30));
    app.add_option("--from", args.from, "envelope sender");
    app.add_option("--to", args.to, "recipient, repeatable; {n} is the recipient's number");
    app.add_option("--ehlo", args.ehlo, "the EHLO name");
    app.add_flag("--pipelining", args.pipelining,
                 "send MAIL, RCPT and DATA at once when the server offers it");
    auto* waitMbox =
        app.add_option("--wait-mbox", args.waitMbox,
                       "wait until the messages are in this mbox file; repeated: in every one of them");
    auto* waitDir =
        app.add_option("--wait-dir", args.waitDir, "wait until the messages are files in this directory");
    auto* waitSink =
        app.add_option("--wait-sink", args.waitSink, "wait for smtp-sink -c's counter in this file");
    waitMbox->excludes(waitDir)->excludes(waitSink);
    waitDir->excludes(waitSink);
    app.add_option("--expect", args.expect, "messages to wait for (default: as many as were accepted)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--wait-timeout", args.waitTimeout, "seconds to wait for delivery")
        ->check(CLI::PositiveNumber);
    app.add_option("--reply-timeout", args.replyTimeout, "seconds to wait for each reply")
        ->check(CLI::PositiveNumber);
    app.add_option("--hold", args.hold, "idle: seconds to hold the connections before NOOP")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--setup-timeout", args.setupTimeout,
                   "idle: seconds to wait until every connection is open")
        ->check(CLI::PositiveNumber);
    app.add_option("--server-pid", args.serverPid, "idle: the server's pid (memory of it and its children)")
        ->check(CLI::PositiveNumber);
    app.add_option("--max-errors", args.maxErrors, "start no session after this many session errors")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--reconnect-delay", args.reconnectDelay,
                   "seconds a session that broke waits before it connects again")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--id-file", args.idFile,
                   "tag each message with a header line \"X-Loadgen-Id: <prefix><n>\" and write the ids "
                   "of the messages answered 250 to this file, one a line");
    app.add_option("--id-prefix", args.idPrefix, "the text before each message's number in its id");
    app.add_flag("--json", args.json, "print the result as one JSON object");
    app.add_flag("--starttls", args.starttls, "STARTTLS in every session (no certificate check)");
    CLI11_PARSE(app, argc, argv);

    if (args.mode == "latency") {
        if (!connections->count()) args.connections = 1;
        if (!messages->count()) args.messages = 200;
        if (!size->count()) args.size = "4k";
        if (!perSession->count()) args.perSession = 1;
    } else if (args.mode == "idle") {
        if (!connections->count()) args.connections = 1000;
    }
    auto fail = [](const std::string& message) {
        fmt::print(stderr, "smtp_loadgen: {}\n", message);
        return 2;
    };
    std::optional<size_t> bytes = ParseSize(args.size);
    if (!bytes) return fail("--size \"" + args.size + "\" is not a size (4096, 4k, 100k, 1m)");
    for (const std::string& address : std::vector<std::string>{args.from, args.ehlo})
        if (std::string why = CheckAddress(address); !why.empty()) return fail(why);
    if (std::any_of(args.idPrefix.begin(), args.idPrefix.end(),
                    [](unsigned char c) { return c <= ' ' || c >= 0x7f; }))
        return fail("--id-prefix must be printable ASCII without blanks");
    std::vector<std::string> recipients = Recipients(args.to, args.rcpts);
    if (recipients.empty()) return fail("no recipient (--to)");
    for (const std::string& address : recipients)
        if (std::string why = CheckAddress(address); !why.empty()) return fail(why);

    LoadPlan plan;
    if (std::string why = Resolve(args.server, true, plan.server); !why.empty()) return fail(why);
    if (!args.source.empty())
        if (std::string why = Resolve(args.source, false, plan.source); !why.empty()) return fail(why);
    plan.ehloCommand = "EHLO " + args.ehlo + "\r\n";
    plan.mailCommand = "MAIL FROM:<" + args.from + ">\r\n";
    for (const std::string& address : recipients)
        plan.rcptCommands.push_back("RCPT TO:<" + address + ">\r\n");
    plan.message = BuildMessage(*bytes, args.from, recipients.front());
    plan.messagesPerSession = args.perSession;
    plan.pipelining = args.pipelining;
    plan.idle = args.mode == "idle";
    plan.starttls = args.starttls;
    plan.replyTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(args.replyTimeout));
    plan.reconnectDelay = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(args.reconnectDelay));
    plan.tagMessages = !args.idFile.empty();
    plan.idPrefix = args.idPrefix;

    LoadRunOptions options;
    options.connections = args.connections;
    options.threads = args.threads > 0 ? args.threads : std::min(args.connections, 4);
    options.messages = plan.idle ? 0 : args.messages;
    options.maxErrors = args.maxErrors;
    // A thousand connections need more descriptors than the usual soft limit.
    RaiseDescriptorLimit();
    return plan.idle ? RunIdle(args, plan, options) : RunMessages(args, plan, options, *bytes);
}

}  // namespace
}  // namespace tarvex::bench

int main(int argc, char** argv) {
    return tarvex::bench::Main(argc, argv);
}
