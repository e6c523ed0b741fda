// Streams over loopback with small test sessions: lines (line ends, ring
// wraps, 64 KiB lines and the signal beyond them), pipelining, hang-up,
// idle limit, stop, peer reset, listeners that cannot be opened or are
// opened again at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "net/tests/NetTestSupport.h"

namespace {

using namespace tarvex::test;

using StreamTest = LoopbackTest;

TEST_F(StreamTest, LinesKeepTheirTextAndTellTheirEnding) {
    const int port = Listen(EchoHandler());
    ASSERT_GT(port, 0);
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.ReadLine(), "hello\r\n");
    // Several lines in one write; a CR not before LF stays in the text; a
    // line without its LF waits.
    client.Send("one\r\ntwo\n.\r\r\n\r\nthree");
    EXPECT_EQ(client.ReadLine(), "echo one crlf\r\n");
    EXPECT_EQ(client.ReadLine(), "echo two lf\r\n");
    EXPECT_EQ(client.ReadLine(), "echo .\r crlf\r\n");
    EXPECT_EQ(client.ReadLine(), "echo  crlf\r\n");
    EXPECT_EQ(client.ReadLine(300ms), "");
    client.Send(" four\r");
    EXPECT_EQ(client.ReadLine(300ms), "");
    client.Send("\n");  // the CR and LF came in separate segments
    EXPECT_EQ(client.ReadLine(), "echo three four crlf\r\n");
    client.Send("quit\r\n");
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), "bye\r\n");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.WaitFor("closed 3"));
}

TEST_F(StreamTest, LongLinesStayWholeAcrossRingWrapsAndBeyondTheLimitAreSignalled) {
    // Rings far smaller than the lines: the stream gathers them.
    const int port = Listen(EchoHandler(), 1000);
    RawClient client(port);
    ASSERT_EQ(client.ReadLine(), "hello\r\n");
    const std::string limitLine(CInetStream::kMaxLineLength, 'x');
    const std::string longer = "yyyyyyyy" + std::string(CInetStream::kMaxLineLength, 'y');
    std::string lines;
    for (int i = 0; i < 50; ++i)
        lines += "line " + std::to_string(i) + std::string(37 * i % 101, 'z') + "\r\n";
    client.Send(lines + limitLine + "\r\n" + longer + "\n" + "after\r\n");
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(client.ReadLine(),
                  "echo line " + std::to_string(i) + std::string(37 * i % 101, 'z') + " crlf\r\n");
    EXPECT_EQ(client.ReadLine(), "echo " + limitLine + " crlf\r\n");
    EXPECT_EQ(client.ReadLine(), "toolong " + std::to_string(longer.size()) + " yyyyyyyy\r\n");
    EXPECT_EQ(client.ReadLine(), "echo after crlf\r\n");
}

TEST_F(StreamTest, LinesWrittenWithoutFlushGoOutWhenTheSessionWaitsOrReturns) {
    const int port = Listen([](TestSession& session) {
        KvString line;
        bool closed = false;
        if (session.step++ == 0) {
            for (int i = 0; i < 3; ++i) session.WriteString("held " + std::to_string(i), true, false);
            return true;  // the end of the pass sends them
        }
        while (session.ReadLine(line, closed)) {
            for (int i = 0; i < 1000; ++i) session.WriteString(line + std::to_string(i), true, false);
            // the next ReadLine waits: everything goes out first
        }
        return true;
    });
    RawClient client(port);
    EXPECT_EQ(client.ReadUntil("held 2\r\n"), "held 0\r\nheld 1\r\nheld 2\r\n");
    client.Send("x\r\n");
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "x" + std::to_string(i) + "\r\n";
    EXPECT_EQ(client.ReadUntil("x999\r\n"), expected);
}

// The peer's last bytes and its FIN are both waiting when the engine first
// reads the socket (here: they were sent before the accept), so one edge
// brings both; with many lines the ring also fills before the FIN is read.
// Either way the session sees every line and then the close, at once.
TEST_F(StreamTest, APeerWhoseLastBytesAndCloseArriveTogetherIsSeenToClose) {
    const int port = Listen(
        [](TestSession& session) {
            KvString line;
            bool closed = false;
            while (session.ReadLine(line, closed)) ++session.step;
            if (closed) session.Log()->Add("closed after " + std::to_string(session.step));
            return true;
        },
        1024);
    EventLog sent;
    std::atomic<int> accepted{0};
    listener->SetAcceptHook([&](int) {
        sent.WaitFor("sent " + std::to_string(++accepted));
        return false;
    });
    int round = 0;
    for (const int lines : {1, 2000}) {
        RawClient client(port);
        std::string bytes;
        for (int i = 0; i < lines; ++i) bytes += "line " + std::to_string(i) + "\r\n";
        ASSERT_TRUE(client.Send(bytes));
        ::shutdown(client.Fd(), SHUT_WR);
        sent.Add("sent " + std::to_string(++round));
        EXPECT_TRUE(log.WaitFor("closed after " + std::to_string(lines), 5s)) << lines << " lines";
    }
    table.reset();
}

