// The resolution module on the real dispatcher, with stand-ins for the
// outgoing queue and the SMTP receiver, and name servers answered by the
// transport from tables of records: settings, the fallback order, the smart
// host, resolution switched off, mail loops, several events in flight, and
// synchronous address requests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "dns/Module_DnsResolution.h"
#include "dns/tests/CaseName.h"
#include "dns/tests/DnsTestSupport.h"
#include "mail/MxMailEvents.h"
#include "mail/tests/MailTestSupport.h"

namespace tarvex::test {
namespace {

using tarvex::test::PrintTo;  // table cases print as their descriptions

using namespace std::chrono_literals;

// A copy of one node of an answer. FakeOutgoing destroys the event inside its handler, so the test
// thread needs values of its own to look at afterwards.
struct Item {
    std::vector<std::string> rcpts;
    std::string host;
    std::string address;
    std::vector<std::string> failedReasons;
};

// Plays the sender of resolve events. Post puts a request on the dispatcher, HandleAsyncEvent
// files the answer under its message id, and Wait blocks the test until that id turns up. The
// answers arrive on a thread other than the test's, so lock_ guards both answers_ and order_.
class FakeOutgoing : public MxEventNotifier {
  public:
    FakeOutgoing() : MxEventNotifier("OutgoingQueue", 3) {}
    void RegisterRequests() override { RegisterAsyncRequest(kEventResolveNode); }
    void RegisterResponses() override { RegisterAsyncResponse(kEventNodeResolved); }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        // The cast is unchecked. It holds because kEventNodeResolved is the one asynchronous
        // response this class registers.
        auto& answer = static_cast<MxEvent_NodeResolved&>(*event);
        std::vector<Item> items;
        for (const auto& node : answer.nodes)
            items.push_back({node->rcpts, node->host, node->address, node->failedReasons});
        // The items are copied before the lock is taken, so a waiting test is held up only for the
        // move into the map.
        std::lock_guard hold(lock_);
        // A second answer for the same id would replace the first here, but order_ would list the
        // id twice.
        answers_[answer.messageId] = std::move(items);
        order_.push_back(answer.messageId);
        changed_.notify_all();
        // The event is consumed here. Nothing stored above points into it, since the strings and
        // vectors were copied out of the nodes.
        event.reset();
        return true;
    }
    void Post(uint32_t id, std::vector<std::string> names, bool command = false) {
        auto e = std::make_unique<MxEvent_ResolveNode>();
        e->messageId = id;
        e->names = std::move(names);
        e->isCommand = command;
        // A null return is taken to mean that the event was accepted. Anything else is recorded as
        // a failure here, and the test goes on to its Wait.
        EXPECT_EQ(PostAsyncEvent(std::move(e)), nullptr);
    }
    // Returns nothing when the limit passes first. The predicate is checked before sleeping, so an
    // answer that has already come returns at once and a limit of 0ms merely polls. Answers stay
    // in the map, which lets a test wait for the same id again.
    std::optional<std::vector<Item>> Wait(uint32_t id, std::chrono::milliseconds limit = 10s) {
        std::unique_lock hold(lock_);
        if (!changed_.wait_for(hold, limit, [&] { return answers_.count(id) > 0; })) return std::nullopt;
        return answers_[id];
    }
    // Message ids in the order their answers arrived, copied under the lock because more may still
    // be coming in.
    std::vector<uint32_t> Order() {
        std::lock_guard hold(lock_);
        return order_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<uint32_t, std::vector<Item>> answers_;
    std::vector<uint32_t> order_;
};

// Plays the party that asks for a single address and blocks until it has it. It registers no
// responses, because a synchronous event carries its result back in the request object.
class FakeReceiver : public MxEventNotifier {
  public:
    FakeReceiver() : MxEventNotifier("SmtpReceiver", 2) {}
    void RegisterRequests() override { RegisterSyncRequest(kEventRequestAddress); }
    void RegisterResponses() override {}
    // The request lives on this stack frame. SendSyncEvent must have filled in the code and the
    // address by the time it returns, as both are read straight afterwards.
    std::pair<int, std::string> Lookup(const std::string& name) {
        MxEvent_RequestAddress request;
        request.name = name;
        SendSyncEvent(request);
        return {request.resultCode, request.resultAddress};
    }
};

// Runs the module under the real dispatcher. A test first changes settings and zones, then calls
// Start, then resolves. Settings written after Start come too late for the checks that core->Start
// makes.
class DnsModuleTest : public testing::Test {
  protected:
    DnsModuleTest() {
        ScratchRoot::Set("DnsResolution", "DnsHostName", "127.0.0.1");
        TarvexDb_SetIntegerProperty("DnsResolution", "DnsRequestTimeout", 400);
        TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", 2525);
    }
    // Tears down in a fixed order: the dispatcher first, while the notifiers it calls still exist,
    // then the notifiers, and the transport factory last.
    ~DnsModuleTest() override {
        // False when the start threw or was never tried through Start, as in the settings tests.
        // There is then no running system to terminate.
        if (started_) MxEventNotifierCore::GetInstance()->TerminateSystem(0);
        outgoing.reset();
        receiver.reset();
        dns.reset();
        // The factory's lambda captures this fixture, so it must not stay installed once the
        // fixture is gone.
        Module_DnsResolution::SetTransportFactoryForTesting({});
    }

