// The DNS client over a transport the test controls: matching responses to
// queries, negative answers and temporary failures, referrals, bailiwick,
// exchangers and their addresses, time-outs, and hostile responses.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>
#include <set>

#include "dns/MxDnsConnection.h"
#include "dns/tests/CaseName.h"
#include "dns/tests/DnsTestSupport.h"

namespace tarvex::test {
namespace {

using tarvex::test::PrintTo;  // table cases print as their descriptions

using namespace std::chrono_literals;

// Drives one client step by step. Ask starts a request, the test reads the query the transport
// recorded, and AnswerLast or Deliver feeds a response back. Without a responder nothing is
// answered by itself.
class ClientTest : public testing::Test {
  protected:
    // Builds a new client over a new transport, replacing the one from SetUp. The old client goes
    // first, and with it the transport it owns.
    void Make(uint32_t timeoutMs = 20000, FakeTransport::Responder responder = {}) {
        client.reset();
        auto t = std::make_unique<FakeTransport>(std::move(responder));
        // Taken before the move below, after which the client owns the transport and t is empty.
        transport = t.get();
        client =
            std::make_unique<LoggingClient>(Ip("127.0.0.1"), Ip("127.0.0.9"), 53, timeoutMs, std::move(t));
        ASSERT_TRUE(client->StartStream(50));
    }
    void SetUp() override { Make(); }

    // The callback may run before StartRequest returns, for a cached or impossible name. The
    // returned outcome can therefore already be complete.
    Outcome& Ask(const std::string& name, bool mx, bool withNames = true) {
        // A deque keeps references to its elements valid while more are appended. With a vector,
        // the callbacks of earlier requests would write to freed memory.
        Outcome& o = outcomes.emplace_back();
        client->StartRequest(name, false, mx, o.Callback(), false, withNames);
        return o;
    }
    // The response to the last query, from where it went.
    void AnswerLast(const Response& r) { transport->Answer(transport->Last(), r); }

    std::deque<Outcome> outcomes;  // outlive the client
    // Not owned. It is valid as long as the client it was handed to, and Make sets it anew.
    FakeTransport* transport = nullptr;
    std::unique_ptr<LoggingClient> client;
};

// Everything needed is in the cache, so the callback has run when Ask returns. The exchangers are
// stored worst first and come out by preference, and "D.test." finds them despite the capital and
// the dot.
TEST_F(ClientTest, ACachedLookupAnswersBeforeReturningWithoutADatagram) {
    MxDnsCache& cache = client->GetCache();
    cache.AddToCache("", 600, kDnsKindMailExchanger, "d.test", 20, "mx2.d.test");
    cache.AddToCache("", 600, kDnsKindMailExchanger, "d.test", 10, "mx1.d.test");
    cache.AddToCache("", 600, kDnsKindAddress, "mx1.d.test", Ip("192.0.2.1"));
    cache.AddToCache("", 600, kDnsKindAddress, "mx2.d.test", Ip("192.0.2.2"));
    Outcome& o = Ask("D.test.", true);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "192.0.2.1(mx1.d.test),192.0.2.2(mx2.d.test)");
    // Without names, the parentheses with the host are left out.
    Outcome& bare = Ask("d.test", true, false);
    EXPECT_EQ(bare.text, "192.0.2.1,192.0.2.2");
    EXPECT_EQ(transport->SentCount(), 0u);
    EXPECT_EQ(client->GetRequestCount(), 0u);
}

// "Mail..Example.TEST." is asked for as "mail.example.test". The cache key uses this form too, so
// other spellings find the same record.
TEST_F(ClientTest, NamesLoseTheTrailingDotAndEmptyLabels) {
    Outcome& o = Ask("Mail..Example.TEST.", false);
    ASSERT_EQ(transport->SentCount(), 1u);
    const SentQuery q = transport->Last();
    EXPECT_EQ(q.name, "mail.example.test");
    EXPECT_EQ(q.type, kDnsTypeA);
    EXPECT_EQ(DottedAddress(q.destination.sin_addr.s_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(q.destination.sin_port), 53);
    Response r = q.Reply();
    r.answers = {Rr::A("mail.example.test", "192.0.2.7")};
    transport->Answer(q, r);
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.text, "192.0.2.7(mail.example.test)");
    EXPECT_NE(client->GetCache().Find(kDnsKindAddress, "mail.example.test"), nullptr);
    // The socket belongs to the query and is closed once the request is done.
    EXPECT_TRUE(transport->OpenSockets().empty());
}

// None of the 300 queries is answered, so all are in flight together. Ids must then differ, and a
// socket for each means that a response has to hit the right one as well.
TEST_F(ClientTest, QueryIdsAreRandomAndEachQueryHasItsOwnSocket) {
    for (int i = 0; i < 300; ++i) Ask(fmt::format("h{}.test", i), false);
    const auto sent = transport->Sent();
    ASSERT_EQ(sent.size(), 300u);
    std::set<uint16_t> ids;
    std::set<DnsSocketId> sockets;
    int sequential = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ids.insert(sent[i].id);
        sockets.insert(sent[i].socket);
        // Counts neighbours that step by one, with the cast wrapping 65535 to 0. Random ids do
        // this about once in 65536 pairs, so fewer than 5 leaves room for chance while a counter
        // would give 299.
        if (i > 0 && sent[i].id == static_cast<uint16_t>(sent[i - 1].id + 1)) ++sequential;
    }
    EXPECT_EQ(ids.size(), 300u);  // unique among the queries in flight
    EXPECT_EQ(sockets.size(), 300u);
    EXPECT_LT(sequential, 5);
}