TEST_F(StreamTest, HangupDrainsTheSendRingBeforeTheConnectionCloses) {
    const std::string block(200000, 'b');
    const int port = Listen([&](TestSession& session) {
        for (int i = 0; i < 20; ++i) session.WriteString(block);  // 4 MB through a 32 KiB ring
        session.WriteString("end", true);
        session.Hangup(false, 10, false);
        return true;
    });
    RawClient client(port);
    std::this_thread::sleep_for(200ms);  // the session is blocked on a full ring meanwhile
    bool closed = false;
    const std::string all = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(client.SawReset());
    EXPECT_EQ(all.size(), 20 * block.size() + 5);
    EXPECT_EQ(all.substr(all.size() - 5), "end\r\n");
    EXPECT_TRUE(log.WaitFor("closed 3"));
    table.reset();
}

TEST_F(StreamTest, HangupOfAPeerThatDoesNotReadIsForcedAfterItsWait) {
    const int port = Listen([&](TestSession& session) {
        if (session.step++) return true;
        const std::string chunk(16384, 'c');
        // Fills the socket buffers and then the ring, without waiting.
        while (WriteNode(session.GetNode(), chunk.data(), static_cast<int>(chunk.size()), 0) == 1) {
        }
        session.Hangup(false, 1, false);
        return true;
    });
    RawClient client(port);
    EXPECT_TRUE(log.WaitFor("closed 8", 5s));
}

TEST_F(StreamTest, IdleLimitClosesTheConnection) {
    const int port = Listen([](TestSession& session) {
        if (session.step++ == 0) session.SetIdleTimeout(1);
        return true;
    });
    RawClient client(port);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    client.ReadToEnd(&closed, 10s);
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(log.WaitFor("closed 5"));
}

TEST_F(StreamTest, StopWakesABlockedReadAtOnce) {
    const int port = Listen([](TestSession& session) {
        KvString line;
        bool closed = false;
        session.WriteString("ready", true);
        const bool got = session.ReadLine(line, closed);  // no limit: only the stop ends it
        session.Log()->Add(std::string("read ") +
                           (got      ? "line"
                            : closed ? "closed"
                                     : "nothing") +
                           " " + std::to_string(static_cast<int>(session.GetLastReadStatus())));
        session.WriteString("421 stopping", true);
        session.Hangup(false, 10, false);
        return true;
    });
    RawClient client(port);
    ASSERT_EQ(client.ReadLine(), "ready\r\n");
    const auto start = std::chrono::steady_clock::now();
    listener->RequestStop();
    EXPECT_TRUE(
        log.WaitFor("read nothing " + std::to_string(static_cast<int>(CInetStream::ReadStatus::kStopped))));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(client.ReadLine(), "421 stopping\r\n");
}

