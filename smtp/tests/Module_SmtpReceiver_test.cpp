// The receiver's policy on the real dispatcher: trusted and denied ranges,
// registrations, DNS block lists answered by a DNS stand-in, the start
// checks of the primary domain, and the orderly stop while sessions run and
// clients connect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "mail/MxMailEvents.h"
#include "mail/tests/MailTestSupport.h"
#include "platform/UniqueFd.h"
#include "smtp/Module_SmtpReceiver.h"
#include "smtp/MxSmtpConnection.h"
#include "userdb/TarvexDb.h"
#include "util/KvString.h"

// A gate in the allocator: the thread that makes the next allocation of the
// armed size waits there until the test opens the gate.  It holds a thread
// at a known point of code that allocates (a session being made in
// OnAccept) with no hook in that code.
namespace {
std::atomic<std::size_t> gGateSize{0};
std::mutex gGateLock;
std::condition_variable gGateChanged;
bool gGateHeld = false;
bool gGateOpen = false;

void PassAllocationGate(std::size_t size) {
    std::size_t armed = size;
    if (gGateSize.load(std::memory_order_relaxed) != size || !gGateSize.compare_exchange_strong(armed, 0))
        return;
    std::unique_lock hold(gGateLock);
    gGateHeld = true;
    gGateChanged.notify_all();
    gGateChanged.wait(hold, [] { return gGateOpen; });
}
}  // namespace

// The replacements of the plain forms (new[] and delete[] use them): the
// pair is malloc and free, which the compiler cannot tell once it inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    PassAllocationGate(size);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using tarvex::test::ScratchRoot;

// Answers local-domain questions as the incoming queue does and takes the
// received messages.
class IncomingQueueStandIn : public MxEventNotifier {
  public:
    IncomingQueueStandIn() : MxEventNotifier("IncomingQueue", 4) {}
    void RegisterRequests() override {}
    void RegisterResponses() override {
        RegisterSyncResponse(tarvex::kEventLocalNodeCheck);
        RegisterSyncResponse(tarvex::kEventCheckRecipient);
        RegisterAsyncResponse(tarvex::kEventHaveNewMessage);
    }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        if (event.GetEventId() == tarvex::kEventCheckRecipient) {
            // The account handler's part: every recipient is known here.
            auto& check = static_cast<MxEvent_CheckRecipient&>(event);
            check.answered = true;
            check.result = MxEvent_CheckRecipient::Result::kKnown;
            return true;
        }
        auto& check = static_cast<MxEvent_LocalNodeCheck&>(event);
        check.isLocal = tarvex::EqualsNoCase(check.domain, ScratchRoot::kPrimary);
        return true;
    }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override { return QueueEvent(event); }
};

// Answers block-list questions from a table; names not in it time out.
class DnsStandIn : public MxEventNotifier {
  public:
    DnsStandIn() : MxEventNotifier("DnsResolution", 8) {}
    void RegisterRequests() override {}
    void RegisterResponses() override { RegisterSyncResponse(tarvex::kEventRequestAddress); }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        auto& request = static_cast<MxEvent_RequestAddress&>(event);
        std::lock_guard hold(lock);
        asked.push_back(request.name);
        auto it = answers.find(request.name);
        request.resultCode = it == answers.end() ? 1460 : 0;
        if (it != answers.end()) request.resultAddress = it->second;
        return true;
    }
    std::mutex lock;
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
};

class ReceiverTest : public ::testing::Test {
  public:
    ReceiverTest() {
        ScratchRoot::AddUser(ScratchRoot::kPrimary, "root");
        ScratchRoot::AddUser(ScratchRoot::kPrimary, "postmaster");
        TarvexUserDb_SetDomainInfo(ScratchRoot::kPrimary, "IpAddress", "127.0.0.1");
    }
    ~ReceiverTest() override {
        if (started) MxEventNotifierCore::GetInstance()->TerminateSystem(0);
        receiver.reset();
        incoming.reset();
        dns.reset();
    }
    // Creates the modules and runs the dispatcher's start (without
    // SystemStarted, which opens the port).
    void Start() {
        incoming = std::make_unique<IncomingQueueStandIn>();
        receiver = std::make_unique<Module_SmtpReceiver>();
        dns = std::make_unique<DnsStandIn>();
        MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
        started = true;
    }
    static void Set(const char* key, const std::string& value) {
        ScratchRoot::Set("SmtpReceiver", key, value);
    }

    ScratchRoot root;
    std::unique_ptr<IncomingQueueStandIn> incoming;
    std::unique_ptr<Module_SmtpReceiver> receiver;
    std::unique_ptr<DnsStandIn> dns;
    bool started = false;
};

