// The DNS client: requests, queries, responses and time-outs; see
// MxDnsConnection.h.  ResolveStep (the lookup logic over the cache) is in
// MxDnsResolveStep.cpp.
#include "dns/MxDnsConnection.h"

#include <arpa/inet.h>

#include <chrono>
#include <mutex>

#include "core/TickCount.h"
#include "dns/DnsRandom.h"
#include "dns/DnsSocketPool.h"

namespace {

// "a..b." -> "a.b": lower case, one trailing dot and empty labels gone.
std::string NormalizeName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '.' && (out.empty() || out.back() == '.')) continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool Overdue(uint32_t now, uint32_t due) {
    return static_cast<int32_t>(now - due) >= 0;
}

}  // namespace

uint16_t MxDnsRequest::QueryType() const {
    return queryNs ? tarvex::kDnsTypeNs : queryMx ? tarvex::kDnsTypeMx : tarvex::kDnsTypeA;
}

// Requests that have ended, with their results; the callbacks run when the
// finisher goes, after the lock that its owner took later has been released.
class MxDnsConnection::Finisher {
  public:
    Finisher() = default;
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    ~Finisher() { Run(); }

    void Add(std::unique_ptr<MxDnsRequest> r, int code, std::string text) {
        if (r) ended_.push_back({std::move(r), code, std::move(text)});
    }
    bool HasEnded() const { return !ended_.empty(); }
    void Run() {
        std::vector<Ended> ended = std::move(ended_);
        ended_.clear();
        for (Ended& e : ended)
            if (e.request->callback) e.request->callback(e.code, e.text);
    }

  private:
    struct Ended {
        std::unique_ptr<MxDnsRequest> request;
        int code;
        std::string text;
    };
    std::vector<Ended> ended_;
};

MxDnsConnection::MxDnsConnection(uint32_t primary, uint32_t secondary, int port, uint32_t timeoutMs,
                                 std::unique_ptr<DnsTransport> transport)
    : primary_(primary),
      secondary_(secondary),
      port_(port),
      timeoutMs_(timeoutMs),
      transport_(transport ? std::move(transport) : MakeDnsSocketPool()),
      cache_(*this) {}

MxDnsConnection::~MxDnsConnection() {
    Shutdown();
}

void MxDnsConnection::Shutdown() {
    {
        KvLockGuard hold(listLock_);
        if (shutDown_) return;
        shutDown_ = true;
        running_ = false;
    }
    timeoutWake_.notify_all();
    if (timeoutThread_.joinable()) timeoutThread_.join();
    if (transportOpen_) transport_->Close();
    transportOpen_ = false;
    KvLockGuard hold(listLock_);
    requests_.clear();
}

bool MxDnsConnection::StartStream(int) {
    if (transportOpen_) {
        lastError_ = "StartStream::Node already started.";
        return false;
    }
    transportOpen_ = transport_->Open(*this, lastError_);
    // Started here rather than in the constructor, so that it never runs
    // while a derived class is still being built.
    if (transportOpen_ && !timeoutThread_.joinable())
        timeoutThread_ = std::thread([this] { TimeoutThreadMain(); });
    return transportOpen_;
}

bool MxDnsConnection::TakeLastError(KvString& text) {
    text = std::move(lastError_);
    lastError_.clear();
    return !text.empty();
}

std::size_t MxDnsConnection::GetRequestCount() {
    KvLockGuard hold(listLock_);
    return requests_.size();
}

