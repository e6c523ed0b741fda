// The engine and the service table below the line-reading sessions: the
// table's cases, dotted hosts, the line form of ReadNodeLine, WriteNode's
// all-or-nothing rule, outgoing connects (accepted, refused, out of time),
// datagrams with their sources, and shut-down with nodes never started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "net/tests/NetTestSupport.h"

namespace {

using namespace tarvex::test;

TEST(ServiceTableTest, AddingAgainMustMatchFieldByField) {
    CINetClass table;
    ASSERT_TRUE(table.IsEngineRunning());
    KvString error;
    EXPECT_TRUE(table.AddService("me", 25, error));
    EXPECT_TRUE(table.AddService("me", 25, error, "ME"));  // an empty service name is the common name
    EXPECT_TRUE(table.AddService("my", 53, error, "dns", kInetSocketDatagram));
    struct Case {
        int port;
        const char* serviceName;
        int type;
        const char* field;
    } cases[] = {{26, "", kInetSocketStream, "Default port"},
                 {25, "smtp", kInetSocketStream, "Service name"},
                 {25, "", kInetSocketDatagram, "Internet socket type"}};
    for (const auto& c : cases) {
        EXPECT_FALSE(table.AddService("me", c.port, error, c.serviceName, c.type));
        EXPECT_EQ(error,
                  std::string("Current record differs from record to add: ") + c.field + " is not the same.");
    }
    EXPECT_EQ(table.GetServiceId("me"), 0);
    EXPECT_EQ(table.GetServiceId("my"), 1);
    EXPECT_EQ(table.GetDefaultPort("my"), 53);
    EXPECT_EQ(table.GetSocketType("my"), kInetSocketDatagram);
    EXPECT_EQ(table.GetServiceName("my"), "dns");
    EXPECT_EQ(table.GetServiceName("me"), "me");
    EXPECT_EQ(table.GetDefaultPort("ME"), -1);  // common names are case-sensitive
    EXPECT_EQ(table.GetServiceName("none"), "");
    EXPECT_EQ(CINetClass::GetInstance(), &table);
}

TEST(DottedHostTest, OnlyFourNumbersBelow256AreAnAddress) {
    struct Case {
        const char* host;
        bool address;
    } cases[] = {{"192.0.2.1", true},  {"0.0.0.0", true},     {"1.2.300.4", false}, {"1.2.3", false},
                 {"1.2.3.4.5", false}, {"1.2.3.4 ", false},   {"a.b.c.d", false},   {"1..3.4", false},
                 {"01.2.3.4", true},   {"1.2.3.4444", false}, {"", false}};
    for (const auto& c : cases) {
        in_addr address{};
        EXPECT_EQ(CInetStream::ParseDottedHost(c.host, address), c.address) << c.host;
    }
    in_addr address{};
    ASSERT_TRUE(CInetStream::ParseDottedHost("192.0.2.1", address));
    EXPECT_EQ(ntohl(address.s_addr), 0xC0000201u);
}

using NodeTest = LoopbackTest;

TEST_F(NodeTest, LineFormReadKeepsPartialLinesInTheRingAndCutsAtTheMaximum) {
    const int port = Listen([](TestSession& session) {
        char buffer[16];
        int consumed = 0;
        for (;;) {
            const int result = ReadNodeLine(session.GetNode(), buffer, 8, 0, 0, &consumed);
            if (result == kNetNoLine || result == kNetClosed) break;
            session.Log()->Add(result >= 0 ? std::string(buffer, static_cast<std::size_t>(result))
                                           : "too long " + std::string(buffer, 8));
        }
        return true;
    });
    RawClient client(port);
    client.Send("abc\r\nde");
    ASSERT_TRUE(log.WaitFor("abc"));
    client.Send("f\n12345678");  // exactly the maximum without a line end
    ASSERT_TRUE(log.WaitFor("def"));
    ASSERT_TRUE(log.WaitFor("too long 12345678"));
    client.Send("9\r\n");
    ASSERT_TRUE(log.WaitFor("9"));
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"abc", "def", "too long 12345678", "9"}));
}

