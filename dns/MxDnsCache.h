// The DNS client's record cache: one record per kind and name, keyed by a
// kind prefix and the name ("AD-", "CN-", "MX-", "NS-", "SOA-"), with a time
// to live of at least 300 seconds, negative entries for lookups that found
// nothing, and expiry in one pass.  Mail-exchanger and name-server records
// hold "%06d:%s" entries (preference or -1, host) in sorted order.  What is
// stored was checked by the client (bounds, bailiwick); the cache trusts it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/KvSyncObject.h"

// Record kinds.
inline constexpr int kDnsKindAddress = 1;
inline constexpr int kDnsKindCanonicalName = 2;
inline constexpr int kDnsKindMailExchanger = 3;
inline constexpr int kDnsKindNameServer = 4;
inline constexpr int kDnsKindZoneAuthority = 5;

// Address values with a meaning of their own.
inline constexpr uint32_t kDnsNoAddress = 0;                // the name has no address
inline constexpr uint32_t kDnsGivenUpAddress = 0xFFFFFFFF;  // its lookup was given up

// A null MX (RFC 7505, an exchanger that is the root) is cached with this
// host, so that it differs from a negative entry; a mail-exchanger request
// whose only exchanger it is gets kDnsNullMxResult: the domain takes no mail.
inline constexpr const char* kDnsNullMxHost = ".";
inline constexpr const char* kDnsNullMxResult = "nullmx";

struct MxDnsRecord {
    std::string name;
    int kind = 0;
    uint32_t value = 0;  // address (network order), or the number of entries
    std::string text1;   // canonical name; primary name server
    std::string text2;   // responsible mailbox
    std::vector<std::string> entries;
    int64_t expiry = 0;  // seconds since 1970

    // The host of an entry: the text after its first ':'.
    static std::string_view EntryHost(std::string_view entry);
};

// Where the cache's log lines go (the DNS client).
class MxDnsLogSink {
  public:
    virtual ~MxDnsLogSink() = default;
    virtual bool WillLogLine(int level) const = 0;
    virtual void LogLine(int level, std::string_view text) = 0;
};

class MxDnsCache {
  public:
    static constexpr uint32_t kMinimumTtl = 300;
    static constexpr uint32_t kNegativeTtl = 1800;

    explicit MxDnsCache(MxDnsLogSink& log);
    MxDnsCache(const MxDnsCache&) = delete;
    MxDnsCache& operator=(const MxDnsCache&) = delete;

    // Every operation below runs with this lock held (it is re-entrant).
    KvSyncObject& GetLock() { return lock_; }

    // The prefix for the kind followed by the name; empty for an unknown kind.
    static std::string MakeCacheKey(int kind, std::string_view name);

    // Stores one record received in a response.  `prefix` begins the log
    // lines (the request's).  Address, canonical-name and zone-authority
    // records replace an earlier copy; mail-exchanger and name-server
    // records gain an entry and keep their first expiry.
    void AddToCache(std::string_view prefix, uint32_t ttl, int kind, std::string_view name, uint32_t value,
                    std::string_view text1 = {}, std::string_view text2 = {});
    // Stores that a query found nothing: a name-server entry with an empty
    // host, a mail-exchanger entry with preference 0 and an empty host, or
    // an address of 0 (or, `timedOut`, all ones: given up).
    void AddNegativeEntry(std::string_view prefix, std::string_view name, bool mx, bool ns, bool timedOut);
    void RemoveRecord(int kind, std::string_view name);
    // The record, or nullptr.  Valid until the cache next changes.
    const MxDnsRecord* Find(int kind, std::string_view name) const;
    // Drops every record whose expiry has passed, in one pass.
    void ExpireRecords();

    std::size_t Size() const;
    // Seconds since 1970; tests replace the clock.
    int64_t Now() const { return clock_ ? clock_() : static_cast<int64_t>(::time(nullptr)); }
    void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  private:
    MxDnsLogSink& log_;
    mutable KvSyncObject lock_;
    std::unordered_map<std::string, MxDnsRecord> records_;
    std::function<int64_t()> clock_;
};