bool MxDnsConnection::StartRequest(const std::string& name, bool useSecondary, bool wantMx,
                                   MxDnsCallback callback, bool wantNs, bool withNames) {
    auto request = std::make_unique<MxDnsRequest>();
    MxDnsRequest& r = *request;
    r.name = NormalizeName(name);
    r.wantMx = wantMx;
    r.wantNs = wantNs;
    r.withNames = withNames;
    r.useSecondary = useSecondary;
    r.callback = std::move(callback);
    r.startTick = tarvex::GetTickCount();
    if (r.startTick == 0) r.startTick = 1;  // 0 marks an ended request
    r.dueTick = r.startTick + timeoutMs_;
    r.prefix = r.name + (wantMx ? "-MX" : wantNs ? "-NS" : "-A");
    Log(5, &r, " Starting request.");

    Finisher finisher;
    KvLockGuard hold(listLock_);
    requests_.push_back(std::move(request));
    std::string wire;
    if (!tarvex::IsDnsHostName(r.name) || !tarvex::EncodeDnsName(r.name, wire) ||
        tarvex::kDnsHeaderSize + wire.size() + 4 > tarvex::kDnsQueryBufferSize) {
        Log(3, &r, " Name cannot be asked.");
        FixResult(r, {});
    } else {
        ResolveStep(r);
    }
    if (r.done) {
        std::string result = r.result;
        finisher.Add(Unlink(r), 0, std::move(result));
    } else if (!timeoutPlanned_ || !Overdue(r.dueTick, timeoutPlannedTick_)) {
        // The time-out thread sleeps past this request's time-out.
        if (timeoutWaiting_) timeoutWake_.notify_one();
    }
    return true;
}

std::unique_ptr<MxDnsRequest> MxDnsConnection::Unlink(MxDnsRequest& r) {
    ReleaseQuery(r);
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->get() == &r) {
            std::unique_ptr<MxDnsRequest> taken = std::move(*it);
            requests_.erase(it);
            taken->startTick = 0;
            return taken;
        }
    }
    return nullptr;
}

void MxDnsConnection::ReleaseQuery(MxDnsRequest& r) {
    if (r.querySocket != 0 && transportOpen_) transport_->Release(r.querySocket);
    r.querySocket = 0;
}

uint16_t MxDnsConnection::NewQueryId() {
    // Random (RFC 5452 section 9.2: a counter lets anyone on the path forge
    // answers) and unique among the queries in flight.
    for (;;) {
        const uint16_t id = tarvex::DnsRandom16();
        bool used = false;
        for (const auto& other : requests_)
            if (other->querySocket != 0 && other->id == id) used = true;
        if (!used) return id;
    }
}

MxDnsConnection::SendResult MxDnsConnection::SendQuery(MxDnsRequest& r, bool mx, bool ns,
                                                       const std::string& name, uint32_t server,
                                                       std::string zone) {
    ReleaseQuery(r);
    r.queryMx = mx;
    r.queryNs = ns;
    r.queryName = name;
    r.queryServer = server;
    r.queryZone = std::move(zone);
    r.queryForExchanger = false;
    uint32_t target = server;
    if (server == MxDnsRequest::kDefaultServer)
        target = r.useSecondary && secondary_ != kNoServer ? secondary_ : primary_;
    r.queryTarget = target;
    Log(5, &r, " Request from {}, node={}, mx={}, ns={}", tarvex::DottedAddress(target), name, mx ? 1 : 0,
        ns ? 1 : 0);
    if (r.queriesSent >= kMaxQueriesPerRequest) {
        Log(3, &r, " Too many queries for one request.");
        return SendResult::kOverBudget;
    }
    uint8_t buffer[tarvex::kDnsQueryBufferSize];
    r.id = NewQueryId();
    const std::size_t length = tarvex::BuildDnsQuery(r.id, name, r.QueryType(), buffer);
    if (length == 0 || !tarvex::IsDnsHostName(name)) {
        Log(3, &r, " Name {} cannot be asked.", name);
        return SendResult::kCannotAsk;
    }
    ++r.queriesSent;
    queriesSent_.fetch_add(1, std::memory_order_relaxed);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(port_));
    destination.sin_addr.s_addr = target;
    // A send that fails is not reported: the time-out ends the request.
    if (transportOpen_) r.querySocket = transport_->Send(buffer, length, destination);
    return SendResult::kSent;
}