TEST_F(ReceiverTest, DefaultTrustedRanges) {
    Start();
    for (const char* address : {"127.0.0.1", "[192.168.4.7]", "172.20.1.1", "10.9.8.7"})
        EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", address)) << address;
    for (const char* address : {"172.32.0.1", "192.0.2.1", "8.8.8.8"})
        EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", address)) << address;
    EXPECT_EQ(receiver->GetPresentedHostName("127.0.0.1"), ScratchRoot::kPrimary);
    EXPECT_EQ(receiver->GetPresentedHostName(""), ScratchRoot::kPrimary);
    EXPECT_EQ(receiver->GetSettings().maxSessions, 500);
    EXPECT_EQ(receiver->GetSettings().maxMessageSize, 52428800u);
    EXPECT_EQ(receiver->GetSettings().dataLinePauseMs, 0);
}

TEST_F(ReceiverTest, CustomTrustedRangeReplacesTheDefaults) {
    Set("LocalIpAddresses", "10.0.0.1-20;bad.range;10.0.1");
    Start();
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", "192.168.4.7"));
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", "10.0.0.15"));
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", "10.0.0.07"));
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", "10.0.0.21"));
    // The server's own addresses stay trusted.
    const auto& list = receiver->GetLocalAddressList();
    for (const std::string& own : list) {
        if (own.find_first_of("*-") == std::string::npos) {
            EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", own)) << own;
        }
    }
    if (std::find(list.begin(), list.end(), "127.0.0.1") == list.end()) {
        EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", "127.0.0.1"));
    }
    EXPECT_NE(root.Log().find("Error adding ip address range 'bad.range' to local ip address list"),
              std::string::npos);
}

TEST_F(ReceiverTest, RegistrationRelaysUntilItExpires) {
    Start();
    const char* client = "192.0.2.50";
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", client));
    TarvexUserDb_RegisterIpAddress(client, 0);
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", client));
    // A login 901 seconds ago no longer counts.
    TarvexDb_SetIntegerProperty("IpAddress", client, static_cast<int>(std::time(nullptr) - 901));
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", client));
}

TEST_F(ReceiverTest, DenyListAndBlockLists) {
    Set("DenyIpAddresses", "192.0.2.*");
    TarvexDb_SetIntegerProperty("SmtpReceiver", "UseRealtimeBlackholeList", 1);
    Set("BlackholeList", "bl.example");
    Start();
    dns->answers["4.3.2.1.bl.example"] = "127.0.0.2";
    dns->answers["5.3.2.1.bl.example"] = "127.0.0.3";
    EXPECT_TRUE(receiver->IsAddressBanned("192.0.2.1"));
    EXPECT_TRUE(receiver->IsAddressBanned("[1.2.3.4]"));
    EXPECT_FALSE(receiver->IsAddressBanned("1.2.3.5"));
    // A list that does not answer does not ban.
    EXPECT_FALSE(receiver->IsAddressBanned("1.2.3.6"));
    EXPECT_EQ(dns->asked,
              (std::vector<std::string>{"4.3.2.1.bl.example", "5.3.2.1.bl.example", "6.3.2.1.bl.example"}));
    // A denied client that logged in may relay.
    TarvexUserDb_RegisterIpAddress("192.0.2.1", 0);
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", "192.0.2.1"));
}

TEST_F(ReceiverTest, StartNeedsRootAndPostmaster) {
    TarvexUserDb_RemoveUserFromDomain(ScratchRoot::kPrimary, "postmaster");
    try {
        Start();
        FAIL() << "started without postmaster";
    } catch (const MxException_ModuleInitializationFailed& e) {
        EXPECT_EQ(e.GetAdditionalInformation(),
                  "Cannot find postmaster user at primary domain 'example.org'.");
    }
}

// A loopback client: what the server sent until it closed.
class StopClient {
  public:
    explicit StopClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool Connected() const { return connected_; }
    void Send(const std::string& text) { ::send(fd_.Get(), text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until `until` is in what came (empty: until the close), or the
    // time is up (0: takes only what is there).
    bool ReadUntil(const std::string& until, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while ((until.empty() || received_.find(until) == std::string::npos) && !closed_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                closed_ = true;
            else
                received_.append(chunk, static_cast<std::size_t>(n));
        }
        return until.empty() ? closed_ : received_.find(until) != std::string::npos;
    }
    bool ReadToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return ReadUntil("", timeout);
    }
    const std::string& Received() const { return received_; }

  private:
    tarvex::UniqueFd fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// Sockets on local `port` that a descriptor of this process still holds
// (from /proc/net/tcp: a socket without one has inode 0).
int HeldSocketsOnPort(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int held = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
            inode != "0")
            ++held;
    }
    return held;
}