TEST_F(NodeTest, WritesAreAllOrNothingAndDroppedOnceClosing) {
    // A node that is never started sends nothing: its ring only fills.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    tarvex::UniqueFd peer(pair[1]);
    // Held by the test: its node's end does not delete it.
    struct HeldStream : CInetStream {
        using CInetStream::CInetStream;
        // Detached before its own part goes: the engine may be calling OnClose.
        ~HeldStream() override { Close(); }
        bool OnClose(void*) override { return false; }
    };
    auto stream = std::make_unique<HeldStream>(table.get(), nullptr, "me", pair[0], true, 50);
    ASSERT_TRUE(stream->IsStarted());
    NetNode* node = stream->GetNode();
    ASSERT_NE(node, nullptr);
    const std::string bytes(2000, 'w');
    EXPECT_EQ(WriteNode(node, bytes.data(), 1025, 1), 0);  // more than the ring holds
    EXPECT_EQ(WriteNode(node, bytes.data(), 0, 0), 0);
    EXPECT_EQ(WriteNode(node, bytes.data(), 1000, 0), 1);
    EXPECT_EQ(GetNodeSendSpace(node), 24);
    EXPECT_EQ(WriteNode(node, bytes.data(), 25, 0), 0);  // too little room: nothing queued
    EXPECT_EQ(GetNodeSendSpace(node), 24);
    EXPECT_EQ(WriteNode(node, bytes.data(), 24, 0), 1);
    EXPECT_EQ(GetNodeSendSpace(node), 0);
    RequestHangup(node, 1, 0, 1);
    EXPECT_EQ(WriteNode(node, bytes.data(), 10, 0), 1);  // closing or gone: dropped, as callers expect
    EXPECT_TRUE(stream->IsClosing());
    EXPECT_FALSE(stream->WriteString("dropped"));  // the stream says so
    KvEvent destroyed(true);
    stream->SetDestroyedEvent(&destroyed);
    stream.reset();
    EXPECT_TRUE(destroyed.IsSet());
}