// A reader that waits on its socket itself is woken by what concerns it:
// a line that arrives in pieces, a hang-up asked for by another thread, the
// peer's close.
TEST_F(StreamTest, ABlockedReadWakesForALineAHangupAndThePeersClose) {
    enum class Trigger { kLine, kHangup, kPeerClose };
    for (Trigger trigger : {Trigger::kLine, Trigger::kHangup, Trigger::kPeerClose}) {
        SCOPED_TRACE(static_cast<int>(trigger));
        EventLog events;
        std::atomic<TestSession*> blocked{nullptr};
        const int port = Listen([&](TestSession& session) {
            if (session.step++) return true;
            session.WriteString("ready", true);
            KvString line;
            bool closed = false;
            blocked = &session;
            const bool got = session.ReadLine(line, closed);  // no limit
            events.Add(got ? "line " + std::string(line) : closed ? "closed" : "nothing");
            return true;
        });
        RawClient client(port);
        ASSERT_EQ(client.ReadLine(), "ready\r\n");
        while (!blocked.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // asleep in its wait by now
        const auto start = std::chrono::steady_clock::now();
        switch (trigger) {
            case Trigger::kLine:
                client.Send("pie");
                std::this_thread::sleep_for(20ms);
                client.Send("ces\r\n");
                EXPECT_TRUE(events.WaitFor("line pieces", 2s));
                break;
            case Trigger::kHangup:
                blocked.load()->Hangup(false, 10, false);  // the socket stays open
                EXPECT_TRUE(events.WaitFor("closed", 2s));
                break;
            case Trigger::kPeerClose:
                client.Close();
                EXPECT_TRUE(events.WaitFor("closed", 2s));
                break;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        table.reset();
        listener.reset();
        MakeTable(table);
    }
}

// The server sets its own descriptor limit: a session that waits for its
// client holds its socket and nothing more, so that idle sessions up to
// the limit can all be served.  Its wake-ups still reach it (see above).
TEST_F(StreamTest, ASessionWaitingForALineHoldsOneDescriptor) {
    const auto openDescriptors = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    std::atomic<int> waiting{0};
    const int port = Listen([&](TestSession& session) {
        if (session.step++) return true;
        session.WriteString("ready", true);
        KvString line;
        bool closed = false;
        ++waiting;
        session.ReadLine(line, closed);
        return true;
    });
    constexpr int kSessions = 16;
    const std::size_t before = openDescriptors();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_EQ(clients.back()->ReadLine(), "ready\r\n");
    }
    while (waiting.load() < kSessions) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // each asleep in its wait by now
    EXPECT_EQ(openDescriptors() - before, 2u * kSessions) << "a client's socket and its session's";
    clients.clear();
    EXPECT_TRUE(log.WaitForCount(kSessions));
}

// A session that leaves lines unread when its client has closed waits for
// its next event without spinning (its socket stays readable at its end).
TEST_F(StreamTest, ASessionThatLeavesLinesUnreadAfterThePeersCloseWaitsAsleep) {
    const auto cpuMs = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    };
    std::atomic<TestSession*> session{nullptr};
    const int port = Listen([&](TestSession& s) {
        KvString line;
        bool closed = false;
        if (s.ReadLine(line, closed, -1, 0)) s.Log()->Add("line " + std::string(line));
        session = &s;
        return false;  // one line a pass
    });
    RawClient client(port);
    client.Send("a\r\nb\r\nc\r\n");
    client.Close();
    ASSERT_TRUE(log.WaitFor("line a"));
    std::this_thread::sleep_for(50ms);
    const long before = cpuMs();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpuMs() - before, 100) << "the session's thread spins";
    session.load()->Redeliver();  // the next pass takes the next line
    EXPECT_TRUE(log.WaitFor("line b"));
}

TEST_F(StreamTest, StopWakesABlockedWriteAndATotalLimitEndsARead) {
    const int port = Listen([](TestSession& session) {
        if (session.step++) return true;
        KvString line;
        bool closed = false;
        const auto start = std::chrono::steady_clock::now();
        session.ReadLine(line, closed, 50, 200, 200);
        const bool timedOut = session.GetLastReadStatus() == CInetStream::ReadStatus::kTimedOut &&
                              std::chrono::steady_clock::now() - start >= 190ms;
        session.Log()->Add(timedOut ? "timed out" : "not timed out");
        const std::string chunk(1 << 20, 'w');
        while (session.WriteString(chunk)) {  // the peer does not read: this blocks until the stop
        }
        session.Log()->Add(session.IsStopRequested() ? "write stopped" : "write failed");
        return true;
    });
    RawClient client(port);
    ASSERT_TRUE(log.WaitFor("timed out"));
    std::this_thread::sleep_for(300ms);  // the write is blocked by now
    listener->RequestStop();
    EXPECT_TRUE(log.WaitFor("write stopped", 2s));
}

