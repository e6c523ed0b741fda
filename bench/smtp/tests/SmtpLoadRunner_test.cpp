// The load runner against a scripted SMTP server on loopback: tagged
// messages carry their numbers and only the ones answered 250 are reported
// as accepted (what the crash test's comparison rests on), and a session
// that broke waits its reconnect delay before it connects again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/smtp/LoadPlan.h"
#include "bench/smtp/SmtpLoadRunner.h"
#include "platform/UniqueFd.h"

namespace tarvex::bench {
namespace {

// Answers every command with success and keeps the id line of each message;
// every `cutEvery`-th message is cut off where its 250 would be (the
// connection closes instead), as a server that is killed would do.
class ScriptedServer {
  public:
    // Binds to port 0, so the kernel picks a free port, and getsockname() then stores that port in
    // address_ for Address(). The socket is already listening when the constructor returns, so a
    // client can connect at once. `cutEvery` must not be 0, since Serve() divides by it.
    explicit ScriptedServer(int cutEvery) : cutEvery_(cutEvery) {
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
        EXPECT_EQ(::listen(listener_.Get(), 64), 0);
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address_), &length);
        // Started last, because the loop uses the listener set up above.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~ScriptedServer() {
        // The order matters. The flag is set first, then shutdown() wakes the acceptor from its
        // blocking accept4(). The acceptor is joined before sessions_ is walked, since it may
        // still be adding to that vector. Sessions see the flag when their poll() times out,
        // within about 100 ms.
        stop_ = true;
        ::shutdown(listener_.Get(), SHUT_RDWR);
        acceptor_.join();
        for (std::thread& session : sessions_) session.join();
    }

    sockaddr_in Address() const { return address_; }
    // Returns a copy made under the lock, as session threads may still be adding ids.
    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> Acknowledged() {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }

  private:
    void AcceptLoop() {
        while (!stop_) {
            int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor's shutdown() ends up here, and so does any other accept error.
            if (fd < 0) return;
            // The session thread owns the descriptor; returning from Serve() closes the
            // connection.
            sessions_.emplace_back([this, fd] { Serve(UniqueFd(fd)); });
        }
    }

    // Runs one connection on its own thread: collects bytes, takes out whole lines, and treats
    // each as a command or, after DATA, as message text until the line with a single dot.
    void Serve(UniqueFd fd) {
        auto reply = [&](const std::string& text) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end
            // the whole test process.
            return ::send(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL) > 0;
        };
        reply("220 scripted\r\n");
        std::string buffer, idLine;
        bool inData = false, firstDataLine = false;
        char chunk[4096];
        while (!stop_) {
            pollfd p{fd.Get(), POLLIN, 0};
            // The timeout lets a session with a silent client look at stop_ again.
            if (::poll(&p, 1, 100) == 0) continue;
            ssize_t got = ::recv(fd.Get(), chunk, sizeof chunk, 0);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<size_t>(got));
            // One recv() may bring several lines or part of one; an unfinished line stays in
            // `buffer` for the next round.
            for (size_t end; (end = buffer.find("\r\n")) != std::string::npos;) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                if (inData) {
                    if (firstDataLine) idLine = line;
                    firstDataLine = false;
                    if (line != ".") continue;
                    inData = false;
                    // Held through the count and both lists, so the sessions share one numbering:
                    // with cutEvery 4, the 4th, 8th and 12th messages of the whole server are cut,
                    // whichever connection brings them.
                    std::lock_guard lock(mutex_);
                    seen_.push_back(idLine);
                    // Leaves with the message in seen_ but not in acknowledged_, and without a
                    // reply.
                    if (static_cast<int>(seen_.size()) % cutEvery_ == 0) return;
                    // Recorded before the 250 goes out, so an id the client takes as accepted is
                    // already in the list.
                    acknowledged_.push_back(idLine);
                    reply("250 ok\r\n");
                } else if (line.rfind("DATA", 0) == 0) {
                    inData = firstDataLine = true;
                    reply("354 go\r\n");
                } else if (line.rfind("QUIT", 0) == 0) {
                    reply("221 bye\r\n");
                    return;
                } else {
                    reply("250 ok\r\n");
                }
            }
        }
    }

    const int cutEvery_;
    UniqueFd listener_;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;  // only the acceptor adds to it
    // Guards seen_ and acknowledged_.
    std::mutex mutex_;
    std::vector<std::string> seen_, acknowledged_;
};

