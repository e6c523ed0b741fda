// Small test streams over loopback: a listener whose sessions run a given
// handler in their data thread, a raw client socket, and a log of events
// that tests wait on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/CINetClass.h"
#include "net/CInetStream.h"
#include "platform/UniqueFd.h"

namespace tarvex::test {

using namespace std::chrono_literals;

// What sessions report, in order; tests wait for entries.
class EventLog {
  public:
    void Add(std::string entry) {
        {
            std::lock_guard guard(lock_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // True when an entry equal to `entry` is there within the time.
    bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] {
            for (const auto& e : entries_)
                if (e == entry) return true;
            return false;
        });
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return entries_.size() >= count; });
    }
    std::vector<std::string> Entries() {
        std::lock_guard guard(lock_);
        return entries_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

inline CINetClass* MakeTable(std::unique_ptr<CINetClass>& table) {
    table = std::make_unique<CINetClass>();
    KvString error;
    table->AddService("me", 25, error);
    table->AddService("my", 53, error, "dns", kInetSocketDatagram);
    return table.get();
}

class TestSession;
// Runs in the session's data thread for every OnData pass; its result is
// OnData's.
using SessionHandler = std::function<bool(TestSession&)>;

class TestSession : public CInetStream {
  public:
    // Started by StartStream once constructed: a node started from the base
    // constructor could call OnData before handler_ exists.
    TestSession(CINetClass* table, CInetStream* parent, int socket, SessionHandler handler, EventLog* log)
        : CInetStream(table, parent, "me", socket, false, 50), handler_(std::move(handler)), log_(log) {}
    bool OnData(void*) override { return handler_ ? handler_(*this) : true; }
    void OnDisconnect(void*) override {
        if (log_) log_->Add("closed " + std::to_string(GetCloseReason()));
    }
    EventLog* Log() { return log_; }
    // Session-local state for handlers.
    int step = 0;

  private:
    SessionHandler handler_;
    EventLog* log_;
};

// Runs in the listening node's thread for each accepted socket, before its
// session is made; true: the hook took the socket (no session is made).
using AcceptHook = std::function<bool(int socket)>;

class TestListener : public CInetStream {
  public:
    TestListener(CINetClass* table, SessionHandler handler, EventLog* log, int port = -2,
                 int ringSize = 32768)
        : CInetStream(table, nullptr, "me", port, false, 0, 50), handler_(std::move(handler)), log_(log) {
        SetRingSizes(ringSize, ringSize);
    }
    ~TestListener() override { Close(); }
    // Set before the first connection.
    void SetAcceptHook(AcceptHook hook) { acceptHook_ = std::move(hook); }
    bool OnAccept(int socket, const sockaddr_in&, int) override {
        if (acceptHook_ && acceptHook_(socket)) return true;
        auto* session = new TestSession(GetServiceTable(), this, socket, handler_, log_);
        if (session->StartStream(50)) return true;  // it deletes itself when its node closes
        delete session;
        return false;
    }
    bool OnClose(void*) override { return false; }  // the test owns it

  private:
    SessionHandler handler_;
    EventLog* log_;
    AcceptHook acceptHook_;
};

// A service table and, once Listen() ran, a listener on a free port whose
// sessions run `handler`.  A test whose handler uses the test's own locals
// resets `table` before it returns: that ends the sessions.
class LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override { MakeTable(table); }
    void TearDown() override {
        table.reset();  // closes every session first: they read the listener's stop flag
        listener.reset();
    }
    int Listen(SessionHandler handler, int ringSize = 32768) {
        listener = std::make_unique<TestListener>(table.get(), std::move(handler), &log, -2, ringSize);
        EXPECT_TRUE(listener->StartStream(50));
        return listener->GetBoundPort();
    }

    std::unique_ptr<CINetClass> table;
    std::unique_ptr<TestListener> listener;
    EventLog log;
};

// A plain blocking client socket on loopback.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = Loopback(port);
        connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int on = 1;
        ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    bool Connected() const { return connected_; }
    int Fd() const { return fd_.Get(); }
    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Bytes until `until` (included) is seen, the peer closes or the time is up.
    std::string ReadUntil(const std::string& until, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (buffer_.find(until) == std::string::npos) {
            if (!Fill(end)) break;
        }
        const std::size_t at = buffer_.find(until);
        const std::size_t take = at == std::string::npos ? buffer_.size() : at + until.size();
        std::string result = buffer_.substr(0, take);
        buffer_.erase(0, take);
        return result;
    }
    std::string ReadLine(std::chrono::milliseconds timeout = 10s) { return ReadUntil("\n", timeout); }
    // Everything until the peer closes; `closed` tells whether it did in time.
    std::string ReadToEnd(bool* closed = nullptr, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Fill(end)) {
        }
        if (closed) *closed = eof_;
        return std::exchange(buffer_, {});
    }
    bool SawReset() const { return reset_; }
    void Reset() {  // closes with RST
        const linger hard{1, 0};
        ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        fd_.Reset();
    }
    void Close() { fd_.Reset(); }

  private:
    bool Fill(std::chrono::steady_clock::time_point end) {
        if (eof_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            reset_ = n < 0;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    UniqueFd fd_;
    bool connected_ = false;
    bool eof_ = false;
    bool reset_ = false;
    std::string buffer_;
};

// A plain listening socket on a free loopback port.
inline UniqueFd ListenOnLoopback(int backlog, int& port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = RawClient::Loopback(0);
    ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.Get(), backlog);
    socklen_t length = sizeof address;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// A handler that answers every line with "echo <line> <ending>" and writes
// "hello" first; "quit" hangs up.
inline SessionHandler EchoHandler() {
    return [](TestSession& session) {
        if (session.step == 0) {
            session.step = 1;
            session.WriteString("hello", true);
        }
        KvString line;
        bool closed = false;
        while (session.ReadLine(line, closed, 50, 200)) {
            const auto& info = session.GetLastLineInfo();
            if (info.tooLong) {
                session.WriteString("toolong " + std::to_string(info.length) + " " + line.substr(0, 8), true);
                continue;
            }
            if (line == "quit") {
                session.WriteString("bye", true);
                session.Hangup(false, 10, false);
                return true;
            }
            session.WriteString("echo " + line + (info.end == kNetLineEndCrLf ? " crlf" : " lf"), true);
        }
        return true;
    };
}

}  // namespace tarvex::test