    static void SetInt(const char* key, int value) {
        TarvexDb_SetIntegerProperty("DnsResolution", key, value);
    }
    static void SetText(const char* key, const std::string& value) {
        ScratchRoot::Set("DnsResolution", key, value);
    }

    // Zones by server address; queries to other servers go unanswered.
    // `zones` is read by the transport's thread: filled before Start.
    void Start(bool failTransport = false) {
        // Installed before the module is constructed, so that its client gets the fake transport.
        // failTransport is captured by value because the lambda outlives this call.
        Module_DnsResolution::SetTransportFactoryForTesting([this, failTransport] {
            auto t = std::make_unique<FakeTransport>([this](const SentQuery& q) -> std::optional<Bytes> {
                // Counted before the filters below, so a query that gets no answer counts too. A
                // test expecting zero therefore proves that nothing was sent at all.
                ++queries;
                // Names with "dead" or "slow" in them are never answered.
                if (q.name.find("dead") != std::string::npos || q.name.find("slow") != std::string::npos)
                    return std::nullopt;
                // The zone is picked by the server the query went to, which lets the primary and
                // the secondary hold different records. find is used because operator[] would
                // insert an empty zone from the transport's thread, and that zone would then
                // answer instead of staying silent.
                auto zone = zones.find(DottedAddress(q.destination.sin_addr.s_addr));
                if (zone == zones.end()) return std::nullopt;
                return zone->second.Answer(q);
            });
            // Makes the transport refuse to open, which is how a failed client start is brought
            // about.
            t->failOpen = failTransport;
            return t;
        });
        outgoing = std::make_unique<FakeOutgoing>();
        receiver = std::make_unique<FakeReceiver>();
        dns = std::make_unique<Module_DnsResolution>();
        MxEventNotifierCore* core = MxEventNotifierCore::GetInstance();
        // Throws MxExceptions on a bad setting, so settings must be final by now. The three
        // notifiers are constructed before it.
        core->Start("Tarvex-Smtp");
        // Set only after Start has returned. If it throws, the flag stays false and the destructor
        // skips TerminateSystem.
        started_ = true;
        core->StartThreads();
        core->NotifySystemStarted();
    }
    // Posts one event and waits for its answer under a fresh id, so an answer to an earlier event
    // can't be mistaken for this one.
    std::vector<Item> Resolve(std::vector<std::string> names, bool command = false) {
        const uint32_t id = ++nextId_;
        outgoing->Post(id, std::move(names), command);
        auto answer = outgoing->Wait(id);
        EXPECT_TRUE(answer) << "no answer";
        // A missing answer has been recorded as a failure by now. The empty vector only lets the
        // test run on, and looks the same as an answer without items.
        return answer.value_or(std::vector<Item>{});
    }
    // The one item for one recipient.
    Item One(const std::string& rcpt) {
        auto items = Resolve({rcpt});
        EXPECT_EQ(items.size(), 1u);
        return items.empty() ? Item{{}, {}, "<none>", {}} : items[0];
    }
    std::string AddressOf(const std::string& rcpt) { return One(rcpt).address; }
    std::string Log() { return ReadFile(root.dir + "/maillog.txt"); }