// A mismatch must not end the request, or any stray datagram could make a lookup fail. The proper
// response is delivered last, and must still be accepted.
TEST_F(ClientTest, ResponsesThatDoNotMatchAreDroppedAndTheRealOneStillCounts) {
    Outcome& o = Ask("host.test", false);
    const SentQuery q = transport->Last();
    Response good = q.Reply();
    good.answers = {Rr::A("host.test", "192.0.2.7")};
    // One deviation from the good response. change may alter the message, the receiving socket or
    // the source address, and everything else stays right, so each check is tested alone.
    struct Forgery {
        const char* what;
        std::function<void(Response&, DnsSocketId&, sockaddr_in&)> change;
    } forgeries[] = {
        {"other id", [](Response& r, DnsSocketId&, sockaddr_in&) { r.id ^= 1; }},
        {"other address",
         [](Response&, DnsSocketId&, sockaddr_in& s) { s.sin_addr.s_addr = Ip("127.0.0.2"); }},
        {"other port", [](Response&, DnsSocketId&, sockaddr_in& s) { s.sin_port = htons(5353); }},
        {"other socket", [](Response&, DnsSocketId& socket, sockaddr_in&) { ++socket; }},
        {"other name", [](Response& r, DnsSocketId&, sockaddr_in&) { r.qname = "other.test"; }},
        {"other type", [](Response& r, DnsSocketId&, sockaddr_in&) { r.qtype = kDnsTypeMx; }},
        {"other class", [](Response& r, DnsSocketId&, sockaddr_in&) { r.qclass = 3; }},
        {"a query", [](Response& r, DnsSocketId&, sockaddr_in&) { r.flags = kRd; }},
    };
    for (const Forgery& f : forgeries) {
        Response forged = good;
        // An address that differs from the good one, so a forgery that got through would show in
        // the result.
        forged.answers = {Rr::A("host.test", "6.6.6.6")};
        DnsSocketId socket = q.socket;
        sockaddr_in source = q.destination;
        f.change(forged, socket, source);
        transport->Deliver(socket, forged.Build(), source);
        EXPECT_EQ(o.calls, 0) << f.what;
    }
    // Bounds broken: the records are cut short.
    Bytes cut = good.Build();
    // Two bytes less cut into the last record. The next datagram has 11 bytes, one short of the 12
    // of a DNS header.
    cut.resize(cut.size() - 2);
    transport->Deliver(q.socket, cut, q.destination);
    transport->Deliver(q.socket, Bytes(cut.begin(), cut.begin() + 11), q.destination);
    EXPECT_EQ(o.calls, 0);
    EXPECT_TRUE(client->Logged("Received unexpected DNS response"));
    EXPECT_TRUE(client->Logged("Received malformed DNS response"));
    // Dropping a response also means keeping its records out of the cache, where they would answer
    // later requests.
    EXPECT_EQ(client->GetCache().Find(kDnsKindAddress, "host.test"), nullptr);

    transport->Answer(q, good);
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "192.0.2.7(host.test)");
}

