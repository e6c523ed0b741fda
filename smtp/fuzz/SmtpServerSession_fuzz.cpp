// libFuzzer target for the SMTP server session (RFC 5321), fed random line
// sequences through the connections' driver: byte 0 sets the policy and the
// limits, byte 1 which write fails, the rest is the client (FuzzLineStream.h).
// The policy answers with the framework's own address checks.  Checks: each
// reply is one line with a code; each posted message is well formed and its
// file reads back as its envelope, no address holding a control character;
// the queue directory is empty once the session and the messages are gone.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/MxEventNotifier.h"
#include "mail/MessageFiles.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "smtp/SmtpServerSession.h"
#include "smtp/SmtpSessionDriver.h"
#include "smtp/fuzz/FuzzLineStream.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratch.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexValidation.h"

namespace {

using tarvex::fuzz::HasControl;
using tarvex::fuzz::Require;

using namespace tarvex;

// A module that is never started: it lends the policy the framework's
// address checks, the ones the SMTP receiver answers with.
class CheckModule : public MxEventNotifier {
  public:
    CheckModule() : MxEventNotifier("SmtpReceiver", 3) {}
    void RegisterRequests() override {}
    void RegisterResponses() override {}
};

class FuzzPolicy : public SmtpServerPolicy {
  public:
    explicit FuzzPolicy(uint8_t flags)
        : relay_(flags & 1), banned_(flags & 2), reverseName_(flags & 8 ? "" : "client"), log_(flags & 128) {}

    std::string GetPresentedHostName(const std::string&) override { return "mx.example.org"; }
    bool AskLocalDomain(const std::string& domain) override { return domain == "example.org"; }
    bool IsRelayAllowed(const std::string&, const std::string&) override { return relay_; }
    bool IsAddressBanned(const std::string&) override { return banned_; }
    std::string ReverseLookup(const std::string&) override { return reverseName_; }
    bool VerifyHostName(const std::string& name, std::string& error) override {
        return Checks().CheckDomainName(name, error);
    }
    bool ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                        std::string& error) override {
        const bool ok = Checks().ExtractAddress(input, address, rest, error);
        // Over the C boundary the parser must give the same address as it
        // does itself (a byte string without a zero byte passes whole).
        if (ok && input.find('\0') == std::string::npos) {
            const ExtractResult direct = tarvex::ExtractAddress(input);
            Require(direct.ok && direct.address == address);
        }
        return ok;
    }
    bool SplitAddress(const std::string& address, std::string& localPart, std::string& domain,
                      std::string& error) override {
        return Checks().SplitAddress(address, localPart, domain, error);
    }
    RecipientLookup LookUpLocalRecipient(const std::string& localPart, const std::string&) override {
        if (localPart == "nobody") return RecipientLookup::kUnknown;
        return localPart == "broken" ? RecipientLookup::kFailed : RecipientLookup::kKnown;
    }
    void PostMessage(std::unique_ptr<MxEvent_HaveNewMessage> message) override {
        posted.push_back(std::move(message));
    }
    void AddStatistic(const std::string&, int) override {}
    bool WillLog(MxLogClass, int) override { return log_; }
    void Log(MxLogClass, int, std::string_view text) override { Require(!text.empty()); }

    std::vector<std::unique_ptr<MxEvent_HaveNewMessage>> posted;

  private:
    static CheckModule& Checks() {
        static CheckModule module;
        return module;
    }

    const bool relay_;
    const bool banned_;
    const std::string reverseName_;
    const bool log_;
};

const std::string& QueueDirectory() {
    static const std::string directory = [] {
        const std::string scratch = fuzz::ScratchDirectory();
        ::setenv("TARVEX_REGISTRY", (scratch + "/registry.db").c_str(), 1);
        TarvexDb_SetContext("Tarvex-Smtp");
        const std::string queue = scratch + "/in";
        TarvexDb_SetStringProperty("IncomingQueue", "IncomingFileDirectory", queue.c_str());
        return queue;
    }();
    return directory;
}

// One reply: lines of a code and "-", the last of the code and a blank.
void CheckReply(const std::string& write) {
    Require(write.size() >= 6 && write.ends_with("\r\n"));
    std::string_view rest(write.data(), write.size() - 2);
    for (;;) {
        const size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        Require(line.size() >= 4 && line.find_first_of("\r\n") == std::string_view::npos);
        Require(line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
                line[2] <= '9' && line[3] == (end == std::string_view::npos ? ' ' : '-'));
        if (end == std::string_view::npos) break;
        Require(line.substr(0, 3) == rest.substr(end + 2, 3));
        rest.remove_prefix(end + 2);
    }
}

void CheckPosted(MxEvent_HaveNewMessage& message) {
    // The incoming queue refuses an ill-formed event: its message, already
    // answered 250, would be lost.
    std::string reason;
    Require(message.IsWellFormed(reason));
    const std::string path = message.getFilePath();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Require(fd >= 0);
    std::string head(MxEvent_Message::kEnvelopeLimit, '\0');
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    Require(got > 0);
    head.resize(static_cast<size_t>(got));
    MessageEnvelope envelope;
    Require(ParseEnvelope(head, envelope));
    Require(envelope.sender == message.getMailFrom() && !HasControl(envelope.sender));
    Require(envelope.rcpts.size() == message.getRcptList().size() && !envelope.rcpts.empty());
    for (size_t i = 0; i < envelope.rcpts.size(); ++i) {
        Require(!envelope.rcpts[i].done && envelope.rcpts[i].address == message.getRcptList()[i]);
        Require(!HasControl(envelope.rcpts[i].address));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string& queue = QueueDirectory();
    const uint8_t flags = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    SmtpServerSettings settings;
    settings.esmtp = flags & 4;
    static constexpr int kRcptLimits[] = {1, 2, 3, 50};
    settings.maxRcpts = kRcptLimits[(flags >> 4) & 3];
    settings.maxMessageSize = flags & 64 ? 300 : 50u * 1024 * 1024;
    settings.esmtpExtensions = data[1] & 16;
    settings.rejectUnknownRecipients = data[1] & 32;
    FuzzPolicy policy(flags);
    {
        SmtpServerSession session(policy, settings, 1, "192.0.2.9", "127.0.0.1");
        fuzz::FuzzLineStream stream(input, 1000, data[1] % 16);
        SmtpServerDriver driver(session, stream, {});
        // The server stops when the input says so (a NoLine pass at its end).
        while (driver.Pump(false)) {
            if (stream.AtEnd()) {
                driver.Pump(true);
                break;
            }
        }
        Require(session.GetState() == SmtpServerSession::kClosed && stream.hungUp);
        for (const std::string& write : stream.writes) CheckReply(write);
    }
    for (auto& message : policy.posted) {
        CheckPosted(*message);
        message->deleteMessageFile();
    }
    // Refused, reset and unfinished messages took their files with them.
    Require(fuzz::CountEntries(queue) == 0);
    return 0;
}