LoadPlan PlanFor(sockaddr_in server) {
    LoadPlan plan;
    plan.server = server;
    plan.ehloCommand = "EHLO loadgen.test\r\n";
    plan.mailCommand = "MAIL FROM:<a@loadgen.test>\r\n";
    plan.rcptCommands = {"RCPT TO:<b@x.test>\r\n"};
    plan.message = BuildMessage(400, "a@loadgen.test", "b@x.test");
    // With more messages than connections times three, the runner also has to open new sessions
    // after ones that ended normally.
    plan.messagesPerSession = 3;
    plan.pipelining = false;
    plan.idle = false;
    plan.replyTimeout = std::chrono::seconds(10);
    return plan;
}

TEST(SmtpLoadRunner, TaggedMessagesCountAsAcceptedOnlyWithTheir250) {
    ScriptedServer server(4);
    LoadPlan plan = PlanFor(server.Address());
    plan.tagMessages = true;
    plan.idPrefix = "run1-";
    LoadRunOptions options;
    options.connections = 3;
    options.threads = 2;
    options.messages = 30;
    // High enough that the cut connections don't end the run before all 30 messages are sent.
    options.maxErrors = 1000;
    LoadRunResult result = SmtpLoadRunner(plan, options).Run();

    // A cut message counts as failed and is not sent again, so the two figures add up to the
    // total.
    EXPECT_EQ(result.stats.accepted + result.stats.failed, 30);
    std::vector<std::string> accepted;
    for (int64_t number : result.stats.acceptedNumbers)
        accepted.push_back("X-Loadgen-Id: run1-" + std::to_string(number));
    std::vector<std::string> acknowledged = server.Acknowledged();
    // Connections finish in no fixed order, so both lists are sorted, as text, before they are
    // compared.
    std::sort(accepted.begin(), accepted.end());
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(accepted, acknowledged);
    // Integer division: 30 / 4 is 7 cut messages (4, 8, up to 28), which leaves 23 acknowledged.
    EXPECT_EQ(acknowledged.size(), 30u - 30u / 4);

    // Every message went out once, first line its id, numbered 1 to 30.
    std::set<std::string> expected, seen;
    for (int n = 1; n <= 30; ++n) expected.insert("X-Loadgen-Id: run1-" + std::to_string(n));
    // insert() reports false for an id that is already there, which shows a message sent twice;
    // the comparison below finds missing or unknown ones.
    for (const std::string& id : server.Seen()) EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_EQ(seen, expected);
}

TEST(SmtpLoadRunner, ABrokenSessionWaitsItsDelayBeforeItConnectsAgain) {
    sockaddr_in closed{};
    {
        // A port that nobody listens on.
        UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        closed.sin_family = AF_INET;
        closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof closed;
        // Binding to port 0 yields a free port. The probe never listens and is closed at the end
        // of this block, so connecting to that port is refused.
        ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&closed), &length);
    }
    LoadPlan plan = PlanFor(closed);
    plan.reconnectDelay = std::chrono::milliseconds(60);
    LoadRunOptions options;
    // A single connection makes the waits follow one another, so they add up in the measured time.
    options.connections = 1;
    options.messages = 10;
    // After four failures the count is still within the limit and a fifth session starts; its
    // failure makes 5 and ends the run.
    options.maxErrors = 4;
    LoadRunResult result = SmtpLoadRunner(plan, options).Run();
    EXPECT_EQ(result.stats.errors, 5);  // sessions start while errors <= maxErrors
    EXPECT_EQ(result.stats.accepted, 0);
    // Five attempts have four waits between them, so at least 240 ms pass.
    EXPECT_GE(result.seconds, 4 * 0.060);
}

}  // namespace
}  // namespace tarvex::bench