// The exchanger comes without its address, so the request sends a second query under a new id.
// From then on, the id of the first query no longer counts.
TEST_F(ClientTest, AnAnswerToAnEarlierQueryOfTheRequestIsDropped) {
    Outcome& o = Ask("d.test", true);
    const SentQuery mxQuery = transport->Last();
    Response mx = mxQuery.Reply();
    mx.answers = {Rr::Mx("d.test", 10, "mx.d.test")};
    transport->Answer(mxQuery, mx);
    ASSERT_EQ(transport->SentCount(), 2u);
    const SentQuery aQuery = transport->Last();
    EXPECT_EQ(aQuery.name, "mx.d.test");
    EXPECT_NE(aQuery.id, mxQuery.id);
    // Everything in this datagram was right a moment ago. Accepting it again would run the
    // exchanger step twice.
    transport->Answer(mxQuery, mx);  // late duplicate
    EXPECT_EQ(o.calls, 0);
    Response a = aQuery.Reply();
    a.answers = {Rr::A("mx.d.test", "192.0.2.3")};
    transport->Answer(aQuery, a);
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.text, "192.0.2.3(mx.d.test)");
}

// One way for a server to say that there is nothing, with the header flags and result code of the
// response and the text the caller gets.
struct NegativeCase {
    const char* what;
    bool mx;
    int rcode;
    uint16_t flags;
    bool withSoa;
    const char* result;
};

class NegativeAnswer : public ClientTest, public testing::WithParamInterface<NegativeCase> {};

