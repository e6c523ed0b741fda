// The DNS client's transport over the socket engine: every query gets a
// datagram stream of the service "my" in outgoing mode with the remote host
// "any", which binds a port the kernel picks at random (RFC 5452 section
// 9.2).  A released socket is closed by a thread of the pool, since closing
// waits for a delivery that may itself wait for the client's lock.  The pool
// holds a reference on the engine, so its sockets work until it closes even
// if the service table goes first; no socket is made after the table went.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "dns/DnsSocketPool.h"
#include "net/CINetClass.h"
#include "net/CInetStream.h"
#include "net/NetNode.h"

namespace {

constexpr const char* kService = "my";

class DnsSocketPool;

class DnsQuerySocket : public CInetStream {
  public:
    DnsQuerySocket(CINetClass* table, DnsDatagramReceiver& receiver, DnsSocketId id)
        : CInetStream(table, nullptr, kService, "any", -1, false, 50), receiver_(receiver), id_(id) {}
    ~DnsQuerySocket() override { Close(); }

  protected:
    bool OnDatagram(const void* bytes, int length, const sockaddr_in& source) override {
        if (length > 0) receiver_.OnDatagram(id_, static_cast<const uint8_t*>(bytes), length, source);
        return true;
    }
    // The pool owns the socket: it never deletes itself.
    bool OnClose(void*) override { return true; }

  private:
    DnsDatagramReceiver& receiver_;
    const DnsSocketId id_;
};

class DnsSocketPool : public DnsTransport {
  public:
    ~DnsSocketPool() override { Close(); }

    bool Open(DnsDatagramReceiver& receiver, KvString& error) override {
        CINetClass* table = CINetClass::GetInstance();
        if (!table || !table->IsEngineRunning()) {
            error = "The socket engine is not running.";
            return false;
        }
        if (table->GetSocketType(kService) != kInetSocketDatagram) {
            error = "Unable to find service type for request.";
            return false;
        }
        // One socket proves that queries can be sent.
        DnsQuerySocket probe(table, receiver, 0);
        if (!probe.StartStream(50)) {
            probe.TakeLastError(error);
            return false;
        }
        std::string engineError;
        if (!NetStartup(engineError)) {
            error = engineError;
            return false;
        }
        std::lock_guard hold(lock_);
        table_ = table;
        receiver_ = &receiver;
        open_ = true;
        closer_ = std::thread([this] { CloseReleased(); });
        return true;
    }

    DnsSocketId Send(const uint8_t* bytes, std::size_t length, const sockaddr_in& destination) override {
        std::unique_lock hold(lock_);
        if (!open_ || CINetClass::GetInstance() != table_) return 0;
        const DnsSocketId id = ++lastId_;
        auto socket = std::make_unique<DnsQuerySocket>(table_, *receiver_, id);
        DnsQuerySocket* raw = socket.get();
        live_.emplace(id, std::move(socket));
        ++sending_;
        hold.unlock();
        // A socket that cannot open or send leaves the query to its time-out.
        const bool sent =
            raw->StartStream(50) && raw->SendDatagram(bytes, static_cast<int>(length), destination);
        hold.lock();
        if (--sending_ == 0) changed_.notify_all();
        hold.unlock();
        if (!sent) {
            Release(id);
            return 0;
        }
        return id;
    }

    void Release(DnsSocketId id) override {
        std::lock_guard hold(lock_);
        auto found = live_.find(id);
        if (found == live_.end()) return;
        released_.push_back(std::move(found->second));
        live_.erase(found);
        changed_.notify_all();
    }

    void Close() override {
        std::map<DnsSocketId, std::unique_ptr<DnsQuerySocket>> live;
        {
            std::unique_lock hold(lock_);
            if (!open_) return;
            open_ = false;
            changed_.notify_all();
            changed_.wait(hold, [&] { return sending_ == 0; });
            live = std::move(live_);
        }
        if (closer_.joinable()) closer_.join();
        live.clear();  // each closes and waits for its deliveries
        NetShutdown();
    }

  private:
    void CloseReleased() {
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return !released_.empty() || !open_; });
            if (!open_ && sending_ > 0) {
                changed_.wait(hold, [&] { return sending_ == 0; });
                continue;
            }
            std::deque<std::unique_ptr<DnsQuerySocket>> batch = std::move(released_);
            released_.clear();
            const bool stop = !open_;
            hold.unlock();
            batch.clear();
            hold.lock();
            if (stop && released_.empty()) return;
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    CINetClass* table_ = nullptr;
    DnsDatagramReceiver* receiver_ = nullptr;
    bool open_ = false;
    DnsSocketId lastId_ = 0;
    int sending_ = 0;  // Send calls between taking a socket and sending
    std::map<DnsSocketId, std::unique_ptr<DnsQuerySocket>> live_;
    std::deque<std::unique_ptr<DnsQuerySocket>> released_;
    std::thread closer_;
};

}  // namespace

std::unique_ptr<DnsTransport> MakeDnsSocketPool() {
    return std::make_unique<DnsSocketPool>();
}