TEST_F(StreamTest, OnDataRunsOnEventsNotOnATimer) {
    std::atomic<int> passes{0};
    std::atomic<TestSession*> current{nullptr};
    const int port = Listen([&](TestSession& session) {
        current = &session;
        ++passes;
        KvString line;
        bool closed = false;
        while (session.ReadLine(line, closed, 50, 0)) session.Log()->Add(line);  // never waits
        return true;
    });
    RawClient client(port);
    while (passes.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(passes.load(), 1);  // the first pass at the start only
    current.load()->Redeliver();
    while (passes.load() == 1) std::this_thread::sleep_for(1ms);
    client.Send("li");
    client.Send("ne\r\n");
    EXPECT_TRUE(log.WaitFor("line"));
    EXPECT_GE(passes.load(), 3);
    table.reset();  // the sessions end before what their handler uses
}

// Sends to a connection that the peer has reset fail with EPIPE or
// ECONNRESET and end the session; they never raise SIGPIPE.  The engine's
// own threads block the signal, so the write that would raise it comes from
// this test's thread, with SIGPIPE at its default (ending the process), at
// a moment when the engine has seen the reset and the session has not yet
// closed (its data thread is held in a pass).
TEST_F(StreamTest, APeerResetEndsTheSessionWithoutSignal) {
    std::atomic<TestSession*> held{nullptr};
    EventLog release;
    const int port = Listen([&](TestSession& session) {
        if (session.step++ == 0) {
            held = &session;
            release.WaitFor("release");
        }
        return true;
    });
    RawClient client(port);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!held.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_NE(held.load(), nullptr);
    TestSession& session = *held.load();
    client.Reset();  // RST
    char byte;
    while (ReadNodeBytes(session.GetNode(), &byte, 1, 0, 0) != kNetClosed &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(session.IsClosing());
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    const std::string chunk(4096, 'r');
    EXPECT_FALSE(session.WriteString(chunk));
    EXPECT_FALSE(session.WriteString(chunk));
    release.Add("release");
    EXPECT_TRUE(log.WaitForCount(1, 10s));
    EXPECT_EQ(log.Entries().at(0).rfind("closed ", 0), 0u);
    table.reset();
}

// Close() from another thread while the stream's callback waits in
// ReadLine for a line that does not come: the close ends the wait, the
// callback returns, and Close() returns after it.
TEST_F(StreamTest, CloseFromAnotherThreadEndsACallbackWaitingForALine) {
    std::atomic<TestSession*> waiting{nullptr};
    const int port = Listen([&](TestSession& session) {
        KvString line;
        bool closed = false;
        waiting = &session;
        while (session.ReadLine(line, closed)) {
        }
        session.Log()->Add(closed ? "read closed" : "read ended");
        return true;
    });
    RawClient client(port);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!waiting.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_NE(waiting.load(), nullptr);
    std::this_thread::sleep_for(50ms);  // the read is waiting by now
    auto closing = std::async(std::launch::async, [&] { waiting.load()->Close(); });
    const bool closedInTime = closing.wait_for(5s) == std::future_status::ready;
    if (!closedInTime) client.Close();  // lets the read end, so that the test ends
    closing.wait();
    EXPECT_TRUE(closedInTime) << "Close() waited for the callback's read";
    EXPECT_TRUE(log.WaitFor("read closed"));
    bool peerClosed = false;
    client.ReadToEnd(&peerClosed, 5s);
    EXPECT_TRUE(peerClosed || !closedInTime);
    delete waiting.load();  // a closed stream is its owner's to delete
    table.reset();
}

// A session that its test owns; its OnClose waits until it is released.
class HeldSession : public TestSession {
  public:
    using TestSession::TestSession;
    bool OnClose(void*) override {
        entered.Add("in OnClose");
        release.WaitFor("release");
        return false;
    }
    EventLog entered;
    EventLog release;
};

// Close() from another thread while the node ends in its own: Close()
// returns only after the node's last callback has, so that the owner may
// delete the object then.
TEST_F(StreamTest, CloseWaitsForTheLastCallbackOfANodeThatEndsMeanwhile) {
    Listen([](TestSession&) { return true; });
    std::atomic<HeldSession*> held{nullptr};
    listener->SetAcceptHook([&](int socket) {
        auto* session = new HeldSession(table.get(), listener.get(), socket, nullptr, nullptr);
        if (session->StartStream(50)) held = session;
        return true;
    });
    RawClient client(listener->GetBoundPort());
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!held.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_NE(held.load(), nullptr);
    HeldSession& session = *held.load();
    client.Close();  // the node ends: its OnClose runs and waits
    ASSERT_TRUE(session.entered.WaitFor("in OnClose"));
    auto closing = std::async(std::launch::async, [&] { session.Close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout)
        << "Close() returned while the node's last callback still ran";
    session.release.Add("release");
    closing.wait();
    delete &session;
}

TEST_F(StreamTest, ABusyPortFailsTheListenerWithItsReason) {
    Listen(EchoHandler());
    TestListener second(table.get(), EchoHandler(), &log, listener->GetBoundPort());
    EXPECT_FALSE(second.StartStream(50));
    KvString error;
    EXPECT_TRUE(second.TakeLastError(error));
    EXPECT_EQ(error, "Unable to bind to port: " + std::to_string(EADDRINUSE));
    EXPECT_EQ(second.GetLastErrorCode(), EADDRINUSE);
}

TEST_F(StreamTest, AListenerCanBeOpenedAgainAtOnce) {
    const int port = Listen(EchoHandler());
    {
        RawClient client(port);
        ASSERT_EQ(client.ReadLine(), "hello\r\n");
        client.Send("quit\r\n");  // the server closes first: its side waits in TIME_WAIT
        client.ReadToEnd();
    }
    ASSERT_TRUE(log.WaitFor("closed 3"));
    listener.reset();
    listener = std::make_unique<TestListener>(table.get(), EchoHandler(), &log, port);
    ASSERT_TRUE(listener->StartStream(50));
    RawClient again(port);
    EXPECT_EQ(again.ReadLine(), "hello\r\n");
}

TEST_F(StreamTest, StartingTwiceFails) {
    Listen(EchoHandler());
    EXPECT_FALSE(listener->StartStream(50));
    KvString error;
    listener->TakeLastError(error);
    EXPECT_EQ(error, "StartStream::Node already started.");
}

}  // namespace