// An empty answer could also be the start of a referral. Here the client must take it as final, so
// the count of sent queries stays at 1, even for the second request.
TEST_P(NegativeAnswer, IsCachedAndNeverAReferral) {
    const NegativeCase& c = GetParam();
    Outcome& o = Ask("gone.test", c.mx);
    Response r = transport->Last().Reply(c.rcode, c.flags);
    // An SOA record in the authority section marks an empty answer as negative, where NS records
    // would make it a referral.
    if (c.withSoa) r.authority = {Rr::Soa("test")};
    AnswerLast(r);
    ASSERT_TRUE(o.Wait()) << c.what;
    EXPECT_EQ(o.code, 0) << c.what;
    EXPECT_EQ(o.text, c.result) << c.what;
    EXPECT_EQ(transport->SentCount(), 1u) << c.what;
    EXPECT_NE(client->GetCache().Find(c.mx ? kDnsKindMailExchanger : kDnsKindAddress, "gone.test"), nullptr);
    // The negative entry answers the next request at once.
    Outcome& again = Ask("gone.test", c.mx);
    EXPECT_EQ(again.text, c.result) << c.what;
    EXPECT_EQ(transport->SentCount(), 1u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NegativeAnswer,
    testing::Values(NegativeCase{"NXDOMAIN with SOA", false, 3, kQr | kRd | kRa, true, "0.0.0.0(gone.test)"},
                    NegativeCase{"NXDOMAIN, no SOA", false, 3, kQr | kRd | kRa, false, "0.0.0.0(gone.test)"},
                    NegativeCase{"NODATA with SOA", false, 0, kQr | kRd | kRa, true, "0.0.0.0(gone.test)"},
                    NegativeCase{"authoritative, empty", false, 0, kQr | kAa, false, "0.0.0.0(gone.test)"},
                    NegativeCase{"no exchanger: NXDOMAIN", true, 3, kQr | kRd | kRa, true, ""},
                    NegativeCase{"no exchanger: NODATA", true, 0, kQr | kRd | kRa, true, ""}),
    CaseName());

// Error codes reach the caller as the code and as "*" with the code, so 2 becomes "*2". A
// truncated response gives code 0 with "timeout". None of them says anything about the name, so
// nothing may be cached.
TEST_F(ClientTest, ServerFailuresAndTruncationAreTemporary) {
    struct {
        int rcode;
        uint16_t flags;
        int code;
        const char* text;
    } cases[] = {{2, kQr | kRd | kRa, 2, "*2"},
                 {5, kQr | kRd | kRa, 5, "*5"},
                 {4, kQr | kRd | kRa, 4, "*4"},
                 {0, kQr | kRd | kRa | kTc, 0, "timeout"}};
    for (const auto& c : cases) {
        Outcome& o = Ask("flaky.test", true);
        Response r = transport->Last().Reply(c.rcode, c.flags);
        r.answers = {Rr::Mx("flaky.test", 10, "mx.flaky.test")};  // never used
        // Only the truncated response keeps its record, to show that even a readable one is
        // ignored.
        if (c.rcode) r.answers.clear();
        AnswerLast(r);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.text, c.text);
        // An entry left here would answer the next round from the cache, and its query would never
        // be sent.
        EXPECT_EQ(client->GetCache().Find(kDnsKindMailExchanger, "flaky.test"), nullptr);
    }
    // Truncated, with its records cut short: at once, not after the time-out.
    Outcome& cut = Ask("flaky.test", true);
    Response r = transport->Last().Reply(0, kQr | kRd | kRa | kTc);
    r.answers = {Rr::Mx("flaky.test", 10, "mx.flaky.test")};
    Bytes b = r.Build();
    // Cutting five bytes breaks the last record. A broken response is otherwise dropped and the
    // request left waiting, so the truncation flag has to be looked at before the records are
    // read.
    b.resize(b.size() - 5);
    transport->Deliver(transport->Last().socket, b, transport->Last().destination);
    EXPECT_EQ(cut.calls, 1);
    EXPECT_EQ(cut.text, "timeout");
}

TEST_F(ClientTest, AReferralIsFollowedAndOnlyItsBailiwickIsKept) {
    Outcome& o = Ask("host.sub.test", false);
    const SentQuery first = transport->Last();
    Response referral = first.Reply(0, kQr | kRd);
    referral.authority = {Rr::Ns("sub.test", "ns.sub.test")};
    // The first address belongs to the delegated server and is needed to go on. The second has
    // nothing to do with the question, and must not reach the cache.
    referral.additional = {Rr::A("ns.sub.test", "127.0.0.2"), Rr::A("www.bank.test", "6.6.6.6")};
    transport->Answer(first, referral);
    ASSERT_EQ(transport->SentCount(), 2u);
    const SentQuery second = transport->Last();
    EXPECT_EQ(second.name, "host.sub.test");
    EXPECT_EQ(DottedAddress(second.destination.sin_addr.s_addr), "127.0.0.2");
    EXPECT_EQ(o.calls, 0);

    Response answer = second.Reply(0, kQr | kAa);
    // The second server speaks for sub.test, so host.sub.test and other.sub.test count, and both
    // names below bank.test do not.
    answer.answers = {Rr::A("host.sub.test", "192.0.2.5"), Rr::A("www.bank.test", "6.6.6.7")};
    answer.additional = {Rr::A("other.sub.test", "192.0.2.6"), Rr::A("mx.bank.test", "6.6.6.8")};
    transport->Answer(second, answer);
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.text, "192.0.2.5(host.sub.test)");
    MxDnsCache& cache = client->GetCache();
    EXPECT_NE(cache.Find(kDnsKindAddress, "ns.sub.test"), nullptr);     // the referral's glue
    EXPECT_NE(cache.Find(kDnsKindAddress, "other.sub.test"), nullptr);  // inside the zone
    EXPECT_EQ(cache.Find(kDnsKindAddress, "www.bank.test"), nullptr);
    EXPECT_EQ(cache.Find(kDnsKindAddress, "mx.bank.test"), nullptr);
}

