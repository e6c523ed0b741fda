// STARTTLS and AUTH of a server session: RFC 3207 (the TLS request and
// what is offered when), RFC 4954 with the SASL mechanisms PLAIN (RFC
// 4616), LOGIN and CRAM-MD5 (RFC 2195), the submission rule of RFC 6409
// (no MAIL before AUTH on the submission ports) and the sender check of an
// authenticated session.  Every line here is untrusted client input;
// passwords and the base64 text never reach a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/SaslEncoding.h"
#include "smtp/SmtpCommands.h"

namespace tarvex {

// The store's answer to a credential check: a store that cannot answer
// now (busy, unreadable) is not a wrong password.
enum class SmtpLoginCheck { kValid, kInvalid, kUnavailable };

// What the session's authentication needs of the module.
class SmtpAuthPolicy {
  public:
    virtual ~SmtpAuthPolicy() = default;
    // A user name as a client gives it ("account@domain", or "account" of
    // the primary domain) as domain and account; false when it names none.
    virtual bool ResolveLogin(const std::string& user, std::string& domain, std::string& account) = 0;
    // The store's password check of the account.
    virtual SmtpLoginCheck VerifyPassword(const std::string& domain, const std::string& account,
                                          const std::string& password) = 0;
    // The account's CRAM-MD5 secret from the domain's secrets file
    // (kValid: `secret` holds it).
    virtual SmtpLoginCheck GetCramSecret(const std::string& domain, const std::string& account,
                                         std::string& secret) = 0;
    // Whether the mailbox address belongs to the account: the account's own
    // address, or an alias of its domain that resolves to it.
    virtual bool OwnsAddress(const std::string& domain, const std::string& account,
                             const std::string& address) = 0;
    // Notes a failed login from the address: the delay (ms) before its reply.
    virtual uint32_t NoteLoginFailure(const std::string& clientAddress) = 0;
    virtual void NoteLoginSuccess(const std::string& clientAddress) = 0;
};

struct SmtpAuthSettings {
    bool tlsOffered = false;      // a certificate is loaded: STARTTLS is offered
    bool authRequired = false;    // a submission port: MAIL before AUTH gets 530
    bool authWithoutTls = false;  // "AuthWithoutTls": CRAM-MD5 before TLS too
    bool senderMustMatch = true;  // "AuthSenderMustMatch"
};

class SmtpServerAuth {
  public:
    static constexpr int kMaxFailures = 3;

    // The outcome of one command or SASL line.
    struct Outcome {
        std::string reply;
        uint32_t delayMs = 0;          // wait this long before the reply
        bool startTls = false;         // after the reply: the TLS handshake
        bool hangUp = false;           // after the reply: the session ends
        std::vector<std::string> log;  // trace lines (level 2), no secret in them
        bool warn = false;             // the log lines are warnings (level 1)
    };

    SmtpServerAuth(SmtpAuthPolicy& policy, SmtpAuthSettings settings, std::string host,
                   std::string clientAddress);

    // A command line as the log may show it: AUTH without its initial
    // response (RFC 4954 section 4: it holds the credentials).
    static std::string LoggableCommand(std::string_view line);

    // The EHLO keywords offered now.
    std::vector<std::string> EhloKeywords() const;
    // STARTTLS; `inTransaction`: MAIL was given.
    Outcome OnStartTls(const SmtpCommand& command, bool inTransaction);
    // AUTH; `inTransaction`: MAIL was given.
    Outcome OnAuth(const SmtpCommand& command, bool inTransaction);
    // A line while a SASL exchange waits for the client.
    bool InExchange() const { return step_ != Step::kNone; }
    Outcome OnExchangeLine(std::string_view line);
    // The handshake ended well (implicit TLS too): what it agreed.
    void OnTlsStarted(std::string description);

    // Refusal of MAIL FROM `address` (empty: the null path), if any.
    std::optional<std::string> CheckMail(const std::string& address);

    bool IsTls() const { return !tls_.empty(); }
    const std::string& GetTlsDescription() const { return tls_; }
    bool IsAuthenticated() const { return !account_.empty(); }
    // "account@domain" of the login.
    std::string GetLogin() const { return account_.empty() ? std::string() : account_ + "@" + domain_; }
    // The protocol of the Received line (RFC 3848) with the TLS comment:
    // "SMTP" for a session without TLS or login.
    std::string ReceivedProtocol() const;

  private:
    enum class Step { kNone, kPlain, kLoginUser, kLoginPassword, kCram };

    Outcome Reply(int replyId) const;
    Outcome Challenge(std::string_view text);
    Outcome CheckPlain(const std::string& decoded);
    Outcome CheckPassword(const std::string& user, const std::string& password);
    Outcome CheckCram(const std::string& decoded);
    Outcome Succeeded(const std::string& domain, const std::string& account, const std::string& user);
    Outcome Failed(const std::string& user);
    Outcome Unavailable(const std::string& user);
    bool Offered(std::string_view mechanism) const;

    SmtpAuthPolicy& policy_;
    const SmtpAuthSettings settings_;
    const std::string host_;
    const std::string clientAddress_;
    std::string tls_;
    std::string domain_;
    std::string account_;
    Step step_ = Step::kNone;
    std::string mechanism_;
    std::string loginUser_;
    std::string challenge_;
    int failures_ = 0;
};

}  // namespace tarvex
