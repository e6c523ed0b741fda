// The SMTP receiver module: the SMTP service of the server.  It reads the
// settings of section "SmtpReceiver", builds the trusted and denied address
// ranges and the map from local addresses to domains, decides for every
// recipient whether the client may relay (RFC 5321 section 3.6), asks DNS
// block lists, posts received messages to the incoming queue, keeps the
// SMTP statistics and owns every SMTP connection, the client sessions of
// the sender included.  Settings come from the store and are trusted;
// client addresses and names are not.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/MxEventNotifier.h"
#include "msgauth/DkimKeyCache.h"
#include "smtp/LoginFailureDelay.h"
#include "smtp/SmtpClientSessionFactory.h"
#include "smtp/SmtpServerSession.h"
#include "tls/TlsContext.h"

class MxSmtpConnection;

class Module_SmtpReceiver : public MxEventNotifier,
                            public tarvex::SmtpServerPolicy,
                            public SmtpClientSessionFactory {
  public:
    static constexpr int kModuleId = 2;
    static constexpr unsigned kRegistrationSeconds = 900;

    struct Settings {
        std::string hostName;  // "SmtpHostName", mandatory
        int hostPort = 25;     // "SmtpHostPort"
        bool esmtp = true;     // "EsmtpEnabled"
        int maxRcpts = 50;     // "SmtpMaxRcpts"
        bool useBlackholeList = false;
        std::string blackholeList;
        bool useRelaySpamStopper = false;
        std::string relaySpamStopper;
        uint64_t maxMessageSize = 50u * 1024 * 1024;  // "MaxMessageSize", bytes; 0: none
        int maxSessions = 500;                        // "MaxSessions"; 0: none
        int maxSessionsPerAddress = 20;               // "MaxSessionsPerAddress"; 0: none; trusted: none
        int dataLinePauseMs = 0;                      // "DataLinePause"
        int idleTimeoutSeconds = 300;                 // "IdleTimeout"
        bool esmtpExtensions = true;                  // "EsmtpExtensions"
        bool rejectUnknownRecipients = true;          // "RejectUnknownRecipients"
        // Below this room in the incoming directory, MAIL and RCPT get
        // "452 4.3.1 Insufficient system storage".
        uint64_t minimumFreeBytes = 1024 * 1024;  // "SmtpMinimumFreeKb", KiB
        // Client sessions, from section "SmtpSender".
        int replyTimeoutSeconds = 300;    // "ReplyTimeout"
        int dataEndTimeoutSeconds = 600;  // "DataEndTimeout"
        int senderDataLinePauseMs = 0;    // "DataLinePause"
        // Message authentication of mail from untrusted clients.
        bool dmarcReject = false;         // "DmarcReject"
        bool spfReject = false;           // "SpfReject"
        tarvex::AuthDnsSettings authDns;  // from section "DnsResolution"
        // TLS and submission.  The files are absolute here (relative
        // settings are taken from the install root); empty: no TLS.
        std::string tlsCertificateFile;   // "TlsCertificateFile"
        std::string tlsKeyFile;           // "TlsKeyFile"
        int smtpsPort = 465;              // "SmtpsPort", implicit TLS; 0: off
        int submissionPort = 587;         // "SubmissionPort"; 0: off
        bool authWithoutTls = false;      // "AuthWithoutTls"
        bool authSenderMustMatch = true;  // "AuthSenderMustMatch"
    };

    // What a listener is for: the SMTP port, implicit TLS (RFC 8314), or
    // submission (RFC 6409).  On the last two MAIL needs a login.
    enum class Port { kSmtp, kSmtps, kSubmission };

    Module_SmtpReceiver();
    ~Module_SmtpReceiver() override;

    void InitializeModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override {}
    // Opens the listening socket; a port that cannot be opened fails the
    // start with its reason.
    void SystemStarted() override;
    // Stops the listener, lets every session leave and ends the engine.
    void SystemStopping() override;

    const Settings& GetSettings() const { return settings_; }
    tarvex::SmtpServerSettings GetSessionSettings(Port port = Port::kSmtp) const;
    // The certificate for a session that starts now (loaded again when its
    // files changed); nullptr without TLS.
    tarvex::SslContextPtr GetTlsContext();

    // The policy of the server sessions.
    std::string GetPresentedHostName(const std::string& localAddress) override;
    bool AskLocalDomain(const std::string& domain) override;
    std::optional<bool> AskLocalDomainIfKnown(const std::string& domain) override;
    bool IsRelayAllowed(const std::string& domain, const std::string& clientAddress) override;
    bool IsAddressBanned(const std::string& clientAddress) override;
    std::string ReverseLookup(const std::string& address) override;
    bool VerifyHostName(const std::string& name, std::string& error) override;
    bool ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                        std::string& error) override;
    RecipientLookup LookUpLocalRecipient(const std::string& localPart, const std::string& domain) override;
    bool SplitAddress(const std::string& address, std::string& localPart, std::string& domain,
                      std::string& error) override;
    void PostMessage(std::unique_ptr<MxEvent_HaveNewMessage> message) override;
    // Checks for a client that may not relay and has not logged in; the
    // signature for mail leaving with a sender of a local domain with a key.
    std::unique_ptr<tarvex::MessageAuthenticator> StartMessageAuth(
        const tarvex::SmtpMessageEnvelope& envelope) override;
    // The DKIM key of a local domain, when it has one (tarvex::DkimKeyCache).
    tarvex::DkimKeyAnswer FindDkimKey(const std::string& domain);
    bool HasStorageSpace() override;
    void AddStatistic(const std::string& key, int value) override {
        MxEventNotifier::AddStatistic(key, value);
    }
    bool WillLog(MxLogClass logClass, int level) override {
        return MxEventNotifier::WillLog(logClass, level);
    }
    void Log(MxLogClass logClass, int level, std::string_view text) override;
    // Logins, checked by the store (its password check and the CRAM-MD5
    // secrets file); no password is kept here.
    bool ResolveLogin(const std::string& user, std::string& domain, std::string& account) override;
    tarvex::SmtpLoginCheck VerifyPassword(const std::string& domain, const std::string& account,
                                          const std::string& password) override;
    tarvex::SmtpLoginCheck GetCramSecret(const std::string& domain, const std::string& account,
                                         std::string& secret) override;
    bool OwnsAddress(const std::string& domain, const std::string& account,
                     const std::string& address) override;
    uint32_t NoteLoginFailure(const std::string& clientAddress) override;
    void NoteLoginSuccess(const std::string& clientAddress) override;

    bool IsLocalAddress(const std::string& clientAddress);
    // Whether a DNS list holds the address (RFC 5782: the reversed address
    // under the zone resolves to 127.0.0.2).
    bool IsListedInDnsList(const std::string& address, const std::string& zone);

    // The client sessions of the sender.
    bool OpenClientSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job, int port,
                           std::string& error) override;

    const std::vector<std::string>& GetLocalAddressList() const { return localAddresses_; }
    // The port the listener holds (-1 before the start); with
    // "SmtpHostPort" -2 the kernel picks a free one.
    int GetListeningPort() const;
    // The server sessions of the listeners other than `listener`, in all
    // and from `clientAddress` (see MxSmtpConnection::CountServers).
    std::pair<size_t, size_t> CountOtherServers(const MxSmtpConnection& listener,
                                                const std::string& clientAddress);
    // The ports of the TLS listeners (-1 when not open).
    int GetListeningPort(Port port) const;

  private:
    struct Network;  // the service table and the listener, when built in

    void CreateServiceTable();
    void ReadAuthSettings();
    void ReadAddressMap();
    void ReadRangeList(const std::string& setting, std::vector<std::string>& list, bool withDefaults);
    void CheckPrimaryDomain();
    void ReadTlsSettings();
    bool MatchesAny(const std::string& address, const std::vector<std::string>& patterns, int traceLevel);

    Settings settings_;
    std::vector<std::string> localAddresses_;
    std::vector<std::string> denyAddresses_;
    std::map<std::string, std::string> addressMap_;
    std::unique_ptr<Network> network_;
    tarvex::TlsServerContext tls_;
    tarvex::LoginFailureDelay loginFailures_;
    // The local domains' DKIM keys as last read.
    std::unique_ptr<tarvex::DkimKeyCache> dkimKeys_;
    std::string mailRoot_;  // the base directory, with a trailing '/'
};
