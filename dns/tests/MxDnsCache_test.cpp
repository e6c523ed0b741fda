// The record cache: keys, entry order, the TTL floor, negative entries and
// expiry.
#include <gtest/gtest.h>

#include "dns/DnsMessage.h"
#include "dns/MxDnsCache.h"
#include "dns/tests/DnsTestSupport.h"

namespace tarvex::test {
namespace {

// A silent sink for the cache, which must be given one. Refusing in WillLogLine lets the cache
// skip building its lines.
class NoLog : public MxDnsLogSink {
  public:
    bool WillLogLine(int) const override { return false; }
    void LogLine(int, std::string_view) override {}
};

class CacheTest : public testing::Test {
  protected:
    CacheTest() : cache(log) {
        // The cache reads its time from now, so a test moves the clock by changing that member and
        // never sleeps.
        cache.SetClockForTesting([this] { return now; });
    }
    // Only for a record known to be there: the result of Find is used without a null check.
    int64_t ExpiryOf(int kind, const std::string& name) { return cache.Find(kind, name)->expiry; }

    // Declared before cache because the constructor passes it on, and so also destroyed after it.
    NoLog log;
    MxDnsCache cache;
    int64_t now = 1'700'000'000;
};

// The prefix keeps records of different kinds apart under one name. Kind 9 is unknown and gets an
// empty key.
TEST_F(CacheTest, Keys) {
    EXPECT_EQ(MxDnsCache::MakeCacheKey(kDnsKindAddress, "a.org"), "AD-a.org");
    EXPECT_EQ(MxDnsCache::MakeCacheKey(kDnsKindCanonicalName, "a.org"), "CN-a.org");
    EXPECT_EQ(MxDnsCache::MakeCacheKey(kDnsKindMailExchanger, "a.org"), "MX-a.org");
    EXPECT_EQ(MxDnsCache::MakeCacheKey(kDnsKindNameServer, "a.org"), "NS-a.org");
    EXPECT_EQ(MxDnsCache::MakeCacheKey(kDnsKindZoneAuthority, "a.org"), "SOA-a.org");
    EXPECT_EQ(MxDnsCache::MakeCacheKey(9, "a.org"), "");
}

// 60 seconds are raised to 300, while 86400 stay as they are. 0x80000000 has the top bit set,
// counts as 0, and so also ends up at 300.
TEST_F(CacheTest, TimeToLiveHasAFloorOf300Seconds) {
    cache.AddToCache("", 60, kDnsKindAddress, "short.org", Ip("192.0.2.1"));
    cache.AddToCache("", 86400, kDnsKindAddress, "long.org", Ip("192.0.2.2"));
    cache.AddToCache("", 0x80000000u, kDnsKindAddress, "huge.org", Ip("192.0.2.3"));  // RFC 2181: read as 0
    EXPECT_EQ(ExpiryOf(kDnsKindAddress, "short.org"), now + 300);
    EXPECT_EQ(ExpiryOf(kDnsKindAddress, "long.org"), now + 86400);
    EXPECT_EQ(ExpiryOf(kDnsKindAddress, "huge.org"), now + 300);
}

// Host.org and host.org are one key. The second address takes over both value and expiry, counted
// from the later time, and no second record appears.
TEST_F(CacheTest, AnAddressIsReplacedByTheNextOne) {
    cache.AddToCache("", 600, kDnsKindAddress, "Host.org", Ip("192.0.2.1"));
    now += 100;
    cache.AddToCache("", 600, kDnsKindAddress, "host.org", Ip("192.0.2.2"));
    const MxDnsRecord* r = cache.Find(kDnsKindAddress, "host.org");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DottedAddress(r->value), "192.0.2.2");
    EXPECT_EQ(r->expiry, now + 600);
    EXPECT_EQ(cache.Size(), 1u);
}

// The preference is written with six digits so that sorting the texts sorts the numbers: "000005"
// comes before "000010", whereas "5" would come after "10". The equal entry is kept twice, and
// value counts all four. The later TTL of 9000 does not extend the record.
TEST_F(CacheTest, ExchangersSortByPreferenceThenHostAndKeepTheFirstExpiry) {
    cache.AddToCache("", 600, kDnsKindMailExchanger, "d.org", 10, "mx2.d.org");
    const int64_t first = ExpiryOf(kDnsKindMailExchanger, "d.org");
    now += 50;
    cache.AddToCache("", 9000, kDnsKindMailExchanger, "d.org", 5, "mx1.d.org");
    cache.AddToCache("", 600, kDnsKindMailExchanger, "d.org", 10, "MX0.d.org");
    cache.AddToCache("", 600, kDnsKindMailExchanger, "d.org", 5, "mx1.d.org");
    const MxDnsRecord* r = cache.Find(kDnsKindMailExchanger, "d.org");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->entries, (std::vector<std::string>{"000005:mx1.d.org", "000005:mx1.d.org",
                                                    "000010:MX0.d.org", "000010:mx2.d.org"}));
    EXPECT_EQ(r->value, 4u);
    EXPECT_EQ(r->expiry, first);
    EXPECT_EQ(MxDnsRecord::EntryHost(r->entries[2]), "MX0.d.org");
}

// The first flag makes an exchanger record, the second a name server record, and without either it
// is an address. The last flag tells a given-up address from one that does not exist. These
// entries last 1800 seconds.
TEST_F(CacheTest, NegativeEntries) {
    cache.AddNegativeEntry("", "none.org", false, false, false);
    cache.AddNegativeEntry("", "slow.org", false, false, true);
    cache.AddNegativeEntry("", "nomx.org", true, false, false);
    cache.AddNegativeEntry("", "nons.org", false, true, false);
    EXPECT_EQ(cache.Find(kDnsKindAddress, "none.org")->value, kDnsNoAddress);
    EXPECT_EQ(cache.Find(kDnsKindAddress, "slow.org")->value, kDnsGivenUpAddress);
    EXPECT_EQ(cache.Find(kDnsKindMailExchanger, "nomx.org")->entries, std::vector<std::string>{"000000:"});
    EXPECT_EQ(cache.Find(kDnsKindNameServer, "nons.org")->entries, std::vector<std::string>{"-00001:"});
    EXPECT_EQ(ExpiryOf(kDnsKindAddress, "none.org"), now + 1800);
}

// 50 addresses, kept.org and the alias make 52 records. A record goes only once the time is past
// its expiry: at +300 all stay, at +301 the 51 with a TTL of 300 go.
TEST_F(CacheTest, ExpiryRemovesEveryStaleRecordInOnePass) {
    for (int i = 0; i < 50; ++i) cache.AddToCache("", 300, kDnsKindAddress, fmt::format("h{}.org", i), 1);
    cache.AddToCache("", 400, kDnsKindAddress, "kept.org", 1);
    cache.AddToCache("", 300, kDnsKindCanonicalName, "alias.org", 0, "kept.org");
    cache.AddToCache("", 300, 9, "x", 0);  // an unknown kind is not stored
    now += 300;                            // not yet: now equals the expiry
    cache.ExpireRecords();
    EXPECT_EQ(cache.Size(), 52u);
    now += 1;
    cache.ExpireRecords();
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_NE(cache.Find(kDnsKindAddress, "kept.org"), nullptr);
    cache.RemoveRecord(kDnsKindAddress, "kept.org");
    EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace tarvex::test