    // Declared first and so destroyed last: the scratch directory outlasts the objects below that
    // may still use it.
    ScratchRoot root;
    std::map<std::string, ZoneTable> zones;
    // Atomic because the transport's thread increments it while the test thread reads it.
    std::atomic<int> queries{0};
    std::unique_ptr<FakeOutgoing> outgoing;
    std::unique_ptr<FakeReceiver> receiver;
    std::unique_ptr<Module_DnsResolution> dns;

  private:
    bool started_ = false;
    // Resolve increments before use, so its ids start at 0x101, or 257. That keeps them apart from
    // ids such as 1, 2 and 100 that tests post by hand.
    uint32_t nextId_ = 0x100;
};

// The exchangers are added worst first, so the expected order can only come from sorting by
// preference: 10 is mx1, 20 is mx2.
TEST_F(DnsModuleTest, ExchangersByPreferenceOneItemPerRecipient) {
    ZoneTable& z = zones["127.0.0.1"];
    z.Add(Rr::Mx("a.test", 20, "mx2.a.test"));
    z.Add(Rr::Mx("a.test", 10, "mx1.a.test"));
    z.Add(Rr::A("mx1.a.test", "192.0.2.1"));
    z.Add(Rr::A("mx2.a.test", "192.0.2.2"));
    Start();
    // Three recipients of one domain, one written with a capital. They give three items but a
    // single query, so domains are compared without regard to case.
    const auto items = Resolve({"ann@a.test", "bob@A.test", "cy@a.test"});
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
        EXPECT_TRUE(EqualsNoCase(item.host, "a.test"));
        EXPECT_EQ(item.address, "192.0.2.1(mx1.a.test),192.0.2.2(mx2.a.test)");
        EXPECT_TRUE(item.failedReasons.empty());
    }
    // The recipient keeps its own spelling even though its domain was matched without case.
    EXPECT_EQ(items[1].rcpts, std::vector<std::string>{"bob@A.test"});
    EXPECT_EQ(queries.load(), 1);  // the additional section had the addresses
    const std::string log = Log();
    EXPECT_NE(log.find("Primary Dns Address: 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("Dns Request Timeout: 400ms"), std::string::npos);
    EXPECT_NE(log.find("Dns host a.test resolved to 192.0.2.1(mx1.a.test),192.0.2.2(mx2.a.test)"),
              std::string::npos);
}

TEST_F(DnsModuleTest, FallbackOrderParentThenAddress) {
    ZoneTable& z = zones["127.0.0.1"];
    z.Add(Rr::Mx("b.test", 10, "mx.b.test"));
    z.Add(Rr::A("mx.b.test", "192.0.2.3"));
    z.Add(Rr::A("plain.test", "192.0.2.4"));
    z.Add(Rr::A("sub.plain.test", "192.0.2.5"));
    SetInt("DnsTryParentIfFails", 1);
    Start();
    // No exchanger for a.b.test: its parent's exchangers.
    EXPECT_EQ(AddressOf("x@a.b.test"), "192.0.2.3(mx.b.test)");
    // Two labels have no parent: the address.
    EXPECT_EQ(AddressOf("x@plain.test"), "192.0.2.4(plain.test)");
    // The parent has none either: the address of the name itself.
    EXPECT_EQ(AddressOf("x@sub.plain.test"), "192.0.2.5(sub.plain.test)");
    // Nothing at all: no address, no further fallback.
    EXPECT_EQ(AddressOf("x@gone.test"), "0.0.0.0(gone.test)");
    // The addresses alone don't show which way was taken, so the log must name both fallbacks.
    const std::string log = Log();
    EXPECT_NE(log.find("Dns mx failed, trying parent"), std::string::npos);
    EXPECT_NE(log.find("Dns mx failed, trying address"), std::string::npos);
}

// Once a domain has an exchanger, its own address is out of the question, even if no exchanger can
// be reached. Falling back would deliver mail to a host that the domain did not name for it.
TEST_F(DnsModuleTest, ExchangersWithoutAddressNeverFallBackToTheDomainAddress) {
    ZoneTable& z = zones["127.0.0.1"];
    z.Add(Rr::Mx("c.test", 10, "nowhere.c.test"));
    z.Add(Rr::Mx("c.test", 20, "mx.c.test"));
    z.Add(Rr::A("mx.c.test", "192.0.2.6"));
    z.Add(Rr::Mx("d.test", 10, "nowhere.d.test"));
    z.Add(Rr::A("d.test", "192.0.2.7"));
    Start();
    // The best exchanger has no address and is left out, so the one with preference 20 is the
    // whole answer.
    EXPECT_EQ(AddressOf("x@c.test"), "192.0.2.6(mx.c.test)");
    EXPECT_EQ(AddressOf("x@d.test"), "");
}

TEST_F(DnsModuleTest, TimeOutsTrySecondaryAndStayTemporary) {
    // The primary never answers; the secondary does.
    zones["127.0.0.9"].Add(Rr::Mx("e.test", 10, "mx.e.test"));
    zones["127.0.0.9"].Add(Rr::A("mx.e.test", "192.0.2.8"));
    SetText("DnsSecondHostName", "127.0.0.9");
    Start();
    EXPECT_EQ(AddressOf("x@e.test"), "192.0.2.8(mx.e.test)");
    // Neither: "timeout", for a retry.
    EXPECT_EQ(AddressOf("x@dead.test"), "timeout");
    EXPECT_NE(Log().find("Dns address failed, trying mx secondary"), std::string::npos);
}

TEST_F(DnsModuleTest, AServerFailureIsATimeOutNeverACodeOrAFallback) {
    zones["127.0.0.1"].rcodes["f.test"] = 2;  // SERVFAIL
    zones["127.0.0.1"].rcodes["g.test"] = 5;  // REFUSED
    zones["127.0.0.1"].Add(Rr::A("g.test", "192.0.2.15"));
    Start();
    EXPECT_EQ(AddressOf("x@f.test"), "timeout");
    EXPECT_EQ(AddressOf("x@g.test"), "timeout");
    // The synchronous request passes the server's code through, 2 and "*2", where a resolve event
    // turns the same failure into "timeout".
    EXPECT_EQ(receiver->Lookup("f.test"), (std::pair<int, std::string>{2, "*2"}));
}

TEST_F(DnsModuleTest, RecipientsOfOneDomainShareOneLookup) {
    Start();
    const auto start = std::chrono::steady_clock::now();
    const auto items = Resolve({"a@dead.test", "b@dead.test", "c@dead.test", "d@dead.test"});
    ASSERT_EQ(items.size(), 4u);
    for (const auto& item : items) EXPECT_EQ(item.address, "timeout");
    // Four lookups in a row would take at least 4 x 400 = 1600 ms, so staying below 1500 ms shows
    // that they were shared.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // one time-out, not four
}

TEST_F(DnsModuleTest, AGoodDomainIsAnsweredWhileADeadOneTimesOut) {
    zones["127.0.0.1"].Add(Rr::A("good.test", "192.0.2.9"));
    // Long enough that the good answer, due within 1500 ms, must come while the dead lookup is
    // still waiting for its first time-out.
    SetInt("DnsRequestTimeout", 2000);
    Start();
    outgoing->Post(1, {"x@dead.test"});
    outgoing->Post(2, {"x@good.test"});
    auto good = outgoing->Wait(2, 1500ms);
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)[0].address, "192.0.2.9(good.test)");
    EXPECT_FALSE(outgoing->Wait(1, 0ms));  // still timing out
    auto dead = outgoing->Wait(1);
    ASSERT_TRUE(dead);
    EXPECT_EQ((*dead)[0].address, "timeout");
    // The event posted second is answered first, so events are not held to their posting order.
    EXPECT_EQ(outgoing->Order(), (std::vector<uint32_t>{2, 1}));
}

// The silent lookups occupy every place, and the events beyond the limit must be kept and answered
// later, not dropped.
TEST_F(DnsModuleTest, EventsBeyondTheLimitWaitTheirTurn) {
    zones["127.0.0.1"].Add(Rr::A("good.test", "192.0.2.9"));
    Start();
    const uint32_t count = Module_DnsResolution::kMaxEventsInFlight + 2;
    // Each event has a domain of its own, dead1.test, dead2.test and so on, so no two of them can
    // share a lookup.
    for (uint32_t id = 1; id <= count; ++id) outgoing->Post(id, {fmt::format("x@dead{}.test", id)});
    outgoing->Post(100, {"x@good.test"});
    for (uint32_t id = 1; id <= count; ++id) ASSERT_TRUE(outgoing->Wait(id)) << id;
    ASSERT_TRUE(outgoing->Wait(100));
    EXPECT_NE(Log().find("DNS request added to end of queue."), std::string::npos);
}

TEST_F(DnsModuleTest, SmartHostTakesEverythingEvenWithResolutionOff) {
    SetText("DnsHostName", "0.0.0.0");
    SetInt("DnsForward", 1);
    SetText("DnsSmartHost", "192.0.2.25");
    Start();
    const auto items = Resolve({"a@x.test", "b@y.test", "c@z.test"});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].host, "smarthost");
    EXPECT_EQ(items[0].address, "192.0.2.25");
    EXPECT_EQ(items[0].rcpts, (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
    EXPECT_EQ(queries.load(), 0);
    EXPECT_NE(Log().find("Remote Host To Forward To: 192.0.2.25"), std::string::npos);
}

TEST_F(DnsModuleTest, ResolutionOffAnswersWithoutItems) {
    SetText("DnsHostName", "0.0.0.0");
    Start();
    // An empty result here means an answer without items. Had no answer come, Resolve would have
    // recorded a failure.
    EXPECT_TRUE(Resolve({"a@x.test", "b@y.test"}).empty());
    EXPECT_EQ(receiver->Lookup("2.0.0.127.bl.test").first, 2);
    EXPECT_EQ(queries.load(), 0);
}

// The zones cover this host as best exchanger, as backup, as plain address of a domain without
// exchangers, and an exchanger at 0.0.0.0. Exchangers less preferred than this host go as well,
// since passing mail to a backup would only bring it back.
TEST_F(DnsModuleTest, MailThatLoopsBackToThisHostFails) {
    ZoneTable& z = zones["127.0.0.1"];
    z.Add(Rr::Mx("self.test", 10, "mx.self.test"));
    z.Add(Rr::Mx("self.test", 20, "backup.self.test"));
    z.Add(Rr::A("mx.self.test", "127.0.0.1"));
    z.Add(Rr::A("backup.self.test", "192.0.2.10"));
    z.Add(Rr::Mx("backup.test", 10, "primary.backup.test"));
    z.Add(Rr::Mx("backup.test", 20, "us.backup.test"));
    z.Add(Rr::A("primary.backup.test", "192.0.2.11"));
    z.Add(Rr::A("us.backup.test", "127.0.0.2"));
    z.Add(Rr::A("local.test", "127.0.0.3"));
    z.Add(Rr::Mx("zero.test", 10, "zero.zero.test"));
    z.Add(Rr::A("zero.zero.test", "0.0.0.0"));
    // Replaces the 2525 of the fixture. The loop check applies when the server listens on the port
    // that other hosts deliver to.
    TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", 25);
    Start();
    // This host is the best exchanger: it and every one after it are out.
    const Item self = One("x@self.test");
    EXPECT_EQ(self.address, "");
    EXPECT_EQ(self.failedReasons,
              std::vector<std::string>{"550 5.4.6 Mail for self.test loops back to this host"});
    // A backup exchanger on this host hands on to the better one.
    EXPECT_EQ(AddressOf("x@backup.test"), "192.0.2.11(primary.backup.test)");
    EXPECT_EQ(AddressOf("x@local.test"), "");
    EXPECT_EQ(AddressOf("x@zero.test"), "");
}

TEST_F(DnsModuleTest, ThisHostIsAPeerWhenTheServerListensElsewhere) {
    zones["127.0.0.1"].Add(Rr::A("local.test", "127.0.0.3"));
    Start();  // SmtpHostPort 2525
    EXPECT_EQ(AddressOf("x@local.test"), "127.0.0.3(local.test)");
}

TEST_F(DnsModuleTest, ASmartHostOnThisHostLoops) {
    SetInt("DnsForward", 1);
    SetText("DnsSmartHost", "127.0.0.1");
    TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", 25);
    Start();
    const Item item = One("a@x.test");
    EXPECT_EQ(item.address, "");
    EXPECT_EQ(item.failedReasons,
              std::vector<std::string>{"550 5.4.6 Smart host 127.0.0.1 is this host: mail loops back to it"});
}

TEST_F(DnsModuleTest, CommandEventsAndOddRecipients) {
    zones["127.0.0.1"].Add(Rr::A("relay.test", "192.0.2.12"));
    Start();
    // In a command event the names are hosts, not recipients. The item therefore carries one empty
    // recipient and the host as given.
    auto command = Resolve({"relay.test"}, true);
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0].rcpts, std::vector<std::string>{""});
    EXPECT_EQ(command[0].host, "relay.test");
    EXPECT_EQ(command[0].address, "192.0.2.12(relay.test)");
    // A recipient without a usable domain does not cost the others theirs;
    // the empty name ends the list.
    auto items = Resolve({"nodomain", "x@[192.0.2.13]", "y@relay.test", "", "z@relay.test"});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].address, "");
    EXPECT_EQ(items[1].address, "");
    EXPECT_EQ(items[2].address, "192.0.2.12(relay.test)");
}