// Two chains that would never end by themselves. Both finish with "timeout", as the failure lies
// with the servers and says nothing about the name.
TEST_F(ClientTest, ReferralsThatGoNowhereAreTemporaryFailures) {
    // Upward: the delegated server points back at a zone above its own.
    Outcome& up = Ask("host.sub.test", false);
    Response referral = transport->Last().Reply(0, kQr | kRd);
    referral.authority = {Rr::Ns("sub.test", "ns.sub.test")};
    referral.additional = {Rr::A("ns.sub.test", "127.0.0.2")};
    AnswerLast(referral);
    Response back = transport->Last().Reply(0, kQr);
    // The server was reached as the one for sub.test, so a delegation to test leads back up.
    // Following it could go round in circles.
    back.authority = {Rr::Ns("test", "ns.test")};
    back.additional = {Rr::A("ns.test", "127.0.0.1")};
    AnswerLast(back);
    ASSERT_TRUE(up.Wait());
    EXPECT_EQ(up.text, "timeout");

    // Endless: each server hands on to a zone one label longer.
    std::string name = "host";
    for (int i = 0; i < 12; ++i) name += fmt::format(".l{}", i);
    name += ".deep";
    Outcome& deep = Ask(name, false);
    std::string zone = "deep";
    // The bound of 20 only stops the test itself if the client should follow for ever. The
    // client's own limit has to end the request before that.
    for (int step = 0; step < 20 && deep.calls == 0; ++step) {
        // Puts one more label in front of the zone. The search starts just before the dot in front
        // of the current zone, so "deep" becomes "l11.deep" and then "l10.l11.deep".
        zone = name.substr(name.rfind('.', name.size() - zone.size() - 2) + 1);
        Response r = transport->Last().Reply(0, kQr);
        r.authority = {Rr::Ns(zone, "ns." + zone)};
        r.additional = {Rr::A("ns." + zone, fmt::format("127.0.1.{}", step + 1).c_str())};
        AnswerLast(r);
    }
    ASSERT_TRUE(deep.Wait());
    EXPECT_EQ(deep.text, "timeout");
    // Two queries belong to the first part and one opens the second. After that come at most
    // kMaxReferrals, with one to spare.
    EXPECT_LE(transport->SentCount(), 2u + 1 + MxDnsConnection::kMaxReferrals + 1);
}

TEST_F(ClientTest, ExchangersOutsideTheDomainAreAskedForSeparately) {
    Outcome& o = Ask("d.test", true);
    Response r = transport->Last().Reply();
    r.answers = {Rr::Mx("d.test", 10, "mx.provider.test"), Rr::A("bank.test", "6.6.6.6")};
    r.additional = {Rr::A("mx.provider.test", "6.6.6.7")};
    AnswerLast(r);
    ASSERT_EQ(transport->SentCount(), 2u);
    EXPECT_EQ(transport->Last().name, "mx.provider.test");
    EXPECT_EQ(client->GetCache().Find(kDnsKindAddress, "bank.test"), nullptr);
    Response a = transport->Last().Reply();
    a.answers = {Rr::A("mx.provider.test", "192.0.2.8")};
    AnswerLast(a);
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.text, "192.0.2.8(mx.provider.test)");
}

// A zone answered by the transport itself.
class ZoneTest : public ClientTest {
  protected:
    void SetUp() override { Use(2000); }
    // The responder looks at zone for every query, so records added after this call are found too.
    // A test calls it again only to change the time-out.
    void Use(uint32_t timeoutMs) {
        Make(timeoutMs, [this](const SentQuery& q) { return zone.Answer(q); });
    }
    // Waits up to ten seconds for the result. A code other than 0 is put into the text, so a
    // comparison with an expected address fails and shows the code.
    std::string Resolve(const std::string& name, bool mx) {
        Outcome& o = Ask(name, mx);
        EXPECT_TRUE(o.Wait(10000)) << name;
        return o.code == 0 ? o.text : fmt::format("code {}: {}", o.code, o.text);
    }
    ZoneTable zone;
};

