// The client over the socket engine and real loopback datagrams: sockets
// renewed as queries go, a forgery from the wrong port ignored, and every
// socket closed again.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "dns/DnsSocketPool.h"
#include "dns/tests/DnsTestSupport.h"
#include "net/CINetClass.h"
#include "net/NetNode.h"
#include "platform/UniqueFd.h"

namespace tarvex::test {
namespace {

// A name server on 127.0.0.1 answering every A query with 192.0.2.1, after
// sending a forged copy (192.0.2.66) from a second socket first.
class LoopbackServer {
  public:
    LoopbackServer()
        : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
          forger_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = Endpoint("127.0.0.1", 0);
        ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::bind(forger_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        timeval wait{0, 100000};
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
    }
    std::set<int> Ports() {
        std::lock_guard hold(lock_);
        return ports_;
    }
    int port = 0;

  private:
    void Serve() {
        uint8_t buffer[512];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(socket_.Get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 12) continue;
            {
                std::lock_guard hold(lock_);
                ports_.insert(ntohs(from.sin_port));
            }
            Response r;
            r.id = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
            std::size_t consumed = 0;
            ReadName(std::span<const uint8_t>(buffer, n), 12, r.qname, consumed);
            r.answers = {Rr::A(r.qname, "192.0.2.66")};
            Bytes forged = r.Build();
            ::sendto(forger_.Get(), forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
            r.answers = {Rr::A(r.qname, "192.0.2.1")};
            Bytes real = r.Build();
            ::sendto(socket_.Get(), real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    UniqueFd socket_, forger_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::set<int> ports_;
    std::thread thread_;
};

TEST(DnsSocketPool, PortsAreRenewedAndForgeriesAreIgnored) {
    CINetClass table;
    KvString error;
    ASSERT_TRUE(table.AddService("my", 53, error, "dns", kInetSocketDatagram)) << error;
    const int nodesBefore = GetNetNodeCount();
    LoopbackServer server;
    std::deque<Outcome> outcomes;
    {
        // Two sockets, each renewed after four queries.
        LoggingClient client(Ip("127.0.0.1"), MxDnsConnection::kNoServer, server.port, 5000,
                             MakeDnsSocketPool({2, 4, 30000}));
        ASSERT_TRUE(client.StartStream(50));
        for (int i = 0; i < 40; ++i)
            client.StartRequest(fmt::format("h{}.test", i), false, false, outcomes.emplace_back().Callback());
        for (Outcome& o : outcomes) {
            ASSERT_TRUE(o.Wait());
            EXPECT_EQ(o.code, 0);
            EXPECT_EQ(o.text, "192.0.2.1");
        }
        EXPECT_TRUE(client.Logged("Received unexpected DNS response"));
        // Ten sockets at least; the kernel may hand a port out again.
        EXPECT_GE(server.Ports().size(), 8u);
        EXPECT_EQ(client.GetQueriesSent(), 40u);
    }
    for (int i = 0; i < 200 && GetNetNodeCount() != nodesBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(GetNetNodeCount(), nodesBefore);
}

// The service table belongs to the SMTP receiver, which destroys it in its
// stop while the pool's thread may be making a spare socket from it and
// queries still go out: no socket may be made from a table that is going.
TEST(DnsSocketPool, TheTableMayGoWhileSocketsAreBeingMade) {
    struct Ignore : DnsDatagramReceiver {
        void OnDatagram(DnsSocketId, const uint8_t*, std::size_t, const sockaddr_in&) override {}
    } receiver;
    const uint8_t query[12] = {0x12, 0x34, 0x01};
    const sockaddr_in nowhere = Endpoint("127.0.0.1", 9);
    for (int round = 0; round < 20; ++round) {
        auto table = std::make_unique<CINetClass>();
        KvString error;
        ASSERT_TRUE(table->AddService("my", 53, error, "dns", kInetSocketDatagram)) << error;
        // Every query renews its socket: the pool's thread makes a spare
        // all the time.
        auto pool = MakeDnsSocketPool({2, 1, 30000});
        ASSERT_TRUE(pool->Open(receiver, error)) << error;
        std::atomic<bool> tableGone{false};
        std::atomic<int> sentAfter{0};
        std::thread sender([&] {
            for (int i = 0; i < 200; ++i) {
                const bool gone = tableGone.load();
                const DnsSocketId id = pool->Send(query, sizeof query, nowhere);
                if (id) pool->Release(id);
                if (gone && id) ++sentAfter;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        table.reset();
        tableGone = true;
        sender.join();
        pool->Close();
        EXPECT_EQ(sentAfter.load(), 0) << "round " << round;
    }
}

TEST(DnsSocketPool, WithoutTheServiceTheClientDoesNotStart) {
    CINetClass table;
    LoggingClient client(Ip("127.0.0.1"), MxDnsConnection::kNoServer, 53, 5000);
    EXPECT_FALSE(client.StartStream(50));
    KvString error;
    EXPECT_TRUE(client.TakeLastError(error));
    EXPECT_EQ(error, "Unable to find service type for request.");
}

}  // namespace
}  // namespace tarvex::test