// A writer that waits for room gets it as soon as the room is there, not
// only once the ring has drained: each partial send may bring too little
// room, and the next one must wake the writer again.  The peer reads slowly
// through a small window, so the ring drains a little at a time.
TEST_F(NodeTest, ABlockedWriterGetsItsRoomAsSoonAsItIsThere) {
    constexpr int kRing = 32768;
    std::atomic<bool> full{false};
    std::atomic<int> freeAfterWrite{-1};
    const int port = Listen(
        [&](TestSession& session) {
            if (session.step++) return true;
            const int small = 4096;
            ::setsockopt(session.GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            const std::string chunk(1024, 'f');
            // The socket's buffers and then the ring, without waiting.
            while (WriteNode(session.GetNode(), chunk.data(), static_cast<int>(chunk.size()), 0) == 1) {
            }
            while (GetNodeSendSpace(session.GetNode()) > 0) WriteNode(session.GetNode(), chunk.data(), 1, 0);
            full = true;
            session.WriteString(std::string(kRing / 2, 'h'));  // waits for half the ring
            freeAfterWrite = GetNodeSendSpace(session.GetNode());
            return true;
        },
        kRing);
    tarvex::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;  // a small window from the start
    ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in address = RawClient::Loopback(port);
    ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!full.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    char buffer[512];
    while (freeAfterWrite.load() < 0 && std::chrono::steady_clock::now() < end) {
        ::recv(client.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(freeAfterWrite.load(), 0);
    // Woken when half the ring was free, the write leaves it nearly full;
    // woken only at an empty ring, it leaves half of it free.
    EXPECT_LT(freeAfterWrite.load(), kRing / 4);
    table.reset();
}

// An outgoing test stream that reports its connect, reads one line and
// deletes itself when its node closes.
class TestOutgoing : public CInetStream {
  public:
    TestOutgoing(CINetClass* table, int port, EventLog* log, int timeLimitMs = kNetConnectTimeLimitMs)
        : CInetStream(table, nullptr, "me", "127.0.0.1", port, false, 50), log_(log) {
        SetConnectTimeLimit(timeLimitMs);
    }
    bool OnConnect(int error) override {
        log_->Add("connect " + std::to_string(error));
        return true;
    }
    bool OnData(void*) override {
        KvString line;
        bool closed = false;
        if (ReadLine(line, closed)) {
            log_->Add("line " + line);
            WriteString("QUIT", true);
        }
        return true;
    }
    void OnDisconnect(void*) override { log_->Add("closed " + std::to_string(GetCloseReason())); }

  private:
    EventLog* log_;
};

TEST_F(NodeTest, AnOutgoingConnectionTalksToItsPeer) {
    const int port = Listen([](TestSession& session) {
        if (session.step++ == 0) session.WriteString("220 ready", true);
        KvString line;
        bool closed = false;
        if (session.ReadLine(line, closed)) {
            session.Log()->Add("server got " + line);
            session.Hangup(false, 10, false);
        }
        return true;
    });
    auto* client = new TestOutgoing(table.get(), port, &log);
    ASSERT_TRUE(client->StartStream(50));
    EXPECT_TRUE(log.WaitFor("connect 0"));
    EXPECT_TRUE(log.WaitFor("line 220 ready"));
    EXPECT_TRUE(log.WaitFor("server got QUIT"));
    EXPECT_TRUE(log.WaitFor("closed 6"));  // the client saw the server's close
}

TEST_F(NodeTest, ARefusedConnectIsReportedAndTheNodeDeleted) {
    int port;
    {
        // A port that nobody listens on.
        tarvex::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = RawClient::Loopback(0);
        ASSERT_EQ(::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    auto* client = new TestOutgoing(table.get(), port, &log);
    ASSERT_TRUE(client->StartStream(50));
    EXPECT_TRUE(log.WaitFor("connect " + std::to_string(ECONNREFUSED)));
    EXPECT_TRUE(log.WaitFor("closed 10"));
}

TEST_F(NodeTest, AConnectThatIsNotAnsweredEndsAtItsTimeLimit) {
    // A listener with a full backlog drops further SYNs: the connect hangs.
    int fullPort = 0;
    tarvex::UniqueFd full = ListenOnLoopback(0, fullPort);
    const sockaddr_in address = RawClient::Loopback(fullPort);
    std::vector<tarvex::UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    auto* client = new TestOutgoing(table.get(), fullPort, &log, 300);
    ASSERT_TRUE(client->StartStream(50));
    EXPECT_TRUE(log.WaitFor("connect " + std::to_string(ETIMEDOUT), 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(log.WaitFor("closed 10"));
}

// A datagram stream that reports each datagram with its source port and
// answers "ping" to its source.
class TestDatagram : public CInetStream {
  public:
    TestDatagram(CINetClass* table, EventLog* log)  // bound to a port the kernel picks
        : CInetStream(table, nullptr, "my", KvString("any"), -1, false, 2000), log_(log) {}
    TestDatagram(CINetClass* table, EventLog* log, int port)  // server mode
        : CInetStream(table, nullptr, "my", port, false, 0, 2000), log_(log) {}
    ~TestDatagram() override { Close(); }
    bool OnDatagram(const void* bytes, int length, const sockaddr_in& source) override {
        const std::string text(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
        log_->Add(std::to_string(GetBoundPort()) + " from " + std::to_string(ntohs(source.sin_port)) + " " +
                  text);
        if (text == "ping") SendDatagram("pong", 4, source);
        return true;
    }
    bool OnClose(void*) override { return false; }

  private:
    EventLog* log_;
};

TEST_F(NodeTest, DatagramsArriveWithTheirSource) {
    TestDatagram server(table.get(), &log, -2);
    ASSERT_TRUE(server.StartStream(50));
    TestDatagram client(table.get(), &log);
    ASSERT_TRUE(client.StartStream(50));
    ASSERT_GT(client.GetBoundPort(), 0);
    ASSERT_NE(client.GetBoundPort(), server.GetBoundPort());
    const sockaddr_in to = RawClient::Loopback(server.GetBoundPort());

    // An empty datagram carries nothing and does not end the node.
    tarvex::UniqueFd raw(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(::sendto(raw.Get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(client.SendDatagram("ping", 4, to));
    const std::string server_port = std::to_string(server.GetBoundPort());
    const std::string client_port = std::to_string(client.GetBoundPort());
    EXPECT_TRUE(log.WaitFor(server_port + " from " + client_port + " ping"));
    EXPECT_TRUE(log.WaitFor(client_port + " from " + server_port + " pong"));
    const std::string big(4000, 'd');
    ASSERT_TRUE(client.SendDatagram(big.data(), static_cast<int>(big.size()), to));
    EXPECT_TRUE(log.WaitFor(server_port + " from " + client_port + " " + big));
    EXPECT_EQ(log.Entries().size(), 3u);
}

// A node handle kept past its node's end (a stream whose pointer went
// stale, used from another thread) must answer "gone", whatever node the
// engine made since: here the connections that came after, some of which
// sit where gone nodes were in memory.
TEST_F(NodeTest, AnOperationOnAGoneNodeNeverReachesAnotherConnection) {
    std::mutex lock;
    std::vector<NetNode*> nodes;
    const int port = Listen([&](TestSession& session) {
        if (session.step++ == 0) {
            {
                std::lock_guard guard(lock);
                nodes.push_back(session.GetNode());
            }
            session.WriteString("hello", true);
        }
        KvString line;
        bool closed = false;
        while (session.ReadLine(line, closed)) {
        }
        return true;
    });
    constexpr int kRounds = 40;
    const auto waitForNodes = [](int count) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (GetNetNodeCount() != count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return GetNetNodeCount() == count;
    };
    for (int i = 0; i < kRounds; ++i) {
        RawClient client(port);
        ASSERT_EQ(client.ReadLine(), "hello\r\n");
        client.Close();
        ASSERT_TRUE(waitForNodes(1));
    }
    std::vector<NetNode*> gone;
    {
        std::lock_guard guard(lock);
        gone.swap(nodes);
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kRounds; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_EQ(clients.back()->ReadLine(), "hello\r\n");
    }
    for (NetNode* node : gone) {
        EXPECT_EQ(WriteNode(node, "not yours\r\n", 11, 0), 1);  // dropped
        EXPECT_FALSE(RequestHangup(node, 1, 0, 1));
        EXPECT_EQ(GetNodeState(node), 0);
    }
    std::this_thread::sleep_for(100ms);
    int reached = 0;
    for (auto& client : clients) {
        char byte;
        if (::recv(client->Fd(), &byte, 1, MSG_DONTWAIT) != -1 || errno != EAGAIN) ++reached;
    }
    EXPECT_EQ(reached, 0) << "connections that got bytes or a hang-up meant for a gone one";
    EXPECT_EQ(GetNetNodeCount(), kRounds + 1);
    table.reset();
}

// A listener whose session ends before OnAccept has returned (a refusal
// that hangs up at once, or a stop racing the accept): the session's end
// closes the socket, and its number goes to the next descriptor the process
// opens.  The engine must not close that number again.
TEST_F(NodeTest, AnAcceptedSocketIsClosedOnceOnly) {
    Listen([](TestSession&) { return true; });
    std::atomic<int> accepts{0};
    std::atomic<int> acceptedSocket{-1};
    int pipeFds[2] = {-1, -1};
    listener->SetAcceptHook([&](int socket) {
        if (++accepts > 1) return false;  // later ones get a session of the listener's
        // The hook's own session for the socket, ended before the listener's.
        auto* session = new TestSession(table.get(), listener.get(), socket, nullptr, &log);
        if (!session->StartStream(50)) {
            delete session;
            return false;
        }
        session->Hangup(true, 0, true);  // the idle client cannot end it first
        log.WaitFor("closed 3");
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (::fcntl(socket, F_GETFD) != -1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (::pipe2(pipeFds, O_CLOEXEC) == 0)
            acceptedSocket = socket;  // the lowest free number: the socket's
        return true;
    });
    RawClient first(listener->GetBoundPort());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (acceptedSocket.load() < 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    // The accept loop has finished with the first socket once it takes the next.
    RawClient second(listener->GetBoundPort());
    while (accepts.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(accepts.load(), 2);
    ASSERT_EQ(pipeFds[0], acceptedSocket.load()) << "the pipe did not get the socket's number";
    struct stat st {};
    EXPECT_TRUE(::fstat(pipeFds[0], &st) == 0 && S_ISFIFO(st.st_mode))
        << "another owner's descriptor was closed";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(ShutdownTest, EndsNodesThatWereNeverStarted) {
    auto table = std::make_unique<CINetClass>();
    KvString error;
    table->AddService("me", 25, error);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    tarvex::UniqueFd peer(pair[1]);
    KvEvent destroyed(true);
    auto* stream = new CInetStream(table.get(), nullptr, "me", pair[0], true, 50);  // deletes itself
    stream->SetDestroyedEvent(&destroyed);
    ASSERT_TRUE(stream->IsStarted());
    EXPECT_EQ(GetNetNodeCount(), 1);
    table.reset();
    EXPECT_TRUE(destroyed.IsSet());
    char byte;
    EXPECT_EQ(::read(peer.Get(), &byte, 1), 0);  // its socket was closed
}

// A handle kept past its engine's shut-down finds nothing in the engine
// started after it, whose first node is made just as the earlier one was.
TEST(ShutdownTest, AHandleOfAnEarlierEngineFindsNothingInTheNext) {
    const auto startStream = [](CINetClass& table, tarvex::UniqueFd& peer) {
        KvString error;
        table.AddService("me", 25, error);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return static_cast<NetNode*>(nullptr);
        peer.Reset(pair[1]);
        auto* stream = new CInetStream(&table, nullptr, "me", pair[0], true, 50);  // deletes itself
        return stream->IsStarted() ? stream->GetNode() : nullptr;
    };
    tarvex::UniqueFd earlierPeer;
    auto table = std::make_unique<CINetClass>();
    NetNode* earlier = startStream(*table, earlierPeer);
    ASSERT_NE(earlier, nullptr);
    EXPECT_NE(GetNodeState(earlier), 0);
    table.reset();

    tarvex::UniqueFd peer;
    table = std::make_unique<CINetClass>();
    NetNode* later = startStream(*table, peer);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(GetNodeState(earlier), 0);
    EXPECT_EQ(WriteNode(earlier, "not yours\r\n", 11, 0), 1);  // dropped
    char byte;
    EXPECT_EQ(::recv(peer.Get(), &byte, 1, MSG_DONTWAIT), -1) << "the later node got the earlier one's bytes";
    table.reset();
}

// Runs only inside a network namespace of its own (tests/tools/netns-run):
// many connections at once.
class NetnsTest : public NodeTest {
  protected:
    void SetUp() override {
        if (!std::getenv("TARVEX_NETNS")) GTEST_SKIP() << "run through tests/tools/netns-run";
        NodeTest::SetUp();
    }
};

// Accepting never waits between connections: the listener's thread takes a
// burst as fast as its own work allows.  Between its first and its last
// accept it is busy for nearly all of the time (its CPU time against the
// time that passed), however slow the machine; an accept loop that waits
// or sleeps between connections is idle for most of it.
TEST_F(NetnsTest, ABurstOfConnectsIsTakenAtOnce) {
    constexpr int kClients = 600;
    const int port = Listen([](TestSession& session) {
        if (session.step++ == 0) session.WriteString("220 hello", true);
        KvString line;
        bool closed = false;
        while (session.ReadLine(line, closed)) {
            session.WriteString("250 " + line, true);
        }
        return true;
    });
    using Clock = std::chrono::steady_clock;
    const auto threadCpu = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::nanoseconds(now.tv_sec * 1000000000LL + now.tv_nsec);
    };
    std::atomic<int> accepted{0};
    Clock::time_point firstAt, lastAt;
    std::chrono::nanoseconds firstCpu{}, lastCpu{};
    EventLog connected;
    listener->SetAcceptHook([&](int) {
        const int n = ++accepted;
        if (n == 1) {
            connected.WaitFor("all");  // the whole burst waits in the backlog
            firstAt = Clock::now();
            firstCpu = threadCpu();
        } else if (n == kClients) {
            lastAt = Clock::now();
            lastCpu = threadCpu();
        }
        return false;
    });
    // All connects are sent before any greeting is read.
    const sockaddr_in address = RawClient::Loopback(port);
    std::vector<tarvex::UniqueFd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(clients.back().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    connected.Add("all");
    std::vector<pollfd> fds;
    for (auto& c : clients) fds.push_back({c.Get(), POLLIN, 0});
    std::vector<std::string> got(kClients);
    int greeted = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (greeted < kClients && std::chrono::steady_clock::now() < end) {
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (int i = 0; i < kClients; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char buffer[256];
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                fds[i].fd = -1;
                continue;
            }
            got[i].append(buffer, static_cast<std::size_t>(n));
            if (got[i] == "220 hello\r\n") {
                ++greeted;
                fds[i].fd = -1;
            }
        }
    }
    EXPECT_EQ(greeted, kClients);
    EXPECT_EQ(GetNetNodeCount(), kClients + 1);
    ASSERT_EQ(accepted.load(), kClients);
    const auto busy = lastCpu - firstCpu;
    const auto passed = lastAt - firstAt;
    EXPECT_LT(passed, 10 * busy + 500ms)
        << "the accept loop waited between connections: busy for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count() << " ms of "
        << std::chrono::duration_cast<std::chrono::milliseconds>(passed).count();
    // Every session still answers.
    for (int i = 0; i < kClients; i += 50) {
        ASSERT_EQ(::send(clients[i].Get(), "NOOP\r\n", 6, MSG_NOSIGNAL), 6);
        pollfd p{clients[i].Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char buffer[64];
        const ssize_t n = ::recv(clients[i].Get(), buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "250 NOOP\r\n");
    }
}

}  // namespace

TEST_F(NetnsTest, ManySessionsExchangeLinesWhileOthersReset) {
    constexpr int kClients = 200;
    constexpr int kLines = 200;
    const int port = Listen(EchoHandler(), 4096);
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int c = t; c < kClients; c += 8) {
                RawClient client(port);
                if (client.ReadLine() != "hello\r\n") return;
                std::string batch, expected;
                for (int i = 0; i < kLines; ++i) {
                    const std::string line =
                        std::to_string(c) + "-" + std::to_string(i) + std::string(i % 97, 'p');
                    batch += line + (i % 3 ? "\r\n" : "\n");
                    expected += "echo " + line + (i % 3 ? " crlf" : " lf") + "\r\n";
                }
                if (c % 5 == 0) {  // sends half and resets
                    client.Send(batch.substr(0, batch.size() / 2));
                    client.Reset();
                    continue;
                }
                client.Send(batch);
                if (client.ReadUntil("-" + std::to_string(kLines - 1) + std::string((kLines - 1) % 97, 'p') +
                                     " crlf\r\n") == expected)
                    ++complete;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(complete.load(), kClients - kClients / 5);
    // Every session ends: the reset ones and those whose clients closed.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (GetNetNodeCount() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(GetNetNodeCount(), 1);
}