// A connection that the stop overtakes while its session is being made
// (held at the session's allocation): once the stop has found no session
// left, none may be let in, or it outlives the listener it reads.  The
// connection is closed unanswered.
TEST_F(ReceiverTest, AConnectionThatTheStopOvertakesGetsNoSession) {
    TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", -2);
    Start();
    receiver->SystemStarted();
    const int port = receiver->GetListeningPort();
    gGateSize = sizeof(MxSmtpConnection);
    StopClient client(port);
    {
        std::unique_lock hold(gGateLock);
        ASSERT_TRUE(gGateChanged.wait_for(hold, std::chrono::seconds(10), [] { return gGateHeld; }));
    }
    std::thread stopper([] { MxEventNotifierCore::GetInstance()->TerminateSystem(0); });
    // The stop goes as far as it can without the session (a stop that does
    // not wait for it is done by then), then the session's creation goes on.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (root.Log().find("All SMTP nodes terminated.") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard hold(gGateLock);
        gGateOpen = true;
    }
    gGateChanged.notify_all();
    stopper.join();
    started = false;
    EXPECT_TRUE(client.ReadToClose());
    EXPECT_EQ(client.Received(), "");
    EXPECT_EQ(HeldSocketsOnPort(port), 0);
}

// The sender keeps asking for client sessions while the service stops (its
// thread stops only after every module's stop step): each is opened and
// ended by the stop, or refused, and none reaches a listener that has gone.
TEST_F(ReceiverTest, ClientSessionsAskedForDuringTheStopAreEndedOrRefused) {
    TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", -2);
    Start();
    receiver->SystemStarted();
    int peerPort = 0;
    {
        // A port that nobody listens on: the connects fail at once.
        tarvex::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        peerPort = ntohs(address.sin_port);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::string lastError;
    std::deque<MxResolveNodeItem> destinations;  // outlive their sessions
    std::thread sender([&] {
        while (!stop.load()) {
            auto job = std::make_unique<MxEvent_SendMessage>();
            job->node = &destinations.emplace_back();
            job->node->rcpts = {"a@x.example"};
            std::string error;
            if (receiver->OpenClientSession("127.0.0.1(peer.test)", job, peerPort, error)) {
                ++opened;
            } else {
                EXPECT_TRUE(job) << "a refused job stays the caller's";
                lastError = error;
                ++refused;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    while (opened.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MxEventNotifierCore::GetInstance()->TerminateSystem(0);
    started = false;
    const int refusedAtStop = refused.load();
    while (refused.load() == refusedAtStop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    sender.join();
    EXPECT_EQ(lastError, "498 Local server shutting down.");
}

// Runs only inside a network namespace of its own (tests/tools/netns-run):
// many sessions at once.
class ReceiverNetnsTest : public ReceiverTest {
  protected:
    void SetUp() override {
        if (!std::getenv("TARVEX_NETNS")) GTEST_SKIP() << "run through tests/tools/netns-run";
    }
};

// The stop while sessions wait for commands and clients keep connecting:
// every session answers 421 and ends, a connection that arrives during the
// stop is answered 421, closed unanswered or refused, and once the stop has
// returned no socket of the port is left and no session touches the
// listener (with the race detectors on, one that does fails this test).
TEST_F(ReceiverNetnsTest, AStopWhileSessionsRunAndClientsConnectEndsThemAll) {
    TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", -2);
    constexpr int kRounds = 6;
    constexpr int kSessions = 30;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Start();
        receiver->SystemStarted();
        const int port = receiver->GetListeningPort();
        ASSERT_GT(port, 0);
        std::vector<std::unique_ptr<StopClient>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            sessions.push_back(std::make_unique<StopClient>(port));
            ASSERT_TRUE(sessions.back()->ReadUntil("\r\n"));
            sessions.back()->Send("EHLO client.example.net\r\n");
            ASSERT_TRUE(sessions.back()->ReadUntil("250 "));
        }
        std::mutex floodLock;
        std::vector<std::unique_ptr<StopClient>> flood;
        std::atomic<bool> stopFlood{false};
        std::atomic<int> connects{0};
        std::vector<std::thread> flooders;
        for (int t = 0; t < 2; ++t)
            flooders.emplace_back([&] {
                while (!stopFlood.load() && connects.load() < 400) {
                    auto client = std::make_unique<StopClient>(port);
                    ++connects;
                    std::lock_guard hold(floodLock);
                    flood.push_back(std::move(client));
                }
            });
        while (connects.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        MxEventNotifierCore::GetInstance()->TerminateSystem(0);  // the orderly stop
        started = false;
        stopFlood = true;
        for (auto& thread : flooders) thread.join();
        // Everything the sessions wrote is on its way: their sockets are closed.
        EXPECT_EQ(HeldSocketsOnPort(port), 0);
        for (auto& session : sessions) {
            EXPECT_TRUE(session->ReadToClose());
            EXPECT_NE(session->Received().find("421 4.3.2 Server shutting down\r\n"), std::string::npos)
                << session->Received();
        }
        for (auto& client : flood) {
            // A handshake that the kernel finished while the listener closed
            // may be left half-open without a server side: no close comes.
            client->ReadToClose(std::chrono::milliseconds(0));
            const std::string& got = client->Received();
            EXPECT_TRUE(got.empty() || got.find("421 ") != std::string::npos) << got;
        }
        receiver.reset();
        incoming.reset();
        dns.reset();
    }
}

}  // namespace
