// The DNS client's transport over the socket engine: a small pool of
// datagram streams of the service "my" (outgoing mode, remote host "any"),
// each bound to a port the kernel picks at random.  Every query leaves from
// a socket of the pool chosen at random, and a socket is renewed after a
// number of queries or a time, so that its port is of little use to anyone
// who learnt it (RFC 5452 sections 9.2 and 10).  A retired socket stays
// until its last query is answered or given up; sockets are closed by a
// thread of the pool, since closing waits for a delivery that may itself be
// waiting for the client's lock.  The pool holds a reference on the engine,
// so its sockets work until it closes even if the service table goes first;
// no socket is made once the table is going (MakeSocket).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/TickCount.h"
#include "dns/DnsRandom.h"
#include "dns/DnsSocketPool.h"
#include "net/CINetClass.h"
#include "net/CInetStream.h"
#include "net/NetNode.h"

namespace {

constexpr const char* kService = "my";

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
    explicit DnsSocketPool(const DnsSocketPoolLimits& limits) : limits_(limits) {
        if (limits_.sockets < 1) limits_.sockets = 1;
        if (limits_.queriesPerSocket < 1) limits_.queriesPerSocket = 1;
        active_.resize(static_cast<std::size_t>(limits_.sockets));
    }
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
        keeper_ = std::thread([this] { Keep(); });
        return true;
    }

    DnsSocketId Send(const uint8_t* bytes, std::size_t length, const sockaddr_in& destination) override {
        std::unique_lock hold(lock_);
        if (!open_ || CINetClass::GetInstance() != table_) return 0;
        Slot* slot = Choose();
        if (!slot) return 0;
        ++slot->sent;
        ++slot->outstanding;
        ++sending_;
        DnsQuerySocket* socket = slot->socket.get();
        const DnsSocketId id = slot->id;
        hold.unlock();
        // A query that cannot be sent is left to its time-out.
        const bool sent = socket->SendDatagram(bytes, static_cast<int>(length), destination);
        hold.lock();
        if (--sending_ == 0 && !open_) drained_.notify_all();
        hold.unlock();
        if (!sent) {
            Release(id);
            return 0;
        }
        return id;
    }

    void Release(DnsSocketId id) override {
        std::lock_guard hold(lock_);
        auto found = slots_.find(id);
        if (found == slots_.end()) return;
        Slot& slot = found->second;
        if (slot.outstanding > 0) --slot.outstanding;
        if (slot.retired && slot.outstanding == 0) Discard(found);
    }

    void Close() override {
        std::map<DnsSocketId, Slot> slots;
        {
            std::unique_lock hold(lock_);
            if (!open_) return;
            open_ = false;
            changed_.notify_all();
            drained_.wait(hold, [&] { return sending_ == 0; });
            slots = std::move(slots_);
            slots_.clear();
            std::fill(active_.begin(), active_.end(), nullptr);
        }
        if (keeper_.joinable()) keeper_.join();
        slots.clear();  // each socket closes and waits for its deliveries
        NetShutdown();
    }

  private:
    struct Slot {
        DnsSocketId id = 0;
        std::unique_ptr<DnsQuerySocket> socket;
        int sent = 0;
        int outstanding = 0;
        uint32_t openedTick = 0;
        bool retired = false;
    };

    // A random place of the pool; its socket is renewed when it has served
    // its queries or its time.
    Slot* Choose() {
        const std::size_t at = tarvex::DnsRandom16() % active_.size();
        Slot* slot = active_[at];
        if (slot && slot->sent < limits_.queriesPerSocket &&
            tarvex::GetTickCount() - slot->openedTick < limits_.maxAgeMs)
            return slot;
        if (slot) {
            active_[at] = nullptr;
            slot->retired = true;
            if (slot->outstanding == 0) Discard(slots_.find(slot->id));
        }
        // A spare made ahead by the pool's thread, else one made here.
        std::unique_ptr<DnsQuerySocket> socket;
        DnsSocketId id = 0;
        if (!spares_.empty()) {
            id = spares_.front().first;
            socket = std::move(spares_.front().second);
            spares_.pop_front();
        } else {
            id = ++lastId_;
            socket = MakeSocket(id);
            if (!socket) return nullptr;
        }
        changed_.notify_all();  // time for another spare
        Slot& fresh = slots_[id];
        fresh.id = id;
        fresh.socket = std::move(socket);
        fresh.openedTick = tarvex::GetTickCount();
        active_[at] = &fresh;
        return &fresh;
    }

    // A started socket, or none once the service table is going: the
    // table belongs to another module, which may destroy it at any moment
    // of its stop, and a stream reads it while it is made and started.
    std::unique_ptr<DnsQuerySocket> MakeSocket(DnsSocketId id) {
        std::unique_ptr<DnsQuerySocket> socket;
        CINetClass::RunWhileCurrent(table_, [&] {
            socket = std::make_unique<DnsQuerySocket>(table_, *receiver_, id);
            if (!socket->StartStream(50)) socket.reset();
        });
        return socket;
    }

    void Discard(std::map<DnsSocketId, Slot>::iterator slot) {
        retired_.push_back(std::move(slot->second.socket));
        slots_.erase(slot);
        changed_.notify_all();
    }

    // The pool's thread: closes retired sockets and keeps one spare ready,
    // so that neither costs a query its time.
    void Keep() {
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return !retired_.empty() || !open_ || spares_.empty(); });
            if (!open_) break;
            std::deque<std::unique_ptr<DnsQuerySocket>> batch = std::move(retired_);
            retired_.clear();
            const bool wantSpare = spares_.empty();
            const DnsSocketId id = wantSpare ? ++lastId_ : 0;
            hold.unlock();
            batch.clear();
            std::unique_ptr<DnsQuerySocket> spare;
            if (wantSpare) spare = MakeSocket(id);
            hold.lock();
            if (spare) {
                spares_.emplace_back(id, std::move(spare));
            } else if (wantSpare) {
                // No socket now: try again with the next retirement.
                changed_.wait(hold, [&] { return !retired_.empty() || !open_; });
            }
        }
        std::deque<std::unique_ptr<DnsQuerySocket>> batch = std::move(retired_);
        auto spares = std::move(spares_);
        hold.unlock();
    }

    DnsSocketPoolLimits limits_;
    std::mutex lock_;
    std::condition_variable changed_;  // for the pool's thread
    std::condition_variable drained_;  // no Send is under way
    CINetClass* table_ = nullptr;
    DnsDatagramReceiver* receiver_ = nullptr;
    bool open_ = false;
    DnsSocketId lastId_ = 0;
    int sending_ = 0;                                      // Send calls between choosing a socket and sending
    std::map<DnsSocketId, Slot> slots_;                    // live sockets, active and retired
    std::vector<Slot*> active_;                            // the pool's places
    std::deque<std::unique_ptr<DnsQuerySocket>> retired_;  // to be closed
    std::deque<std::pair<DnsSocketId, std::unique_ptr<DnsQuerySocket>>> spares_;
    std::thread keeper_;
};

}  // namespace

std::unique_ptr<DnsTransport> MakeDnsSocketPool(const DnsSocketPoolLimits& limits) {
    return std::make_unique<DnsSocketPool>(limits);
}