// Without a client nothing can be looked up, but the sender still waits for its event. Every
// recipient gets "timeout" instead of silence or a permanent failure.
TEST_F(DnsModuleTest, AFailedClientStartAnswersEveryRecipientWithTimeout) {
    Start(true);
    auto items = Resolve({"a@x.test", "b@y.test"});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].address, "timeout");
    EXPECT_EQ(items[1].address, "timeout");
    EXPECT_EQ(receiver->Lookup("x.test"), (std::pair<int, std::string>{2, "*2"}));
    Module_DnsResolution::ExpireDnsCache();  // nothing to expire, no client
    EXPECT_NE(Log().find("DNS client start failed."), std::string::npos);
}

TEST_F(DnsModuleTest, AddressRequestsForBlockLists) {
    ZoneTable& bl = zones["127.0.0.1"];
    bl.Add(Rr::A("2.0.0.127.bl.test", "127.0.0.2"));
    Start();
    EXPECT_EQ(receiver->Lookup("2.0.0.127.bl.test"), (std::pair<int, std::string>{0, "127.0.0.2"}));
    EXPECT_EQ(receiver->Lookup("3.0.0.127.bl.test"), (std::pair<int, std::string>{0, "0.0.0.0"}));
    EXPECT_EQ(receiver->Lookup("4.0.0.127.slow.test"), (std::pair<int, std::string>{0, "timeout"}));
}