TEST_F(ZoneTest, ExchangersInPreferenceOrderWithTheirCanonicalNames) {
    zone.Add(Rr::Mx("d.test", 20, "backup.d.test"));
    zone.Add(Rr::Mx("d.test", 10, "alias.d.test"));
    zone.Add(Rr::Mx("d.test", 30, "none.d.test"));
    zone.Add(Rr::Cname("alias.d.test", "real.d.test"));
    zone.Add(Rr::A("real.d.test", "192.0.2.1"));
    zone.Add(Rr::A("backup.d.test", "192.0.2.2"));
    EXPECT_EQ(Resolve("d.test", true), "192.0.2.1(real.d.test),192.0.2.2(backup.d.test),0.0.0.0");
    // A mail-exchanger request for a canonical name's alias follows its
    // exchangers; an address request its address.
    zone.Add(Rr::Cname("www.test", "d.test"));
    zone.Add(Rr::A("d.test", "192.0.2.9"));
    EXPECT_EQ(Resolve("www.test", true), "192.0.2.1(real.d.test),192.0.2.2(backup.d.test),0.0.0.0");
    EXPECT_EQ(Resolve("www.test", false), "192.0.2.9(d.test)");
    EXPECT_EQ(Resolve("alias.d.test", false), "192.0.2.1(real.d.test)");
}

// a.test and b.test point at each other. The request has to notice and end with an empty text, not
// "timeout", since asking again would give the same circle.
TEST_F(ZoneTest, CanonicalNamesThatLoopEnd) {
    zone.Add(Rr::Cname("a.test", "b.test"));
    zone.Add(Rr::Cname("b.test", "a.test"));
    EXPECT_EQ(Resolve("a.test", false), "");
    EXPECT_EQ(Resolve("b.test", true), "");
}

// A failed address lookup for one exchanger must not cost the domain the others. The given-up mark
// in the cache lets the request go past it.
TEST_F(ZoneTest, AnExchangerThatFailsIsGivenUpAndTheOthersStand) {
    zone.Add(Rr::Mx("d.test", 10, "broken.d.test"));
    zone.Add(Rr::Mx("d.test", 20, "good.d.test"));
    zone.Add(Rr::A("good.d.test", "192.0.2.2"));
    zone.rcodes["broken.d.test"] = 2;  // SERVFAIL for its address
    EXPECT_EQ(Resolve("d.test", true), "192.0.2.2(good.d.test)");
    EXPECT_EQ(client->GetCache().Find(kDnsKindAddress, "broken.d.test")->value, kDnsGivenUpAddress);
    // Every exchanger given up: temporary, not "no exchanger".
    zone.Add(Rr::Mx("e.test", 10, "broken.d.test"));
    // The only exchanger of e.test is the one marked given up above. An empty text would claim
    // that the domain has no exchanger, so the result must be "timeout".
    EXPECT_EQ(Resolve("e.test", true), "timeout");
}

// The lower bound shows that the client waited its 300 ms. The upper one is generous, to allow for
// a busy machine.
TEST_F(ZoneTest, NoResponseEndsWithTimeoutAfterTheTimeOut) {
    Use(300);
    zone.silent = {"dead.test"};
    const auto start = std::chrono::steady_clock::now();
    Outcome& o = Ask("dead.test", true);
    ASSERT_TRUE(o.Wait(5000));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "timeout");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3000ms);
    // A request that timed out must also leave the table of open requests, or silent servers would
    // fill it up.
    EXPECT_EQ(client->GetRequestCount(), 0u);
}

