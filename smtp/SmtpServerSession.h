// The protocol of one SMTP server session (RFC 5321 sections 3 and 4):
// greeting, HELO or EHLO, MAIL, RCPT with the receiver's relay and access
// policy, DATA with the transparency and end-of-data rules, and the limits
// of a public server.  It takes one received line at a time and returns the
// reply to send as a value; the connection does the reading, writing and
// hanging up.  Every line is untrusted client input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/MxLog.h"
#include "msgauth/MessageAuthenticator.h"
#include "smtp/SmtpCommands.h"
#include "smtp/SmtpServerAuth.h"
#include "smtp/SmtpTransferStats.h"

class MxEvent_HaveNewMessage;

namespace tarvex {

// How a received line ended.  TooLong: the line did not fit the stream's
// line limit and `text` is empty (the rest of the line was discarded).
enum class SmtpLineEnd { CrLf, Lf, TooLong };

// What the session knows of a message when its text begins, for its
// authentication.
struct SmtpMessageEnvelope {
    std::string clientAddress;
    std::string helo;      // the HELO or EHLO argument
    std::string mailFrom;  // "": the null reverse-path
    bool relayed = false;  // a recipient is in a domain not ours
    bool authenticated = false;
};

// What a server session needs of its module and of the host it runs on.
// The logins of SmtpAuthPolicy refuse everything unless overridden.
class SmtpServerPolicy : public SmtpAuthPolicy {
  public:
    virtual ~SmtpServerPolicy() = default;
    virtual std::string GetPresentedHostName(const std::string& localAddress) = 0;
    virtual bool AskLocalDomain(const std::string& domain) = 0;
    // AskLocalDomain, or nullopt when the user database cannot tell now.
    virtual std::optional<bool> AskLocalDomainIfKnown(const std::string& domain) {
        return AskLocalDomain(domain);
    }
    virtual bool IsRelayAllowed(const std::string& domain, const std::string& clientAddress) = 0;
    virtual bool IsAddressBanned(const std::string& clientAddress) = 0;
    // The name of the address by reverse lookup; empty when it has none.
    virtual std::string ReverseLookup(const std::string& address) = 0;
    // TarvexUserDb_VerifyValue with the host-name type.
    virtual bool VerifyHostName(const std::string& name, std::string& error) = 0;
    // The address of a path in angle brackets, and the text after the path
    // (its parameters).
    virtual bool ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                                std::string& error) = 0;
    virtual bool SplitAddress(const std::string& address, std::string& localPart, std::string& domain,
                              std::string& error) = 0;
    // The authentication of a message whose text begins (checks of mail
    // from outside, the signature of mail leaving); nullptr for none.
    virtual std::unique_ptr<MessageAuthenticator> StartMessageAuth(const SmtpMessageEnvelope& envelope) {
        return nullptr;
    }
    // Whether an account of the local domain `domain` takes mail for
    // `localPart` (an account, alias or forward, followed as delivery
    // follows them); kFailed when the store could not tell.
    enum class RecipientLookup { kKnown, kUnknown, kFailed };
    virtual RecipientLookup LookUpLocalRecipient(const std::string& localPart, const std::string& domain) = 0;
    // Hands a complete, durable message to the incoming queue.
    virtual void PostMessage(std::unique_ptr<MxEvent_HaveNewMessage> message) = 0;
    // Whether the incoming directory has room for a new message.
    virtual bool HasStorageSpace() { return true; }
    virtual void AddStatistic(const std::string& key, int value) = 0;
    virtual bool WillLog(MxLogClass logClass, int level) = 0;
    virtual void Log(MxLogClass logClass, int level, std::string_view text) = 0;

    bool ResolveLogin(const std::string&, std::string&, std::string&) override { return false; }
    SmtpLoginCheck VerifyPassword(const std::string&, const std::string&, const std::string&) override {
        return SmtpLoginCheck::kInvalid;
    }
    SmtpLoginCheck GetCramSecret(const std::string&, const std::string&, std::string&) override {
        return SmtpLoginCheck::kInvalid;
    }
    bool OwnsAddress(const std::string&, const std::string&, const std::string&) override { return false; }
    uint32_t NoteLoginFailure(const std::string&) override { return 0; }
    void NoteLoginSuccess(const std::string&) override {}
};

struct SmtpServerSettings {
    bool esmtp = true;
    int maxRcpts = 50;
    uint64_t maxMessageSize = 50u * 1024 * 1024;  // 0: no limit
    // The EHLO reply lists the extensions, MAIL and RCPT take their
    // parameters, and replies carry enhanced status codes; off: the one-line
    // EHLO reply and no parameters.
    bool esmtpExtensions = true;
    // RCPT for no account of a local domain is refused at once.
    bool rejectUnknownRecipients = true;
    SmtpAuthSettings auth;
};

class SmtpServerSession {
  public:
    enum State : int {
        kGreeting = 0,
        kWaitHelo = 1,
        kWaitMail = 2,
        kWaitRcpt = 3,
        kData = 4,
        kShutDown = 21,
        kHangUp = 22,
        kClosed = 23,
    };

    SmtpServerSession(SmtpServerPolicy& policy, SmtpServerSettings settings, int connectionNumber,
                      std::string peerAddress, std::string localAddress);
    // Drops an unfinished message together with its file.
    ~SmtpServerSession();
    SmtpServerSession(const SmtpServerSession&) = delete;
    SmtpServerSession& operator=(const SmtpServerSession&) = delete;

