// The DNS client's record cache; see MxDnsCache.h.
#include "dns/MxDnsCache.h"

#include <strings.h>

#include <algorithm>

#include <fmt/format.h>

#include "dns/DnsMessage.h"

namespace {

// RFC 2181 section 8: a TTL with the top bit set is read as 0.
uint32_t EffectiveTtl(uint32_t ttl) {
    // An oversized TTL becomes 0 first and is then raised with the other short ones: 0x80000000
    // and 60 both give 300, while 3600 stays 3600.
    if (ttl > 0x7FFFFFFFu) ttl = 0;
    return std::max(ttl, MxDnsCache::kMinimumTtl);
}

std::string Entry(long preference, std::string_view host) {
    // Zero padding makes text order match numeric order: 5 gives "000005:" and 10 gives "000010:",
    // so 5 sorts first. A preference of -1 gives "-00001:".
    return fmt::format("{:06d}:{}", preference, host);
}

// Entries stay sorted: a new one goes before the first that compares greater.
void InsertEntry(MxDnsRecord& record, std::string entry) {
    // The search relies on the entries being sorted already. Equal entries are kept, the new one
    // after the old, and case is ignored.
    auto at = std::upper_bound(
        record.entries.begin(), record.entries.end(), entry,
        [](const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) < 0; });
    record.entries.insert(at, std::move(entry));
    // For exchanger and name-server records, value has to stay equal to the number of entries.
    ++record.value;
}

}  // namespace

std::string_view MxDnsRecord::EntryHost(std::string_view entry) {
    const std::size_t colon = entry.find(':');
    // A negative entry such as "000000:" yields an empty host, as does text without a colon. The
    // view points into the caller's entry and must not outlive it.
    return colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
}

// The reference is only stored here, because the client passes itself while it is still being
// constructed.
MxDnsCache::MxDnsCache(MxDnsLogSink& log) : log_(log) {}

std::string MxDnsCache::MakeCacheKey(int kind, std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {"", "AD-", "CN-", "MX-", "NS-", "SOA-"};
    // Guards the array index below; slot 0 is filler, since kinds start at 1. The name is used as
    // given, with no lowering of case.
    if (kind < kDnsKindAddress || kind > kDnsKindZoneAuthority) return {};
    std::string key;
    key.reserve(kPrefixes[kind].size() + name.size());
    key.append(kPrefixes[kind]).append(name);
    return key;
}

void MxDnsCache::AddToCache(std::string_view prefix, uint32_t ttl, int kind, std::string_view name,
                            uint32_t value, std::string_view text1, std::string_view text2) {
    KvLockGuard hold(lock_);
    std::string lowered(name);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string key = MakeCacheKey(kind, lowered);
    if (key.empty()) return;
    // Read once, so that the expiry and the logged TTL agree.
    const int64_t now = Now();
    const bool logging = log_.WillLogLine(5);
    std::string description;
    auto existing = records_.find(key);

    if (kind == kDnsKindMailExchanger || kind == kDnsKindNameServer) {
        // Name servers all share -1, so their entries sort by host alone.
        const long preference = kind == kDnsKindNameServer ? -1 : static_cast<long>(value);
        if (logging)
            description = kind == kDnsKindNameServer ? fmt::format("NS({},{})", lowered, text1)
                                                     : fmt::format("MX({},{},{})", lowered, value, text1);
        // The new TTL is ignored on this path. To replace a set rather than extend it, the client
        // calls RemoveRecord before adding the first record of a response.
        if (existing != records_.end()) {
            InsertEntry(existing->second, Entry(preference, text1));
            if (logging)
                log_.LogLine(5,
                             fmt::format("{} Record found, adding to record: {}, TTL={}", prefix, description,
                                         std::max<int64_t>(existing->second.expiry - now, 0)));
            return;
        }
        // The count starts at 0 because InsertEntry raises it to 1.
        MxDnsRecord record{lowered, kind, 0, {}, {}, {}, now + EffectiveTtl(ttl)};
        InsertEntry(record, Entry(preference, text1));
        if (logging)
            log_.LogLine(
                5, fmt::format("{} Adding to cache: {}, TTL={}", prefix, description, record.expiry - now));
        records_.emplace(key, std::move(record));
        return;
    }

    // These kinds hold one value per name, so of several addresses stored for a name the last one
    // remains.
    MxDnsRecord record{lowered, kind, 0, {}, {}, {}, now + EffectiveTtl(ttl)};
    switch (kind) {
        case kDnsKindAddress:
            record.value = value;
            if (logging) description = fmt::format("ADDR({},{})", lowered, tarvex::DottedAddress(value));
            break;
        case kDnsKindCanonicalName:
            record.text1 = text1;
            if (logging) description = fmt::format("CNAME({},{})", lowered, text1);
            break;
        default:
            record.text1 = text1;
            record.text2 = text2;
            if (logging) description = fmt::format("SOA({},{},{})", lowered, text1, text2);
            break;
    }
    const int64_t left = record.expiry - now;
    if (existing != records_.end()) {
        existing->second = std::move(record);
        if (logging)
            log_.LogLine(5, fmt::format("{} Record found, replacing existing record: {}, TTL={}", prefix,
                                        description, left));
    } else {
        records_.emplace(key, std::move(record));
        if (logging)
            log_.LogLine(5, fmt::format("{} Adding to cache: {}, TTL={}", prefix, description, left));
    }
}

void MxDnsCache::AddNegativeEntry(std::string_view prefix, std::string_view name, bool mx, bool ns,
                                  bool timedOut) {
    // A name-server query takes precedence over mx, and timedOut matters only for addresses.
    if (ns)
        AddToCache(prefix, kNegativeTtl, kDnsKindNameServer, name, 0xFFFFFFFF);
    else if (mx)
        AddToCache(prefix, kNegativeTtl, kDnsKindMailExchanger, name, 0);
    else
        AddToCache(prefix, kNegativeTtl, kDnsKindAddress, name,
                   timedOut ? kDnsGivenUpAddress : kDnsNoAddress);
}

void MxDnsCache::RemoveRecord(int kind, std::string_view name) {
    KvLockGuard hold(lock_);
    // Stored keys are lower case, so the name must be too; a missing key is ignored.
    records_.erase(MakeCacheKey(kind, name));
}

const MxDnsRecord* MxDnsCache::Find(int kind, std::string_view name) const {
    // The lock ends on return, so a caller that reads the record holds GetLock() itself. Expiry is
    // not checked: an overdue record is still found until ExpireRecords removes it.
    KvLockGuard hold(lock_);
    auto found = records_.find(MakeCacheKey(kind, name));
    return found == records_.end() ? nullptr : &found->second;
}

void MxDnsCache::ExpireRecords() {
    KvLockGuard hold(lock_);
    const int64_t now = Now();
    for (auto it = records_.begin(); it != records_.end();) {
        // With an expiry of 1300 the record survives at 1300 and goes at 1301.
        if (now > it->second.expiry) {
            if (log_.WillLogLine(5))
                log_.LogLine(5, fmt::format("Expiring: Name={},Key={}", it->second.name, it->first));
            // Erasing invalidates the iterator, so the loop continues from the one returned.
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t MxDnsCache::Size() const {
    KvLockGuard hold(lock_);
    return records_.size();
}