// The time-out ends the query for mx2, not the request. The address found before it is kept, and
// mx3 is still asked for afterwards.
TEST_F(ZoneTest, ATimeOutWhileTheSecondExchangerIsAskedKeepsTheFirst) {
    Use(300);
    zone.Add(Rr::Mx("d.test", 10, "mx1.d.test"));
    zone.Add(Rr::Mx("d.test", 20, "mx2.d.test"));
    zone.Add(Rr::Mx("d.test", 30, "mx3.d.test"));
    zone.Add(Rr::A("mx1.d.test", "192.0.2.1"));
    zone.Add(Rr::A("mx3.d.test", "192.0.2.3"));
    zone.silent = {"mx2.d.test"};
    EXPECT_EQ(Resolve("d.test", true), "192.0.2.1(mx1.d.test),192.0.2.3(mx3.d.test)");
}

// A label of 64 characters is over the limit of 63 that DNS sets. The second name has a comma in
// it. The third is refused as a whole, though each of its labels of 60 fits.
TEST_F(ClientTest, ANameThatCannotBeAskedFailsAtOnce) {
    for (const std::string& name :
         {std::string(64, 'a') + ".test", std::string("bad,name.test"),
          std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".test"}) {
        Outcome& o = Ask(name, true);
        // The callback has run before StartRequest returned, and no query was sent that could time
        // out.
        EXPECT_EQ(o.calls, 1) << name;
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.text, "");
    }
    EXPECT_EQ(transport->SentCount(), 0u);
}

// next.test is cached, so the inner callback runs inside the outer one. The client must be able to
// take a new request at that point, while it is still finishing the first.
TEST_F(ClientTest, ACallbackMayStartTheNextRequest) {
    client->GetCache().AddToCache("", 600, kDnsKindAddress, "next.test", Ip("192.0.2.4"));
    Outcome& inner = outcomes.emplace_back();
    Outcome& outer = outcomes.emplace_back();
    client->StartRequest("first.test", false, false, [&](int code, const std::string& text) {
        outer.Callback()(code, text);
        client->StartRequest("next.test", false, false, inner.Callback());
    });
    Response r = transport->Last().Reply();
    r.answers = {Rr::A("first.test", "192.0.2.3")};
    AnswerLast(r);
    // Without the argument for names, the text is the bare address.
    EXPECT_EQ(outer.text, "192.0.2.3");
    EXPECT_EQ(inner.text, "192.0.2.4");
}

TEST_F(ClientTest, HostileResponsesNeverCrashOrLeakARequest) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(12345);
    for (int round = 0; round < 400; ++round) {
        Outcome& o = Ask(fmt::format("r{}.test", round), true);
        const SentQuery q = transport->Last();
        Response r = q.Reply();
        // Valid records that already strain the client before any damage: a name that is its own
        // alias, and a delegation of the very name that was asked for.
        r.answers = {Rr::Mx(q.name, 10, "mx." + q.name), Rr::Cname(q.name, q.name)};
        r.authority = {Rr::Ns(q.name, "ns." + q.name), Rr::Soa(q.name)};
        r.additional = {Rr::A("mx." + q.name, "192.0.2.1")};
        Bytes b = r.Build();
        // Overwrites six bytes behind the 12-byte header. The id and flags stay intact, so the
        // damage reaches the reading of question and records instead of being turned away at once.
        for (int i = 0; i < 6; ++i) b[12 + random() % (b.size() - 12)] = static_cast<uint8_t>(random());
        // In about a third of the rounds the datagram is also cut, to a length between 12 and one
        // less than it had.
        if (random() % 3 == 0) b.resize(12 + random() % (b.size() - 12));
        transport->Deliver(q.socket, b, q.destination);
        // Whatever that did, the request ends once answered properly.
        for (int i = 0; i < 10 && o.calls == 0; ++i) {
            const SentQuery last = transport->Last();
            // The damaged response may have been dropped, or may have led to further queries. A
            // server failure for the latest query is repeated, up to ten times, until the request
            // ends.
            transport->Answer(last, last.Reply(2));
        }
        // Exactly one call: none would mean a lost request, and two would mean it was finished
        // twice.
        ASSERT_EQ(o.calls, 1) << round;
    }
    EXPECT_EQ(client->GetRequestCount(), 0u);
    EXPECT_TRUE(transport->OpenSockets().empty());
}