    // The greeting; state 1.
    std::string Greeting();
    // One line from the client; the reply to send, if any.  State 22 after
    // the reply means: hang up.
    std::optional<std::string> OnLine(std::string_view line, SmtpLineEnd end);
    // Work the client need not wait for, done while it reads the reply just
    // sent (the driver calls this after each one): the log lines of the
    // command, and after the greeting the peer's reverse lookup that HELO
    // needs, so that a lookup that takes a while runs during the client's
    // round trip instead of after it.  Lines that get no reply (message
    // text) write their log lines at once.
    void AfterReply();
    // The reply (or greeting) just produced could not be written: the
    // reason is logged by the stage it answered; the session is over.
    void OnSendFailed(std::string_view error);
    // The client said nothing within the idle limit: the reply to send
    // before the hang-up.
    std::string TimedOut();
    // The server stops: the reply to send, then hang up (state 23).
    std::string ShutDown();
    // The connection has been asked to hang up or has hung up.
    void SetClosed() { EnterState(kClosed); }
    // After the reply just returned: wait this long before sending it (a
    // failed login), and start TLS once it is sent (STARTTLS).
    uint32_t TakeReplyDelay() { return std::exchange(replyDelayMs_, 0); }
    bool TakeTlsRequest() { return std::exchange(tlsRequested_, false); }
    // The TLS handshake ended well: the session starts again from state 1
    // (RFC 3207 section 4.2); before the greeting (implicit TLS) it waits
    // for the greeting.  Failed: the reason is logged, the session ends.
    void OnTlsStarted(std::string description);
    void OnTlsFailed(const std::string& reason);
    const SmtpServerAuth& GetAuth() const { return auth_; }

    // A reply of this session: the enhanced status code in it when the
    // extensions are on.
    std::string ReplyText(int replyId, std::string_view argument = {}) const;
    // The extension keywords of the EHLO reply, with their parameters, one
    // per line of it: the place where a capability announces itself.
    std::vector<std::string> EhloKeywords() const;

    int GetState() const { return state_; }
    bool InData() const { return state_ == kData; }
    const std::string& GetPresentedHostName() const { return host_; }
    const std::string& GetPeerName() const { return peerName_; }

  private:
    using Reply = std::optional<std::string>;

    void EnterState(int state);
    // A reply about to be sent: traced as sent once it was written.
    std::string Sending(std::string reply);
    Reply OnCommand(std::string_view line, SmtpLineEnd end);
    Reply OnDataLine(std::string_view line, SmtpLineEnd end);
    Reply FinishMessage();
    // Writes a line of text through the message's authentication.
    void AddText(std::string_view line);
    Reply OnHelo(const SmtpCommand& command);
    Reply OnMail(const SmtpCommand& command);
    Reply OnRcpt(const SmtpCommand& command);
    Reply OnData();
    Reply Apply(SmtpServerAuth::Outcome outcome);
    // An address of a MAIL or RCPT argument; nullopt with `reply` set when
    // it cannot be extracted.
    // `parameters` receives the text after the path.
    std::optional<std::string> ExtractPath(const std::string& argument, Reply& reply,
                                           std::string& parameters);
    // The MAIL parameters (RFC 1870 SIZE, RFC 6152 BODY); a refusal, or
    // nullopt with `bodyType` set.
    Reply CheckMailParameters(const std::string& parameters, std::string& bodyType);
    Reply Refuse(int replyId, const std::string& error, std::string_view argument = {});
    bool IsBanned();
    const std::string& PeerNameFound();
    void DropMessage();
    // Called in a handler of an exception from storing the message: the
    // message fails at its end (452 when the disk is full, 451 otherwise).
    void FailOnException(std::string_view stage);

    void SmtpLogTrace(int level, std::string_view text) { Log(MxLogClass::Trace, level, text); }
    void Warn(int level, std::string_view text) { Log(MxLogClass::Warning, level, text); }
    // Kept until WriteLog: a reply does not wait for its log lines.
    void Log(MxLogClass logClass, int level, std::string_view text);
    void WriteLog();

    SmtpServerPolicy& policy_;
    const SmtpServerSettings settings_;
    const int connectionNumber_;
    const std::string peerAddress_;
    const std::string localAddress_;
    std::string host_;
    std::string peerName_;
    int state_ = kGreeting;
    bool ehloUsed_ = false;
    // The ban check may ask DNS block lists: once per session; so is the
    // reverse lookup ("": the address has no name).
    std::optional<bool> banned_;
    std::optional<std::string> reverseName_;
    std::unique_ptr<MxEvent_HaveNewMessage> message_;
    // The message's envelope as given, and its authentication while its
    // text is read.
    std::string heloName_;
    SmtpMessageEnvelope envelope_;
    std::unique_ptr<MessageAuthenticator> msgAuth_;
    std::vector<std::string> released_;
    // The bytes the message file's envelope takes so far (its sender and
    // recipient lines and the empty line after them).
    size_t envelopeBytes_ = 0;
    // Data state: how the previous line ended (the end-of-data rule), the
    // first failure of this message, and the statistics.
    SmtpLineEnd lastEnd_ = SmtpLineEnd::CrLf;
    int failReply_ = 0;
    std::string receiveError_;
    SmtpTransferStats transfer_;
    struct LogLine {
        MxLogClass logClass;
        int level;
        std::string text;
    };
    std::vector<LogLine> pendingLog_;
    SmtpServerAuth auth_;
    uint32_t replyDelayMs_ = 0;
    bool tlsRequested_ = false;
    // The reply awaiting AfterReply (kept only at trace level 5), and the
    // state whose line it answers (kGreeting: the greeting).
    std::string sending_;
    int replyState_ = kGreeting;
};

}  // namespace tarvex