MxDnsRequest* MxDnsConnection::Match(DnsSocketId socket, const tarvex::DnsResponse& response,
                                     bool questionRead, const sockaddr_in& source) {
    const tarvex::DnsHeader& h = response.header;
    for (const auto& r : requests_) {
        if (r->querySocket != socket || socket == 0 || r->id != h.id) continue;
        // Only the server asked, from the port asked, about the question asked.
        if (source.sin_addr.s_addr != r->queryTarget || ntohs(source.sin_port) != port_) return nullptr;
        if (!questionRead || !h.IsResponse() || h.OpCode() != 0 || response.questionName != r->queryName ||
            response.questionType != r->QueryType() || response.questionClass != tarvex::kDnsClassIn)
            return nullptr;
        return r.get();
    }
    return nullptr;
}

void MxDnsConnection::OnDatagram(DnsSocketId socket, const uint8_t* bytes, std::size_t length,
                                 const sockaddr_in& source) {
    if (length < tarvex::kDnsHeaderSize) return;
    const std::span<const uint8_t> message(bytes, length);
    tarvex::DnsResponse response;
    std::size_t offset = 0;
    // The header is read even when the question is not.
    const bool questionRead = tarvex::ParseDnsQuestion(message, response, offset);
    const tarvex::DnsHeader& h = response.header;
    Log(5, nullptr, "RequestId={}, #Ques={}, #Ans={}, #Auth={}, #Add={}", h.id, h.questionCount,
        h.answerCount, h.authorityCount, h.additionalCount);
    Log(5, nullptr, "Flags={:04x}, IsRequest={}, OpCode={}, AA={}, TC={}, RCode={}", h.flags,
        h.IsResponse() ? 1 : 0, h.OpCode(), h.IsAuthoritative() ? 1 : 0, h.IsTruncated() ? 1 : 0,
        h.ResponseCode());

    Finisher finisher;
    KvLockGuard hold(listLock_);
    MxDnsRequest* found = Match(socket, response, questionRead, source);
    if (!found) {
        Log(5, nullptr, " Received unexpected DNS response: id={}", h.id);
        return;
    }
    MxDnsRequest& r = *found;
    // A truncated response is never used as if it were complete, and its
    // records may well be cut: a temporary failure at once, retried.
    // Any other response that breaks the bounds is dropped like one that
    // does not match: the real answer may still come.
    if (!h.IsTruncated() && !tarvex::ParseDnsRecords(message, offset, response)) {
        Log(3, &r, " Received malformed DNS response: id={}", h.id);
        return;
    }
    Log(5, &r, " Received DNS response: id={}", h.id);
    ReleaseQuery(r);
    const int rcode = h.ResponseCode();
    if (h.IsTruncated()) {
        Log(3, &r, " Response truncated.");
        GiveUpQuery(r);
    } else if (rcode != tarvex::kDnsRcodeNoError && rcode != tarvex::kDnsRcodeNameError) {
        // SERVFAIL, REFUSED and the like are temporary.
        if (r.queryForExchanger)
            GiveUpQuery(r);
        else
            finisher.Add(Unlink(r), rcode, fmt::format("*{}", rcode));
    } else {
        KvLockGuard cacheHold(cache_.GetLock());
        HandleAnswer(r, response);
    }
    Log(5, &r, " Finished with response.");
    if (r.done && r.startTick != 0) {
        std::string result = r.result;
        finisher.Add(Unlink(r), 0, std::move(result));
    }
}

void MxDnsConnection::GiveUpQuery(MxDnsRequest& r) {
    ReleaseQuery(r);
    if (!r.queryForExchanger) {
        FixResult(r, "timeout");
        return;
    }
    // One exchanger's address is given up; the others may still answer.
    KvLockGuard cacheHold(cache_.GetLock());
    cache_.AddNegativeEntry(r.prefix, r.queryName, false, false, true);
    ResolveStep(r);
}

