// Test support for the DNS client: a builder of response datagrams, a
// transport that records the queries and lets the test deliver datagrams
// (or answers them itself from a small table of records, on a thread of its
// own, as a name server on the network would), and a client that keeps its
// log lines.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/DnsMessage.h"
#include "dns/DnsTransport.h"
#include "dns/MxDnsConnection.h"

namespace tarvex::test {

using Bytes = std::vector<uint8_t>;

inline uint32_t Ip(const char* dotted) {
    return ::inet_addr(dotted);
}

inline sockaddr_in Endpoint(const char* dotted, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = Ip(dotted);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

inline void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(Bytes& b, uint32_t v) {
    PutU16(b, static_cast<uint16_t>(v >> 16));
    PutU16(b, static_cast<uint16_t>(v));
}
inline void PutName(Bytes& b, const std::string& name) {
    std::string wire;
    EncodeDnsName(name, wire);
    b.insert(b.end(), wire.begin(), wire.end());
}

// One resource record in wire form (names uncompressed).
struct Rr {
    std::string owner;
    uint16_t type;
    uint32_t ttl;
    Bytes rdata;
    uint16_t recordClass = kDnsClassIn;

    static Rr A(const std::string& owner, const char* dotted, uint32_t ttl = 3600) {
        const uint32_t a = Ip(dotted);
        Bytes d(4);
        std::memcpy(d.data(), &a, 4);
        return {owner, kDnsTypeA, ttl, d};
    }
    static Rr Mx(const std::string& owner, uint16_t preference, const std::string& host,
                 uint32_t ttl = 3600) {
        Bytes d;
        PutU16(d, preference);
        PutName(d, host);
        return {owner, kDnsTypeMx, ttl, d};
    }
    static Rr Ns(const std::string& owner, const std::string& host, uint32_t ttl = 3600) {
        Bytes d;
        PutName(d, host);
        return {owner, kDnsTypeNs, ttl, d};
    }
    static Rr Cname(const std::string& owner, const std::string& target, uint32_t ttl = 3600) {
        Bytes d;
        PutName(d, target);
        return {owner, kDnsTypeCname, ttl, d};
    }
    static Rr Soa(const std::string& owner, uint32_t ttl = 3600) {
        Bytes d;
        PutName(d, "ns." + owner);
        PutName(d, "hostmaster." + owner);
        for (int i = 0; i < 5; ++i) PutU32(d, 300);
        return {owner, kDnsTypeSoa, ttl, d};
    }
};

// Flags of a response: QR and RD, plus what is given.
inline constexpr uint16_t kQr = 0x8000, kAa = 0x0400, kTc = 0x0200, kRd = 0x0100, kRa = 0x0080;

struct Response {
    uint16_t id = 0;
    std::string qname;
    uint16_t qtype = kDnsTypeA;
    uint16_t flags = kQr | kRd | kRa;
    int rcode = 0;
    std::vector<Rr> answers, authority, additional;
    uint16_t qclass = kDnsClassIn;

    Bytes Build() const {
        Bytes b;
        PutU16(b, id);
        PutU16(b, static_cast<uint16_t>(flags | rcode));
        PutU16(b, 1);
        PutU16(b, static_cast<uint16_t>(answers.size()));
        PutU16(b, static_cast<uint16_t>(authority.size()));
        PutU16(b, static_cast<uint16_t>(additional.size()));
        PutName(b, qname);
        PutU16(b, qtype);
        PutU16(b, qclass);
        for (const auto* section : {&answers, &authority, &additional})
            for (const Rr& rr : *section) {
                PutName(b, rr.owner);
                PutU16(b, rr.type);
                PutU16(b, rr.recordClass);
                PutU32(b, rr.ttl);
                PutU16(b, static_cast<uint16_t>(rr.rdata.size()));
                b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
            }
        return b;
    }
};

// One query as the transport saw it.
struct SentQuery {
    DnsSocketId socket;
    sockaddr_in destination;
    uint16_t id;
    std::string name;
    uint16_t type;
    Bytes bytes;

    // A response to this query, with the question filled in.
    Response Reply(int rcode = 0, uint16_t flags = kQr | kRd | kRa) const {
        Response r;
        r.id = id;
        r.qname = name;
        r.qtype = type;
        r.rcode = rcode;
        r.flags = flags;
        return r;
    }
};

// Records queries; the test delivers datagrams with Deliver.  With a
// responder set, each query is answered on the transport's own thread by
// what the responder returns (nothing: no answer, as a dead server).
class FakeTransport : public DnsTransport {
  public:
    using Responder = std::function<std::optional<Bytes>(const SentQuery&)>;

    explicit FakeTransport(Responder responder = {}) : responder_(std::move(responder)) {}
    ~FakeTransport() override { Close(); }

    bool Open(DnsDatagramReceiver& receiver, KvString& error) override {
        if (failOpen) {
            error = "no sockets today";
            return false;
        }
        std::lock_guard hold(lock_);
        receiver_ = &receiver;
        if (responder_) worker_ = std::thread([this] { Work(); });
        return true;
    }
    DnsSocketId Send(const uint8_t* bytes, std::size_t length, const sockaddr_in& destination) override {
        std::lock_guard hold(lock_);
        SentQuery q{++nextSocket_, destination, 0, {}, 0, Bytes(bytes, bytes + length)};
        q.id = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
        std::size_t consumed = 0;
        ReadName(std::span<const uint8_t>(bytes, length), kDnsHeaderSize, q.name, consumed);
        const std::size_t at = kDnsHeaderSize + consumed;
        q.type = static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
        sent_.push_back(q);
        open_.push_back(q.socket);
        if (responder_) pending_.push_back(q);
        changed_.notify_all();
        return q.socket;
    }
    void Release(DnsSocketId socket) override {
        std::lock_guard hold(lock_);
        std::erase(open_, socket);
        ++released_;
    }
    void Close() override {
        {
            std::lock_guard hold(lock_);
            stop_ = true;
            changed_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
    }

    // Hands a datagram to the client as if it had arrived on `socket`.
    void Deliver(DnsSocketId socket, const Bytes& bytes, const sockaddr_in& source) {
        DnsDatagramReceiver* receiver;
        {
            std::lock_guard hold(lock_);
            receiver = receiver_;
        }
        receiver->OnDatagram(socket, bytes.data(), bytes.size(), source);
    }
    // Delivers from the address the query went to.
    void Answer(const SentQuery& q, const Response& r) { Deliver(q.socket, r.Build(), q.destination); }

    std::vector<SentQuery> Sent() {
        std::lock_guard hold(lock_);
        return sent_;
    }
    SentQuery Last() {
        std::lock_guard hold(lock_);
        return sent_.back();
    }
    std::size_t SentCount() {
        std::lock_guard hold(lock_);
        return sent_.size();
    }
    // Waits until `count` queries were sent.
    bool WaitForSent(std::size_t count, int ms = 5000) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return sent_.size() >= count; });
    }
    std::vector<DnsSocketId> OpenSockets() {
        std::lock_guard hold(lock_);
        return open_;
    }

