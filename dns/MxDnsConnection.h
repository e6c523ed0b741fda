// The server's own DNS client (RFC 1035 over UDP): a list of outstanding
// requests, the record cache, and a time-out thread that sleeps until the
// next request is due.  A request asks for the address, the mail exchangers
// or the name servers of a name; the client answers from the cache where it
// can, otherwise queries the configured name servers, follows referrals,
// and calls the request's callback once with the result.
// Responses are untrusted (RFC 5452): one is taken only when its id, source
// address and port, socket and question match the query, and only records
// within the asked server's bailiwick are cached.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dns/DnsMessage.h"
#include "dns/DnsTransport.h"
#include "dns/MxDnsCache.h"
#include "dns/MxDnsRequest.h"
#include "util/KvString.h"
#include "util/KvSyncObject.h"

class MxDnsConnection : public MxDnsLogSink, public DnsDatagramReceiver {
  public:
    static constexpr uint32_t kNoServer = 0xFFFFFFFF;
    // Bounds on what one request may cost, whatever the servers answer.
    static constexpr int kMaxQueriesPerRequest = 32;
    static constexpr int kMaxReferrals = 8;
    static constexpr int kMaxCnameChain = 8;
    static constexpr int kMaxRecordsPerResponse = 256;
    // After its time-out, a mail-exchanger request gives up one exchanger
    // at a time, each after this much longer.
    static constexpr uint32_t kOverdueStepMs = 250;

    // Addresses in network byte order; `secondary` kNoServer when there is
    // none.  Without a transport, queries go through the socket engine's
    // datagram streams.
    MxDnsConnection(uint32_t primary, uint32_t secondary, int port, uint32_t timeoutMs,
                    std::unique_ptr<DnsTransport> transport = {});
    // Stops the time-out thread and the transport; drops the requests that
    // are left without calling their callbacks.
    ~MxDnsConnection() override;
    MxDnsConnection(const MxDnsConnection&) = delete;
    MxDnsConnection& operator=(const MxDnsConnection&) = delete;

    // Opens the transport and starts the time-out thread; false with the
    // reason for TakeLastError.
    bool StartStream(int controlIntervalMs);
    bool TakeLastError(KvString& text);

    // Starts a request; the callback runs once, with no lock of the client
    // held: before StartRequest returns when the cache answers it (or the
    // name cannot be asked), else in the thread that ends it.  The name may
    // end in one '.'; it is lower-cased and empty labels are dropped.
    bool StartRequest(const std::string& name, bool useSecondary, bool wantMx, MxDnsCallback callback,
                      bool wantNs = false, bool withNames = false);

    void ExpireRecords() { cache_.ExpireRecords(); }
    MxDnsCache& GetCache() { return cache_; }
    std::size_t GetRequestCount();
    // Queries sent since the start.
    uint64_t GetQueriesSent() const { return queriesSent_.load(std::memory_order_relaxed); }

    // The client's log: MxDnsConnection writes nothing.
    bool WillLogLine(int level) const override { return false; }
    void LogLine(int level, std::string_view text) override {}

    void OnDatagram(DnsSocketId socket, const uint8_t* bytes, std::size_t length,
                    const sockaddr_in& source) override;

  protected:
    // Ends the threads and the transport (idempotent).  A derived class
    // whose LogLine uses its own members calls it first in its destructor.
    void Shutdown();

  private:
    enum class SendResult { kSent, kCannotAsk, kOverBudget };
    class Finisher;

    template <typename... Args>
    void Log(int level, const MxDnsRequest* r, fmt::format_string<Args...> format, Args&&... args) {
        if (!WillLogLine(level)) return;
        std::string text = r ? r->prefix : std::string();
        text += fmt::format(format, std::forward<Args>(args)...);
        LogLine(level, text);
    }

    SendResult SendQuery(MxDnsRequest& r, bool mx, bool ns, const std::string& name, uint32_t server,
                         std::string zone);
    void ReleaseQuery(MxDnsRequest& r);
    uint16_t NewQueryId();
    MxDnsRequest* Match(DnsSocketId socket, const tarvex::DnsResponse& response, bool questionRead,
                        const sockaddr_in& source);
    void HandleAnswer(MxDnsRequest& r, const tarvex::DnsResponse& response);
    bool FollowReferral(MxDnsRequest& r, const std::string& zone);
    // The time-out path for the query now outstanding: an exchanger's
    // address is given up (the others may still answer); any other
    // request's result becomes "timeout".
    void GiveUpQuery(MxDnsRequest& r);
    // Fixes the result or sends the one query whose answer is missing.
    void ResolveStep(MxDnsRequest& r);
    void FixResult(MxDnsRequest& r, std::string result);
    // Follows canonical names from `name`: false for a loop or a chain
    // longer than kMaxCnameChain.
    bool FollowCanonicalNames(const MxDnsRequest& r, std::string& name);
    std::unique_ptr<MxDnsRequest> Unlink(MxDnsRequest& r);
    void TimeoutThreadMain();

    const uint32_t primary_;
    const uint32_t secondary_;
    const int port_;
    const uint32_t timeoutMs_;
    std::unique_ptr<DnsTransport> transport_;
    bool transportOpen_ = false;
    KvString lastError_;
    std::atomic<uint64_t> queriesSent_{0};

    // Lock order: the request-list lock, then the cache lock.
    MxDnsCache cache_;
    KvSyncObject listLock_;
    std::list<std::unique_ptr<MxDnsRequest>> requests_;

    std::condition_variable_any timeoutWake_;
    bool timeoutWaiting_ = false;
    uint32_t timeoutPlannedTick_ = 0;  // while waiting with a limit
    bool timeoutPlanned_ = false;
    bool running_ = true;
    std::thread timeoutThread_;
    bool shutDown_ = false;
};