void MxDnsConnection::HandleAnswer(MxDnsRequest& r, const tarvex::DnsResponse& response) {
    using tarvex::DnsSection;
    const tarvex::DnsHeader& h = response.header;
    const bool fromConfigured = r.queryZone.empty();

    // The names this answer may speak about: the name asked and the
    // canonical names its answer records lead to.
    std::vector<std::string> chain{r.queryName};
    for (int hop = 0; hop < kMaxCnameChain; ++hop) {
        const tarvex::DnsRecord* next = nullptr;
        for (const auto& rec : response.records)
            if (rec.section == DnsSection::kAnswer && rec.usable && rec.type == tarvex::kDnsTypeCname &&
                rec.recordClass == tarvex::kDnsClassIn && rec.owner == chain.back())
                next = &rec;
        if (!next || std::find(chain.begin(), chain.end(), next->host) != chain.end()) break;
        chain.push_back(next->host);
    }
    auto inChain = [&](const std::string& name) {
        return std::find(chain.begin(), chain.end(), name) != chain.end();
    };
    // Bailiwick: a configured server speaks for the names asked and what
    // lies below them; a server reached through a referral for its zone.
    auto inBailiwick = [&](const std::string& name) {
        if (!fromConfigured) return tarvex::IsDnsNameWithin(name, r.queryZone);
        for (const std::string& c : chain)
            if (tarvex::IsDnsNameWithin(name, c)) return true;
        return false;
    };

    // A referral: no answer, name servers for a zone that holds the name
    // asked and lies below the zone of the server asked, and no SOA (with
    // an SOA it is a negative answer, RFC 2308).
    std::string referralZone;
    bool soaSeen = false;
    bool nsSeen = false;
    for (const auto& rec : response.records) {
        if (rec.section != DnsSection::kAuthority || !rec.usable || rec.recordClass != tarvex::kDnsClassIn)
            continue;
        if (rec.type == tarvex::kDnsTypeSoa) soaSeen = true;
        if (rec.type == tarvex::kDnsTypeNs) nsSeen = true;
        if (rec.type == tarvex::kDnsTypeNs && referralZone.empty() && !rec.owner.empty() &&
            tarvex::IsDnsNameWithin(r.queryName, rec.owner) &&
            (fromConfigured || (rec.owner != r.queryZone && tarvex::IsDnsNameWithin(rec.owner, r.queryZone))))
            referralZone = rec.owner;
    }
    const bool referralShape = h.answerCount == 0 && h.ResponseCode() == tarvex::kDnsRcodeNoError && !soaSeen;
    const bool referral = referralShape && !referralZone.empty();
    if (referralShape && nsSeen && !referral) {
        // Sideways or upward (a lame server): neither an answer nor a
        // reason to believe the name has none.
        Log(3, &r, " Referral that leads nowhere.");
        GiveUpQuery(r);
        return;
    }
    std::vector<std::string> referralHosts;
    if (referral)
        for (const auto& rec : response.records)
            if (rec.section == DnsSection::kAuthority && rec.usable && rec.type == tarvex::kDnsTypeNs &&
                rec.owner == referralZone && referralHosts.size() < kMaxRecordsPerResponse)
                referralHosts.push_back(rec.host);

    // A response's set of exchangers or name servers for a name replaces
    // the cached one.
    std::vector<std::string> replaced;
    auto replaceOnce = [&](int kind, const std::string& owner) {
        const std::string key = MxDnsCache::MakeCacheKey(kind, owner);
        if (std::find(replaced.begin(), replaced.end(), key) != replaced.end()) return;
        replaced.push_back(key);
        cache_.RemoveRecord(kind, owner);
    };

    bool answered = false;  // the asked type for the end of the chain
    bool answerTaken = false;
    int taken = 0;
    for (const auto& rec : response.records) {
        if (!rec.usable || rec.recordClass != tarvex::kDnsClassIn) continue;
        // A datagram may hold thousands of records; no answer needs them,
        // and each costs the cache and every lookup of the name.
        if (taken == kMaxRecordsPerResponse) break;
        bool take = false;
        switch (rec.section) {
            case DnsSection::kAnswer:
                take = inChain(rec.owner) && inBailiwick(rec.owner);
                break;
            case DnsSection::kAuthority:
                take = (rec.type == tarvex::kDnsTypeSoa && tarvex::IsDnsNameWithin(r.queryName, rec.owner) &&
                        (fromConfigured || tarvex::IsDnsNameWithin(rec.owner, r.queryZone))) ||
                       (referral && rec.type == tarvex::kDnsTypeNs && rec.owner == referralZone);
                break;
            case DnsSection::kAdditional:
                // Addresses below the names asked, and the glue of the
                // referral's own name servers.
                take = rec.type == tarvex::kDnsTypeA &&
                       (inBailiwick(rec.owner) ||
                        (std::find(referralHosts.begin(), referralHosts.end(), rec.owner) !=
                             referralHosts.end() &&
                         (fromConfigured || tarvex::IsDnsNameWithin(rec.owner, r.queryZone))));
                break;
        }
        if (!take) {
            Log(5, &r, " Stepped over: type {} of {}", rec.type, rec.owner);
            continue;
        }
        ++taken;
        if (rec.section == DnsSection::kAnswer) {
            answerTaken = true;
            if (rec.owner == chain.back() && rec.type == r.QueryType()) answered = true;
        }
        switch (rec.type) {
            case tarvex::kDnsTypeA:
                cache_.AddToCache(r.prefix, rec.ttl, kDnsKindAddress, rec.owner, rec.address);
                Log(5, &r, " Parsed: A:{}={}", rec.owner, tarvex::DottedAddress(rec.address));
                break;
            case tarvex::kDnsTypeNs:
                replaceOnce(kDnsKindNameServer, rec.owner);
                cache_.AddToCache(r.prefix, rec.ttl, kDnsKindNameServer, rec.owner, 0, rec.host);
                Log(5, &r, " Parsed: NS:{}={}", rec.owner, rec.host);
                break;
            case tarvex::kDnsTypeCname:
                cache_.AddToCache(r.prefix, rec.ttl, kDnsKindCanonicalName, rec.owner, 0, rec.host);
                Log(5, &r, " Parsed: CNAME:{}={}", rec.owner, rec.host);
                break;
            case tarvex::kDnsTypeSoa:
                cache_.AddToCache(r.prefix, rec.ttl, kDnsKindZoneAuthority, rec.owner, 0, rec.host,
                                  rec.mailbox);
                Log(5, &r, " Parsed: SOA:{}={}={}", rec.owner, rec.host, rec.mailbox);
                break;
            case tarvex::kDnsTypeMx:
                replaceOnce(kDnsKindMailExchanger, rec.owner);
                cache_.AddToCache(r.prefix, rec.ttl, kDnsKindMailExchanger, rec.owner, rec.preference,
                                  rec.host.empty() ? std::string(kDnsNullMxHost) : rec.host);
                Log(5, &r, " Parsed: MX:{}= {}->{}", rec.owner, rec.preference, rec.host);
                break;
            default:
                break;
        }
    }

    if (referral) {
        if (!FollowReferral(r, referralZone)) {
            Log(3, &r, " Referral to {} cannot be followed.", referralZone);
            GiveUpQuery(r);
        }
        return;
    }
    // Answers, none of them about the name asked: broken or forged, and
    // not a reason to believe the name has no records.
    if (h.answerCount > 0 && !answerTaken) {
        Log(3, &r, " No answer about {}.", r.queryName);
        GiveUpQuery(r);
        return;
    }
    // Nothing of the asked type for the last name: a negative answer for it
    // (NXDOMAIN or NODATA), unless the chain leaves the server's bailiwick.
    if (!answered && inBailiwick(chain.back()))
        cache_.AddNegativeEntry(r.prefix, chain.back(), r.queryMx, r.queryNs, false);

    // A name-server request asks the first of the name servers found once
    // more, so that the zone's own servers have the last word.
    if (r.wantNs && r.queryName == r.name && r.lastReferralHost.empty() && answered) {
        if (const MxDnsRecord* ns = cache_.Find(kDnsKindNameServer, r.name)) {
            for (const std::string& entry : ns->entries) {
                const std::string host(MxDnsRecord::EntryHost(entry));
                const MxDnsRecord* address = cache_.Find(kDnsKindAddress, host);
                if (!address || address->value == kDnsNoAddress || address->value == kDnsGivenUpAddress)
                    continue;
                r.lastReferralHost = host;
                if (SendQuery(r, false, true, r.name, address->value, r.name) == SendResult::kSent) return;
                break;
            }
        }
    }
    ResolveStep(r);
}

