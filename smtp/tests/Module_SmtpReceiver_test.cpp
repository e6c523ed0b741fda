// The receiver's policy on the real dispatcher: trusted and denied ranges,
// registrations, DNS block lists answered by a DNS stand-in, and the start
// checks of the primary domain.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "mail/MxMailEvents.h"
#include "mail/tests/MailTestSupport.h"
#include "smtp/Module_SmtpReceiver.h"
#include "userdb/TarvexDb.h"
#include "util/KvString.h"

namespace {

using tarvex::test::ScratchRoot;

// Answers local-domain questions as the incoming queue does and takes the
// received messages.
class IncomingQueueStandIn : public MxEventNotifier {
  public:
    IncomingQueueStandIn() : MxEventNotifier("IncomingQueue", 4) {}
    void RegisterRequests() override {}
    void RegisterResponses() override {
        RegisterSyncResponse(tarvex::kEventLocalNodeCheck);
        RegisterAsyncResponse(tarvex::kEventHaveNewMessage);
    }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        auto& check = static_cast<MxEvent_LocalNodeCheck&>(event);
        check.isLocal = tarvex::EqualsNoCase(check.domain, ScratchRoot::kPrimary);
        return true;
    }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override { return QueueEvent(event); }
};

// Answers block-list questions from a table; names not in it time out.
class DnsStandIn : public MxEventNotifier {
  public:
    DnsStandIn() : MxEventNotifier("DnsResolution", 8) {}
    void RegisterRequests() override {}
    void RegisterResponses() override { RegisterSyncResponse(tarvex::kEventRequestAddress); }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        auto& request = static_cast<MxEvent_RequestAddress&>(event);
        std::lock_guard hold(lock);
        asked.push_back(request.name);
        auto it = answers.find(request.name);
        request.resultCode = it == answers.end() ? 1460 : 0;
        if (it != answers.end()) request.resultAddress = it->second;
        return true;
    }
    std::mutex lock;
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
};

class ReceiverTest : public ::testing::Test {
  public:
    ReceiverTest() {
        ScratchRoot::AddUser(ScratchRoot::kPrimary, "root");
        ScratchRoot::AddUser(ScratchRoot::kPrimary, "postmaster");
        TarvexUserDb_SetDomainInfo(ScratchRoot::kPrimary, "IpAddress", "127.0.0.1");
    }
    ~ReceiverTest() override {
        if (started) MxEventNotifierCore::GetInstance()->TerminateSystem(0);
        receiver.reset();
        incoming.reset();
        dns.reset();
    }
    // Creates the modules and runs the dispatcher's start (without
    // SystemStarted, which opens the port).
    void Start() {
        incoming = std::make_unique<IncomingQueueStandIn>();
        receiver = std::make_unique<Module_SmtpReceiver>();
        dns = std::make_unique<DnsStandIn>();
        MxEventNotifierCore::GetInstance()->Start("Tarvex-Smtp");
        started = true;
    }
    static void Set(const char* key, const std::string& value) {
        ScratchRoot::Set("SmtpReceiver", key, value);
    }

    ScratchRoot root;
    std::unique_ptr<IncomingQueueStandIn> incoming;
    std::unique_ptr<Module_SmtpReceiver> receiver;
    std::unique_ptr<DnsStandIn> dns;
    bool started = false;
};

TEST_F(ReceiverTest, DefaultTrustedRanges) {
    Start();
    for (const char* address : {"127.0.0.1", "[192.168.4.7]", "172.20.1.1", "10.9.8.7"})
        EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", address)) << address;
    for (const char* address : {"172.32.0.1", "192.0.2.1", "8.8.8.8"})
        EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", address)) << address;
    EXPECT_EQ(receiver->GetPresentedHostName("127.0.0.1"), ScratchRoot::kPrimary);
    EXPECT_EQ(receiver->GetPresentedHostName(""), ScratchRoot::kPrimary);
    EXPECT_EQ(receiver->GetSettings().maxSessions, 500);
    EXPECT_EQ(receiver->GetSettings().maxMessageSize, 52428800u);
    EXPECT_EQ(receiver->GetSettings().dataLinePauseMs, 0);
}

TEST_F(ReceiverTest, CustomTrustedRangeReplacesTheDefaults) {
    Set("LocalIpAddresses", "10.0.0.1-20;bad.range;10.0.1");
    Start();
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", "192.168.4.7"));
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", "10.0.0.15"));
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", "10.0.0.07"));
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", "10.0.0.21"));
    // The server's own addresses stay trusted.
    const auto& list = receiver->GetLocalAddressList();
    for (const std::string& own : list) {
        if (own.find_first_of("*-") == std::string::npos) {
            EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", own)) << own;
        }
    }
    if (std::find(list.begin(), list.end(), "127.0.0.1") == list.end()) {
        EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", "127.0.0.1"));
    }
    EXPECT_NE(root.Log().find("Error adding ip address range 'bad.range' to local ip address list"),
              std::string::npos);
}

TEST_F(ReceiverTest, RegistrationRelaysUntilItExpires) {
    Start();
    const char* client = "192.0.2.50";
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", client));
    TarvexUserDb_RegisterIpAddress(client, 0);
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", client));
    // A login 901 seconds ago no longer counts.
    TarvexDb_SetIntegerProperty("IpAddress", client, static_cast<int>(std::time(nullptr) - 901));
    EXPECT_FALSE(receiver->IsRelayAllowed("remote.example", client));
}

TEST_F(ReceiverTest, DenyListAndBlockLists) {
    Set("DenyIpAddresses", "192.0.2.*");
    TarvexDb_SetIntegerProperty("SmtpReceiver", "UseRealtimeBlackholeList", 1);
    Set("BlackholeList", "bl.example");
    Start();
    dns->answers["4.3.2.1.bl.example"] = "127.0.0.2";
    dns->answers["5.3.2.1.bl.example"] = "127.0.0.3";
    EXPECT_TRUE(receiver->IsAddressBanned("192.0.2.1"));
    EXPECT_TRUE(receiver->IsAddressBanned("[1.2.3.4]"));
    EXPECT_FALSE(receiver->IsAddressBanned("1.2.3.5"));
    // A list that does not answer does not ban.
    EXPECT_FALSE(receiver->IsAddressBanned("1.2.3.6"));
    EXPECT_EQ(dns->asked,
              (std::vector<std::string>{"4.3.2.1.bl.example", "5.3.2.1.bl.example", "6.3.2.1.bl.example"}));
    // A denied client that logged in may relay.
    TarvexUserDb_RegisterIpAddress("192.0.2.1", 0);
    EXPECT_TRUE(receiver->IsRelayAllowed("remote.example", "192.0.2.1"));
}

TEST_F(ReceiverTest, StartNeedsRootAndPostmaster) {
    TarvexUserDb_RemoveUserFromDomain(ScratchRoot::kPrimary, "postmaster");
    try {
        Start();
        FAIL() << "started without postmaster";
    } catch (const MxException_ModuleInitializationFailed& e) {
        EXPECT_EQ(e.GetAdditionalInformation(),
                  "Cannot find postmaster user at primary domain 'example.org'.");
    }
}

}  // namespace