// 900 exchangers with their addresses, close to the largest datagram there can be. Without limits,
// a single response could cause hundreds of address queries.
TEST_F(ClientTest, AHugeResponseCostsBoundedWork) {
    Outcome& o = Ask("big.test", true);
    Response r = transport->Last().Reply();
    for (int i = 0; i < 900; ++i) {
        r.answers.push_back(Rr::Mx("big.test", static_cast<uint16_t>(i), fmt::format("m{}.big.test", i)));
        r.additional.push_back(Rr::A(fmt::format("m{}.big.test", i), "192.0.2.1"));
    }
    Bytes b = r.Build();
    // Guards the test itself: if the records were packed much smaller, the case would no longer be
    // a huge one.
    ASSERT_GT(b.size(), 55000u);
    const auto start = std::chrono::steady_clock::now();
    AnswerLast(r);
    // The addresses came after what was kept: every address query is
    // refused until the budget of queries of the request ends it.
    for (int i = 0; i < 100 && o.calls == 0; ++i) AnswerLast(transport->Last().Reply(5));
    // The loop above gives up after 100 refusals, so being finished here means that the client
    // limits its own queries.
    ASSERT_EQ(o.calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const MxDnsRecord* mx = client->GetCache().Find(kDnsKindMailExchanger, "big.test");
    ASSERT_NE(mx, nullptr);
    // The cached record is bounded as well, so later requests for big.test don't have to work
    // through 900 exchangers.
    EXPECT_LE(mx->entries.size(), static_cast<std::size_t>(MxDnsConnection::kMaxRecordsPerResponse));
}

// Opening the transport fails, so StartStream returns false and the transport's own text can be
// fetched as the last error.
TEST_F(ClientTest, AFailedStartIsReported) {
    // The client from SetUp is not needed. Its transport goes with it, so the member transport
    // must not be used in the rest of this test.
    client.reset();
    auto t = std::make_unique<FakeTransport>();
    t->failOpen = true;
    LoggingClient failing(Ip("127.0.0.1"), MxDnsConnection::kNoServer, 53, 1000, std::move(t));
    EXPECT_FALSE(failing.StartStream(50));
    KvString error;
    EXPECT_TRUE(failing.TakeLastError(error));
    EXPECT_EQ(error, "no sockets today");
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// The first server's list is only a hint of where to ask. The same question goes to ns1, whose
// address came along, and that server's list replaces the first one: ns2 disappears and ns3 is
// new.
TEST_F(ClientTest, ANameServerRequestAsksTheZonesOwnServerOnce) {
    Outcome& o = outcomes.emplace_back();
    client->StartRequest("d.test", false, false, o.Callback(), true, false);
    const SentQuery first = transport->Last();
    EXPECT_EQ(first.type, kDnsTypeNs);
    Response r = first.Reply();
    r.answers = {Rr::Ns("d.test", "ns2.d.test"), Rr::Ns("d.test", "ns1.d.test")};
    r.additional = {Rr::A("ns1.d.test", "127.0.0.5")};
    transport->Answer(first, r);
    ASSERT_EQ(transport->SentCount(), 2u);
    const SentQuery second = transport->Last();
    // Of the two servers listed, only ns1 came with an address, so it can be asked without another
    // lookup.
    EXPECT_EQ(DottedAddress(second.destination.sin_addr.s_addr), "127.0.0.5");
    EXPECT_EQ(second.type, kDnsTypeNs);
    Response own = second.Reply(0, kQr | kAa);
    own.answers = {Rr::Ns("d.test", "ns1.d.test"), Rr::Ns("d.test", "ns3.d.test")};
    transport->Answer(second, own);
    ASSERT_TRUE(o.Wait());
    // The names are joined by semicolons. ns3 was unknown until now, yet it is not asked in turn,
    // so the check with the zone's own server happens once.
    EXPECT_EQ(o.text, "ns1.d.test;ns3.d.test");
}

}  // namespace
}  // namespace tarvex::test