    bool failOpen = false;

  private:
    void Work() {
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return stop_ || !pending_.empty(); });
            if (stop_) return;
            SentQuery q = pending_.front();
            pending_.pop_front();
            hold.unlock();
            if (std::optional<Bytes> answer = responder_(q))
                receiver_->OnDatagram(q.socket, answer->data(), answer->size(), q.destination);
            hold.lock();
        }
    }

    Responder responder_;
    std::mutex lock_;
    std::condition_variable changed_;
    DnsDatagramReceiver* receiver_ = nullptr;
    std::vector<SentQuery> sent_;
    std::vector<DnsSocketId> open_;
    std::deque<SentQuery> pending_;
    DnsSocketId nextSocket_ = 100;
    int released_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

// A table of zones for the responder: the records of each name by type,
// answered authoritatively as a simple name server would (NXDOMAIN for
// unknown names, CNAMEs followed inside the table, addresses of
// exchangers as additional records).  Names listed in `silent` are never
// answered.
struct ZoneTable {
    std::multimap<std::pair<std::string, uint16_t>, Rr> records;
    std::vector<std::string> silent;
    std::map<std::string, int> rcodes;  // a fixed response code for a name

    void Add(const Rr& rr) { records.emplace(std::make_pair(rr.owner, rr.type), rr); }
    bool Has(const std::string& name) const {
        auto it = records.lower_bound({name, 0});
        return it != records.end() && it->first.first == name;
    }

    std::optional<Bytes> Answer(const SentQuery& q) const {
        for (const auto& s : silent)
            if (q.name == s) return std::nullopt;
        Response r = q.Reply(0, kQr | kAa | kRd);
        if (auto code = rcodes.find(q.name); code != rcodes.end()) {
            r.rcode = code->second;
            return r.Build();
        }
        std::string name = q.name;
        for (int hop = 0; hop < 8; ++hop) {
            auto cname = records.find({name, kDnsTypeCname});
            if (cname == records.end()) break;
            r.answers.push_back(cname->second);
            name = RdataName(cname->second, 0);
        }
        auto [from, to] = records.equal_range({name, q.type});
        for (auto it = from; it != to; ++it) {
            r.answers.push_back(it->second);
            if (q.type == kDnsTypeMx) {
                auto [af, at] = records.equal_range({RdataName(it->second, 2), kDnsTypeA});
                for (auto a = af; a != at; ++a) r.additional.push_back(a->second);
            }
        }
        if (r.answers.empty() || (from == to && !Has(name))) {
            if (!Has(name)) r.rcode = kDnsRcodeNameError;
            r.authority.push_back(Rr::Soa("test"));
        }
        return r.Build();
    }

    static std::string RdataName(const Rr& rr, std::size_t at) {
        std::string name;
        std::size_t consumed = 0;
        ReadName(rr.rdata, at, name, consumed);
        return name;
    }
};

// The client with its log kept in memory.
class LoggingClient : public MxDnsConnection {
  public:
    using MxDnsConnection::MxDnsConnection;
    ~LoggingClient() override { Shutdown(); }

    bool WillLogLine(int) const override { return true; }
    void LogLine(int, std::string_view text) override {
        std::lock_guard hold(logLock_);
        lines_.emplace_back(text);
    }
    bool Logged(std::string_view text) {
        std::lock_guard hold(logLock_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    std::mutex logLock_;
    std::vector<std::string> lines_;
};

// What a request's callback received.
struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int code = -1;
    std::string text;

    MxDnsCallback Callback() {
        return [this](int c, const std::string& t) {
            std::lock_guard hold(lock);
            ++calls;
            code = c;
            text = t;
            changed.notify_all();
        };
    }
    bool Wait(int ms = 5000) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return calls > 0; });
    }
};

}  // namespace tarvex::test