// One way to spoil the settings. set runs after the fixture has written its good values, so each
// case breaks just the one it touches.
struct BadSetting {
    const char* what;
    std::function<void()> set;
    int code;  // of the MxExceptions that stops the start
};

class DnsModuleSettings : public DnsModuleTest, public testing::WithParamInterface<BadSetting> {};

// Starts the dispatcher by hand, because the Start helper would go on to the threads. started_
// stays false, so the destructor terminates nothing.
TEST_P(DnsModuleSettings, StopTheStart) {
    GetParam().set();
    outgoing = std::make_unique<FakeOutgoing>();
    receiver = std::make_unique<FakeReceiver>();
    dns = std::make_unique<Module_DnsResolution>();
    try {
        MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
        // Reached only if nothing was thrown, which means the bad setting was accepted.
        ADD_FAILURE() << GetParam().what << ": started";
    } catch (const MxExceptions& e) {
        EXPECT_EQ(e.GetCode(), GetParam().code) << GetParam().what << ": " << e.GetReportText();
    }
}

// The codes for missing settings are read from a constructed exception, so the table follows the
// class. The top-level name "invalid" is reserved and never resolves, which makes the last case
// independent of the network.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsModuleSettings,
    testing::Values(
        BadSetting{"no name server", [] { ScratchRoot::Set("DnsResolution", "DnsHostName", ""); },
                   MxException_MandatoryConfigStringMissing("", "").GetCode()},
        BadSetting{"forwarding without a smart host",
                   [] { TarvexDb_SetIntegerProperty("DnsResolution", "DnsForward", 1); },
                   MxException_MandatoryConfigStringMissing("", "").GetCode()},
        BadSetting{"a name server that does not resolve",
                   [] { ScratchRoot::Set("DnsResolution", "DnsHostName", "no-such-host.invalid"); }, 36}),
    CaseName());

TEST_F(DnsModuleTest, AHostNameSettingIsResolvedOnce) {
    SetText("DnsHostName", "localhost");
    zones["127.0.0.1"].Add(Rr::A("h.test", "192.0.2.14"));
    Start();
    EXPECT_EQ(AddressOf("x@h.test"), "192.0.2.14(h.test)");
    EXPECT_NE(Log().find("Primary Dns Address: 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