bool MxDnsConnection::FollowReferral(MxDnsRequest& r, const std::string& zone) {
    if (++r.referrals > kMaxReferrals) return false;
    const MxDnsRecord* ns = cache_.Find(kDnsKindNameServer, zone);
    if (!ns) return false;
    for (const std::string& entry : ns->entries) {
        std::string host(MxDnsRecord::EntryHost(entry));
        if (const MxDnsRecord* cname = cache_.Find(kDnsKindCanonicalName, host)) host = cname->text1;
        const MxDnsRecord* address = cache_.Find(kDnsKindAddress, host);
        if (!address || address->value == kDnsNoAddress || address->value == kDnsGivenUpAddress) continue;
        r.lastReferralHost = host;
        const bool forExchanger = r.queryForExchanger;
        const std::string name = r.queryName;
        const bool sent = SendQuery(r, r.queryMx, r.queryNs, name, address->value, zone) == SendResult::kSent;
        r.queryForExchanger = forExchanger;
        return sent;
    }
    return false;
}

void MxDnsConnection::FixResult(MxDnsRequest& r, std::string result) {
    if (r.done) return;
    r.done = true;
    r.result = std::move(result);
}

void MxDnsConnection::TimeoutThreadMain() {
    KvLockable lockable{listLock_};
    std::unique_lock lock(lockable);
    while (running_) {
        Finisher finisher;
        const uint32_t now = tarvex::GetTickCount();
        bool planned = false;
        uint32_t next = 0;
        auto plan = [&](uint32_t due) {
            if (!planned || Overdue(next, due)) next = due;
            planned = true;
        };
        for (auto it = requests_.begin(); it != requests_.end();) {
            MxDnsRequest& r = **it++;
            if (r.startTick == 0 || r.done) continue;
            if (!Overdue(now, r.dueTick)) {
                plan(r.dueTick);
                continue;
            }
            Log(5, &r, " time: id={}, out={}ms", r.id, static_cast<uint32_t>(now - r.startTick));
            const bool exchanger = r.queryForExchanger;
            GiveUpQuery(r);
            if (r.done) {
                std::string result = r.result;
                finisher.Add(Unlink(r), 0, std::move(result));
            } else if (exchanger) {
                r.dueTick = now + kOverdueStepMs;
                plan(r.dueTick);
            }
        }
        if (finisher.HasEnded()) {
            // Callbacks run unlocked; the list is looked at again after them.
            lock.unlock();
            finisher.Run();
            lock.lock();
            continue;
        }
        timeoutPlanned_ = planned;
        timeoutPlannedTick_ = next;
        timeoutWaiting_ = true;
        if (planned)
            timeoutWake_.wait_for(lock, std::chrono::milliseconds(static_cast<uint32_t>(next - now) + 1));
        else
            timeoutWake_.wait(lock);
        timeoutWaiting_ = false;
        timeoutPlanned_ = false;
    }
}
