// The SMTP receiver module: settings, address lists, relay and ban
// decisions, block lists, and the SMTP service's start and stop.
#include "smtp/Module_SmtpReceiver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/MxExceptions.h"
#include "mail/MessageQueue.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxMailEvents.h"
#include "msgauth/DkimKeyFiles.h"
#include "platform/InstallRoot.h"
#include "platform/RegistryStore.h"
#include "platform/ResourceErrors.h"
#include "util/KvIpv4.h"
#include "util/KvString.h"

#include "net/CINetClass.h"
#include "smtp/MxSmtpConnection.h"
#include "userdb/TarvexDb.h"
#include "util/KvDirectory.h"

// The table is made during initialization and outlives the listeners, which are built with a plain
// pointer to it. After a stop the struct itself stays and its listeners are null, which is how the
// methods below recognise a service that is not running.
struct Module_SmtpReceiver::Network {
    std::unique_ptr<CINetClass> table;
    // The sender's thread opens client sessions on the listener while the
    // stop may end it: the lock keeps it alive for the call.
    std::mutex lock;
    std::unique_ptr<MxSmtpConnection> listener;
    // The implicit TLS and submission listeners, when open.
    std::unique_ptr<MxSmtpConnection> smtpsListener;
    std::unique_ptr<MxSmtpConnection> submissionListener;
};

namespace {

std::string Unbracket(std::string address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    return address;
}

// Every IPv4 address the host's own name resolves to.
std::vector<std::string> LocalHostAddresses() {
    // A host whose name cannot be read or resolved gives an empty list, not an error: the local
    // ranges then just lack its own addresses.
    std::vector<std::string> addresses;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return addresses;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With one socket type set, getaddrinfo does not list the same address again for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0) return addresses;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return addresses;
}

}  // namespace

Module_SmtpReceiver::Module_SmtpReceiver() : MxEventNotifier("SmtpReceiver", kModuleId) {}

// A stop that already happened is no problem here: the second call finds null listeners and an
// empty table pointer.
Module_SmtpReceiver::~Module_SmtpReceiver() {
    SystemStopping();
}

// A received message is posted and the session goes on without waiting. The other three are
// questions: the sender blocks in SendSyncEvent and reads the answer from the event object
// afterwards.
void Module_SmtpReceiver::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventHaveNewMessage);
    RegisterSyncRequest(tarvex::kEventLocalNodeCheck);
    RegisterSyncRequest(tarvex::kEventRequestAddress);
    RegisterSyncRequest(tarvex::kEventCheckRecipient);
}

// The order matters. The host name must be known before CheckPrimaryDomain looks it up, and the
// address map is filled before that check may add the primary domain to it. A missing mandatory
// setting or a failed check throws, so the module does not start half configured.
void Module_SmtpReceiver::InitializeModule() {
    for (const char* key : {"TotalRemoteConnections", "RemoteConnections", "ReceivedMessages",
                            "Unauthenticated Attempt", "RemoteIpBannedAttempt", "StartedReceiving"})
        SetStatistic(key, 0);
    CreateServiceTable();
    settings_.hostName = GetMandatoryConfigString("SmtpHostName");
    settings_.hostPort = GetConfigInteger("SmtpHostPort", 25);
    settings_.esmtp = GetConfigInteger("EsmtpEnabled", 1) != 0;
    settings_.maxRcpts = GetConfigInteger("SmtpMaxRcpts", 50);
    const int maxSize = GetConfigInteger("MaxMessageSize", 50 * 1024 * 1024);
    // A negative setting becomes 0; cast straight to uint64_t it would wrap round to an enormous
    // size.
    settings_.maxMessageSize = maxSize > 0 ? static_cast<uint64_t>(maxSize) : 0;
    settings_.maxSessions = std::max(0, GetConfigInteger("MaxSessions", 500));
    settings_.maxSessionsPerAddress = std::max(0, GetConfigInteger("MaxSessionsPerAddress", 20));
    settings_.dataLinePauseMs = std::max(0, GetConfigInteger("DataLinePause", 0));
    settings_.idleTimeoutSeconds = std::max(1, GetConfigInteger("IdleTimeout", 300));
    settings_.esmtpExtensions = GetConfigInteger("EsmtpExtensions", 1) != 0;
    settings_.rejectUnknownRecipients = GetConfigInteger("RejectUnknownRecipients", 1) != 0;
    // The value is widened to 64 bits before it is multiplied, so a large number of kilobytes does
    // not overflow an int. The default of 1024 gives 1,048,576 bytes, which HasStorageSpace
    // compares with the free space.
    settings_.minimumFreeBytes =
        static_cast<uint64_t>(std::max(0, GetConfigInteger("SmtpMinimumFreeKb", 1024))) * 1024;
    // These three come from the sender's section because outgoing client sessions are opened on
    // this module's listener, through OpenClientSession.
    settings_.replyTimeoutSeconds = std::max(1, GetConfigIntegerFrom("SmtpSender", "ReplyTimeout", 300));
    settings_.dataEndTimeoutSeconds = std::max(1, GetConfigIntegerFrom("SmtpSender", "DataEndTimeout", 600));
    settings_.senderDataLinePauseMs = std::max(0, GetConfigIntegerFrom("SmtpSender", "DataLinePause", 0));
    ReadAddressMap();
    ReadRangeList(GetConfigString("LocalIpAddresses"), localAddresses_, true);
    // No defaults here: an empty setting must leave the deny list empty, or the private ranges
    // would be banned.
    ReadRangeList(GetConfigString("DenyIpAddresses"), denyAddresses_, false);
    settings_.useBlackholeList = GetConfigInteger("UseRealtimeBlackholeList", 0) != 0;
    // The zone is mandatory only while its list is switched on, so a server that uses no list
    // needs no entry for it.
    if (settings_.useBlackholeList) settings_.blackholeList = GetMandatoryConfigString("BlackholeList");
    settings_.useRelaySpamStopper = GetConfigInteger("UseRelaySpamStopper", 0) != 0;
    if (settings_.useRelaySpamStopper)
        settings_.relaySpamStopper = GetMandatoryConfigString("RelaySpamStopper");
    CheckPrimaryDomain();
    ReadAuthSettings();
    ReadTlsSettings();
}

void Module_SmtpReceiver::ReadAuthSettings() {
    settings_.dmarcReject = GetConfigInteger("DmarcReject", 0) != 0;
    settings_.spfReject = GetConfigInteger("SpfReject", 0) != 0;
    // The name servers of the DNS client; a name is resolved once here.
    auto address = [](const std::string& value) {
        // An empty value or an IPv4 address passes through unchanged. A name that does not resolve
        // becomes an empty string, and the start goes on.
        std::string message;
        if (value.empty() || ParseIpv4Address(value, message, nullptr)) return value;
        ResolvedHost resolved;
        return ResolveHostName(value, message, resolved) ? resolved.addressText : std::string();
    };
    tarvex::AuthDnsSettings& dns = settings_.authDns;
    dns.primary = address(GetConfigStringFrom("DnsResolution", "DnsHostName"));
    dns.secondary = address(GetConfigStringFrom("DnsResolution", "DnsSecondHostName"));
    dns.port = GetConfigIntegerFrom("DnsResolution", "DnsHostPort", 53);
    if (dns.port < 1 || dns.port > 65535) dns.port = 53;
    // A session waits for these answers before its reply: each query gets
    // the client's time-out, at most 5 s, and one message's at most 15 s.
    const int timeout = GetConfigIntegerFrom("DnsResolution", "DnsRequestTimeout", 30000);
    // The default of 30000 is cut to 5000, a setting of 200 is raised to 1000, and zero or a
    // negative value is treated as the default, so it also ends at 5000.
    dns.timeoutMs = std::clamp(timeout > 0 ? timeout : 30000, 1000, 5000);
    dns.budgetMs = 15000;
    // A key's answer rests on the domain being local and on its settings
    // (the store's files) and on the key directory and file.
    const std::string store = tarvex::RegistryStore::DefaultPath();
    const std::string root = tarvex::InstallRoot();
    dkimKeys_ = std::make_unique<tarvex::DkimKeyCache>(
        std::vector<std::string>{store, store + "-wal", tarvex::DkimKeyFiles::KeyDirectory(root)},
        [this, root](const std::string& domain) {
            // The loader has to keep three cases apart: a definite "no key", a key, and a store
            // that could not answer. Only the last is marked temporary, since FindDkimKey's caller
            // then holds the message back and does not send it unsigned.
            tarvex::DkimKeyCache::Loaded loaded;
            const std::optional<bool> local = AskLocalDomainIfKnown(domain);
            if (!local) {
                loaded.answer.temporary = true;
                loaded.answer.error = "the store could not tell whether the domain is local";
                return loaded;
            }
            // The answer stays untouched for a domain that is not ours: no key and no error, so
            // FindDkimKey logs nothing.
            if (!*local) return loaded;
            std::string storeError;
            loaded.answer = tarvex::DkimKeyFiles::FindForDomain(
                root, domain,
                [this, &storeError](const std::string& d, const std::string& p, std::string& v) {
                    // A false return alone cannot tell a property that is not set from a read that
                    // failed. The failure's kind is asked for at once, and the first indefinite
                    // one is kept in storeError for the check after the search.
                    if (GetDomainProperty(d, p, v)) return true;
                    std::string why;
                    if (!UserDbFailureIsDefinite(why) && storeError.empty()) storeError = why;
                    return false;
                },
                &loaded.keyFile);
            // One failed read spoils the whole answer, even if a key was found: the search may
            // have gone on as if a setting were absent. The result is therefore emptied and marked
            // temporary.
            if (!storeError.empty()) {
                loaded.answer = {};
                loaded.answer.temporary = true;
                loaded.answer.error = "the domain's settings could not be read: " + storeError;
            } else if (loaded.answer.key) {
                // The path is built from the domain and selector in the answer, not from the
                // domain asked for.
                loaded.keyPath =
                    tarvex::DkimKeyFiles::KeyPath(root, loaded.answer.key->domain, loaded.answer.key->selector);
            }
            return loaded;
        });
    LogTrace(3,
             fmt::format("Message authentication: DmarcReject {}, SpfReject {}, DNS {}:{}",
                         settings_.dmarcReject ? 1 : 0, settings_.spfReject ? 1 : 0, dns.primary, dns.port));
}

tarvex::DkimKeyAnswer Module_SmtpReceiver::FindDkimKey(const std::string& domain) {
    tarvex::DkimKeyAnswer answer = dkimKeys_->Find(domain);
    // An answer without key and without error is the normal case of a domain that does not sign,
    // and it is not logged. With an error, the temporary flag decides whether the message waits or
    // goes out unsigned.
    if (!answer.key && !answer.error.empty())
        LogWarning(1, answer.temporary
                          ? fmt::format("DKIM key of domain '{}' unreadable for now, the message waits: {}",
                                        domain, answer.error)
                          : fmt::format("DKIM key of domain '{}' not usable, the message goes unsigned: {}",
                                        domain, answer.error));
    return answer;
}

std::unique_ptr<tarvex::MessageAuthenticator> Module_SmtpReceiver::StartMessageAuth(
    const tarvex::SmtpMessageEnvelope& envelope) {
    tarvex::MessageAuthOptions options;
    const bool trusted = envelope.authenticated || IsRelayAllowed("", envelope.clientAddress);
    // A client that logged in, or whose address may relay, is not checked: its mail is a
    // submission, for which SPF would be measured against the wrong host.
    options.check = !trusted;
    // Mail for a remote host was let through by the relay rule: the
    // client is ours, and the sender's domain signs.
    options.sign = envelope.relayed && trusted;
    // Signing needs a trusted client and checking an untrusted one, so both are never set
    // together. A trusted client writing to a local recipient needs neither and gets no
    // authenticator; the caller must expect null.
    if (!options.check && !options.sign) return nullptr;
    options.serverName = settings_.hostName;
    options.clientAddress = Unbracket(envelope.clientAddress);
    options.helo = envelope.helo;
    options.mailFrom = envelope.mailFrom;
    options.dmarcReject = settings_.dmarcReject;
    options.spfReject = settings_.spfReject;
    options.dns = settings_.authDns;
    // The callback keeps a plain pointer to this module, so the authenticator must not be used
    // after the module is gone.
    options.findKey = [this](const std::string& domain) { return FindDkimKey(domain); };
    return std::make_unique<tarvex::MessageAuthenticator>(std::move(options));
}

void Module_SmtpReceiver::ReadTlsSettings() {
    // A relative path is taken from the install root, not from the working directory. An empty one
    // stays empty, because the checks below read it as "not set".
    const auto fromRoot = [](std::string path) {
        if (!path.empty() && path.front() != '/') path = tarvex::InstallRoot() + "/" + path;
        return path;
    };
    settings_.tlsCertificateFile = fromRoot(GetConfigString("TlsCertificateFile"));
    settings_.tlsKeyFile = fromRoot(GetConfigString("TlsKeyFile"));
    settings_.smtpsPort = GetConfigInteger("SmtpsPort", 465);
    settings_.submissionPort = GetConfigInteger("SubmissionPort", 587);
    settings_.authWithoutTls = GetConfigInteger("AuthWithoutTls", 0) != 0;
    settings_.authSenderMustMatch = GetConfigInteger("AuthSenderMustMatch", 1) != 0;
    if (!settings_.tlsCertificateFile.empty() || !settings_.tlsKeyFile.empty()) {
        if (settings_.tlsCertificateFile.empty() || settings_.tlsKeyFile.empty())
            throw MxException_ModuleInitializationFailed(
                this, "TLS needs both \"TlsCertificateFile\" and \"TlsKeyFile\".");
        std::string error;
        // A certificate or key that cannot be loaded stops the start; with both names empty the
        // server runs without TLS and SystemStarted opens only the plain port.
        if (!tls_.Load(settings_.tlsCertificateFile, settings_.tlsKeyFile, error))
            throw MxException_ModuleInitializationFailed(this, error);
        LogTrace(1, "TLS certificate loaded from '" + settings_.tlsCertificateFile + "'.");
    }
    std::string root = GetConfigStringFrom("Main", "BaseDir");
    if (root.empty()) root = "../";
    if (root.back() != '/') root += '/';
    KvDirectory directory;
    std::string error;
    // On failure mailRoot_ is left alone. GetCramSecret appends the domain to it without a
    // separator, so it has to end in a slash, and refuses every login while it is empty.
    if (directory.SetDirectoryRelative(root, error)) mailRoot_ = directory.GetDirectory();
}

tarvex::SmtpServerSettings Module_SmtpReceiver::GetSessionSettings(Port port) const {
    tarvex::SmtpServerSettings settings;
    settings.esmtp = settings_.esmtp;
    settings.maxRcpts = settings_.maxRcpts;
    settings.maxMessageSize = settings_.maxMessageSize;
    settings.esmtpExtensions = settings_.esmtpExtensions;
    settings.rejectUnknownRecipients = settings_.rejectUnknownRecipients;
    // On the implicit TLS port the session is encrypted from its first byte, so there is nothing
    // left to offer.
    settings.auth.tlsOffered = port != Port::kSmtps && !settings_.tlsCertificateFile.empty();
    // Only the plain SMTP port takes mail without a login, since other servers deliver there.
    settings.auth.authRequired = port != Port::kSmtp;
    settings.auth.authWithoutTls = settings_.authWithoutTls;
    settings.auth.senderMustMatch = settings_.authSenderMustMatch;
    return settings;
}

tarvex::SslContextPtr Module_SmtpReceiver::GetTlsContext() {
    std::string note;
    // The note is an addition to the result, not a replacement: it is logged and the context is
    // returned either way.
    tarvex::SslContextPtr context = tls_.Current(&note);
    if (!note.empty()) LogWarning(1, note);
    return context;
}

bool Module_SmtpReceiver::ResolveLogin(const std::string& user, std::string& domain, std::string& account) {
    const size_t at = user.rfind('@');
    account = user.substr(0, at);
    domain = at == std::string::npos ? settings_.hostName : user.substr(at + 1);
    std::string message;
    return !account.empty() && !domain.empty() && CheckDomainName(domain, message);
}

tarvex::SmtpLoginCheck Module_SmtpReceiver::VerifyPassword(const std::string& domain, const std::string& account,
                                                           const std::string& password) {
    // Two answers come back: a non-zero return says the check was carried out, and only then does
    // result count, with 0 for a matching password. The start value of -1 cannot be mistaken for a
    // match.
    int result = -1;
    if (TarvexUserDb_VerifyUserPassword(domain.c_str(), account.c_str(), 1, &result, password.c_str(), nullptr,
                                        nullptr, nullptr) != 0)
        return result == 0 ? tarvex::SmtpLoginCheck::kValid : tarvex::SmtpLoginCheck::kInvalid;
    // Every definite answer (no such domain or account, not a user, another
    // password) has its own code; a store that failed reports the critical one.
    int code = 0;
    char text[256] = {};
    TarvexUserDb_GetError(&code, text, sizeof text);
    return code == TarvexUserDbError_Critical ? tarvex::SmtpLoginCheck::kUnavailable
                                              : tarvex::SmtpLoginCheck::kInvalid;
}

tarvex::SmtpLoginCheck Module_SmtpReceiver::GetCramSecret(const std::string& domain, const std::string& account,
                                                          std::string& secret) {
    // The store writes the file; its name is checked as a domain first, so
    // the path stays below the base directory.
    std::string message;
    if (mailRoot_.empty() || !CheckDomainName(domain, message) || domain.find('/') != std::string::npos)
        return tarvex::SmtpLoginCheck::kInvalid;
    // Each domain has one file of lines "account<tab>secret", so the lookup needs only the base
    // directory and the checked domain name.
    const std::string path = mailRoot_ + domain + "/cram-md5.pwd";
    std::ifstream file(path);
    if (!file.is_open()) {
        // A domain without secrets has no file; any other failure to open
        // it (descriptors, I/O) says nothing of the password.
        struct stat st {};
        // The stream does not say why it failed to open, so stat is asked. errno is read only
        // after stat itself has failed; a file that exists but would not open counts as
        // unavailable, not as a wrong password.
        return ::stat(path.c_str(), &st) != 0 && errno == ENOENT ? tarvex::SmtpLoginCheck::kInvalid
                                                                 : tarvex::SmtpLoginCheck::kUnavailable;
    }
    std::string line;
    bool found = false;
    while (!found && std::getline(file, line)) {
        std::string_view text(line);
        while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        // The first tab ends the account name, and any later one belongs to the secret:
        // "joe<tab>ab<tab>cd" gives "ab<tab>cd". Lines without a tab are skipped, and the first
        // matching account wins.
        const size_t tab = text.find('\t');
        if (tab == std::string_view::npos || !tarvex::EqualsNoCase(text.substr(0, tab), account)) continue;
        secret.assign(text.substr(tab + 1));
        found = true;
    }
    // Reaching the end of the file does not set bad(), a read error does. So an account that is
    // merely absent is told apart from a file that could not be read to its end.
    const bool readFailed = !found && file.bad();
    // The other accounts' secrets do not linger in freed memory.
    OPENSSL_cleanse(line.data(), line.size());
    if (found) return tarvex::SmtpLoginCheck::kValid;
    return readFailed ? tarvex::SmtpLoginCheck::kUnavailable : tarvex::SmtpLoginCheck::kInvalid;
}

bool Module_SmtpReceiver::OwnsAddress(const std::string& domain, const std::string& account,
                                      const std::string& address) {
    std::string localPart, addressDomain, error;
    if (!SplitAddress(address, localPart, addressDomain, error)) return false;
    // An address without a domain belongs to the primary host, the same rule ResolveLogin applies
    // to a login name.
    if (addressDomain.empty()) addressDomain = settings_.hostName;
    if (!tarvex::EqualsNoCase(addressDomain, domain)) return false;
    // The address itself, or an alias chain of the domain that ends at the
    // account (the store keeps chains free of cycles; the bound is a guard).
    std::string current = localPart;
    // For the login "joe" and the address "sales", an alias of joe, the first turn compares
    // "sales" and follows AliasTo, and the second finds "joe". Every lookup stays in the same
    // domain. A name that is neither the account nor of type 2 ends the chain as not owned.
    for (int step = 0; step < 16; ++step) {
        if (tarvex::EqualsNoCase(current, account)) return true;
        std::string target;
        int type = 0;
        if (!GetAccountProperty(domain, current, "AliasTo", target, &type) || type != 2) return false;
        current = target;
    }
    return false;
}

uint32_t Module_SmtpReceiver::NoteLoginFailure(const std::string& clientAddress) {
    AddStatistic("AuthFailures", 1);
    // The steady clock only moves forward, so a change of the system time neither forgets failures
    // early nor stretches the delay's memory.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return loginFailures_.NoteFailure(clientAddress,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void Module_SmtpReceiver::NoteLoginSuccess(const std::string& clientAddress) {
    AddStatistic("AuthLogins", 1);
    // The count belongs to the client address, not to an account: one good login clears the
    // failures of every account tried from there.
    loginFailures_.NoteSuccess(clientAddress);
}

void Module_SmtpReceiver::ReadAddressMap() {
    // The map leads from a local address to the domain presented on it, which GetPresentedHostName
    // reads. If two domains have the same address, the one enumerated later is kept.
    std::vector<std::string> domains;
    EnumerateDomains(domains);
    for (const std::string& domain : domains) {
        std::string address;
        if (GetDomainProperty(domain, "IpAddress", address) && !address.empty()) {
            addressMap_[address] = domain;
            LogTrace(1, "Loaded domain '" + domain + "' with address '" + address);
        } else {
            LogTrace(1, "Loaded virtual domain '" + domain + "'.");
        }
    }
}

void Module_SmtpReceiver::ReadRangeList(const std::string& setting, std::vector<std::string>& list,
                                        bool withDefaults) {
    if (withDefaults) {
        if (setting.empty())
            for (const char* range : {"127.0.0.1", "192.168.*.*", "172.16-31.*.*", "10.*.*.*"})
                list.emplace_back(range);
        // The server's own addresses may always relay.
        for (std::string& address : LocalHostAddresses()) list.push_back(std::move(address));
    }
    KvString rest(setting);
    while (!rest.empty()) {
        std::string piece;
        rest.SplitToken(piece, ";", true);
        if (piece.empty()) continue;
        std::string message;
        // A piece that does not parse is logged and left out; the others still count, and the
        // start goes on.
        if (ParseIpv4Range(piece, message)) {
            list.push_back(piece);
        } else {
            LogWarning(0,
                       "Error adding ip address range '" + piece + "' to local ip address list: " + message);
        }
    }
}

void Module_SmtpReceiver::CheckPrimaryDomain() {
    const std::string& host = settings_.hostName;
    std::string address;
    // An address already in the store is used as it is, without a DNS lookup. Only when it is
    // missing is the name resolved, and a failure there ends the start.
    if (!GetDomainProperty(host, "IpAddress", address) || address.empty()) {
        std::string message;
        ResolvedHost resolved;
        if (!ResolveHostName(host, message, resolved)) {
            std::fprintf(stderr, "Unable to set ip address for host: %s\n", host.c_str());
            LogTrace(5, "Unable to get ip address for primary domain.");
            LogTrace(5, "Ip address for primary domain unavailable: " + message);
            throw MxException_ModuleInitializationFailed(
                this, "Unable to get ip address for primary domain: " + message);
        }
        SetDomainProperty(host, "IpAddress", resolved.addressText);
        // ReadAddressMap ran before this address was stored, so the map needs the entry added by
        // hand.
        addressMap_[resolved.addressText] = host;
    }
    std::string description;
    // The description itself is not used: the read only shows that the account exists.
    if (!GetAccountProperty(host, "root", "Description", description))
        throw MxException_ModuleInitializationFailed(
            this, "Cannot find root user at primary domain '" + host + "'.");
    if (!GetAccountProperty(host, "postmaster", "Description", description))
        throw MxException_ModuleInitializationFailed(
            this, "Cannot find postmaster user at primary domain '" + host + "'.");
}

void Module_SmtpReceiver::CreateServiceTable() {
    network_ = std::make_unique<Network>();
    network_->table = std::make_unique<CINetClass>();
    KvString error;
    if (!network_->table->AddService("me", 25, error, "", kInetSocketStream) ||
        !network_->table->AddService("my", 53, error, "dns", kInetSocketDatagram))
        throw MxException_ModuleInitializationFailed(this, error);
}

void Module_SmtpReceiver::SystemStarted() {
    const auto open = [&](int port, Port role, std::string_view name) {
        // The role travels with the connection object as an int. The listener is handed back only
        // once it is listening, so a caller never holds one whose port failed to open.
        auto listener =
            std::make_unique<MxSmtpConnection>(*this, network_->table.get(), port, static_cast<int>(role));
        std::string error;
        // A server without one of its ports would look healthy and take no
        // mail there.
        if (!listener->StartListening(error))
            throw MxException_ModuleInitializationFailed(
                this, fmt::format("Cannot open the {} port {}: {}", name, port, error));
        return listener;
    };
    auto listener = open(settings_.hostPort, Port::kSmtp, "SMTP");
    // The TLS ports serve only with a certificate: without one a login
    // could never be offered there.
    std::unique_ptr<MxSmtpConnection> smtps, submission;
    try {
        // A port number of 0 switches that listener off even with a certificate loaded.
        if (tls_.IsLoaded() && settings_.smtpsPort != 0)
            smtps = open(settings_.smtpsPort, Port::kSmtps, "SMTPS");
        if (tls_.IsLoaded() && settings_.submissionPort != 0)
            submission = open(settings_.submissionPort, Port::kSubmission, "submission");
    } catch (...) {
        // These listeners are still local variables, so SystemStopping could not reach them; they
        // are stopped here before the error goes on. Submission is opened last, so when something
        // throws it is not open.
        if (smtps) smtps->StopAll();
        listener->StopAll();
        throw;
    }
    // The listeners become visible together, after every port is open. Until then GetListeningPort
    // gives -1 and OpenClientSession refuses.
    std::lock_guard hold(network_->lock);
    network_->listener = std::move(listener);
    network_->smtpsListener = std::move(smtps);
    network_->submissionListener = std::move(submission);
}

void Module_SmtpReceiver::SystemStopping() {
    if (!network_) return;
    // Not under the lock: a session that ends during the stop may ask for
    // the next client session, which the listener refuses from now on.
    MxSmtpConnection* listeners[3];
    {
        // Plain pointers are enough: the listeners are freed only in the block further down, after
        // StopAll has returned for each of them.
        std::lock_guard hold(network_->lock);
        listeners[0] = network_->smtpsListener.get();
        listeners[1] = network_->submissionListener.get();
        listeners[2] = network_->listener.get();
    }
    for (MxSmtpConnection* listener : listeners)
        if (listener) listener->StopAll();
    {
        // Locals are destroyed in reverse order, so the array has to be declared before the lock
        // guard. The other way round the listeners' destructors would run with the lock held.
        std::unique_ptr<MxSmtpConnection> stopped[3];  // freed once the lock is released
        std::lock_guard hold(network_->lock);
        stopped[0] = std::move(network_->listener);
        stopped[1] = std::move(network_->smtpsListener);
        stopped[2] = std::move(network_->submissionListener);
    }
    // The table goes last, after the listeners that were given its address.
    network_->table.reset();
}

int Module_SmtpReceiver::GetListeningPort() const {
    return GetListeningPort(Port::kSmtp);
}

std::pair<size_t, size_t> Module_SmtpReceiver::CountOtherServers(const MxSmtpConnection& listener,
                                                                 const std::string& clientAddress) {
    std::pair<size_t, size_t> counts;
    if (!network_) return counts;
    std::lock_guard hold(network_->lock);
    for (const auto* other : {&network_->listener, &network_->smtpsListener, &network_->submissionListener}) {
        // The asking listener is left out and has to add its own numbers. The first count is of
        // all sessions, the second of those from this client, so limits can be applied across the
        // ports. The lock is not recursive and must not be held by the caller.
        if (!*other || other->get() == &listener) continue;
        const auto [all, same] = (*other)->CountServers(clientAddress);
        counts.first += all;
        counts.second += same;
    }
    return counts;
}

int Module_SmtpReceiver::GetListeningPort(Port port) const {
    if (!network_) return -1;
    std::lock_guard hold(network_->lock);
    const auto& listener = port == Port::kSmtp    ? network_->listener
                           : port == Port::kSmtps ? network_->smtpsListener
                                                  : network_->submissionListener;
    return listener ? listener->GetBoundPort() : -1;
}

bool Module_SmtpReceiver::OpenClientSession(const std::string& entry,
                                            std::unique_ptr<MxEvent_SendMessage>& job, int port,
                                            std::string& error) {
    if (network_) {
        std::lock_guard hold(network_->lock);
        // The call is made under the lock, so a stop cannot free the listener in the middle of it.
        // Without a listener, job is left untouched with the caller.
        if (network_->listener) return network_->listener->OpenClientSession(entry, job, port, error);
    }
    error = "498 Local server shutting down.";
    return false;
}

std::string Module_SmtpReceiver::GetPresentedHostName(const std::string& localAddress) {
    auto it = addressMap_.find(localAddress);
    return it != addressMap_.end() ? it->second : settings_.hostName;
}

bool Module_SmtpReceiver::AskLocalDomain(const std::string& domain) {
    // An unknown answer counts as "not local" here. Code for which that difference matters, as in
    // the DKIM key loader, has to call AskLocalDomainIfKnown.
    return AskLocalDomainIfKnown(domain).value_or(false);
}

std::optional<bool> Module_SmtpReceiver::AskLocalDomainIfKnown(const std::string& domain) {
    MxEvent_LocalNodeCheck check;
    check.domain = domain;
    SendSyncEvent(check);
    if (check.unknown) return std::nullopt;
    return check.isLocal;
}

bool Module_SmtpReceiver::MatchesAny(const std::string& address, const std::vector<std::string>& patterns,
                                     int traceLevel) {
    for (const std::string& pattern : patterns) {
        const bool match = MatchAddressPattern(address, pattern);
        // The level is tested first so that no text is formatted for each pattern while the trace
        // is off.
        if (WillLog(MxLogClass::Trace, traceLevel)) {
            LogTrace(traceLevel, fmt::format("Checking address '{}' against pattern '{}'", address, pattern));
            LogTrace(traceLevel, match ? "Pattern match" : "Pattern did not match");
        }
        if (match) return true;
    }
    return false;
}

bool Module_SmtpReceiver::IsLocalAddress(const std::string& clientAddress) {
    return MatchesAny(Unbracket(clientAddress), localAddresses_, 4);
}

// The domain only appears in the trace line; the decision rests on the address alone. That is why
// StartMessageAuth can pass an empty domain.
bool Module_SmtpReceiver::IsRelayAllowed(const std::string& domain, const std::string& clientAddress) {
    const std::string address = Unbracket(clientAddress);
    // The ranges are in memory, the registrations in the store: a trusted
    // client costs no store read.
    const bool allowed = IsLocalAddress(address) || IsIpAddressRegistered(address);
    LogTrace(3, fmt::format("Message for node '{}' from address '{}', result: {}", domain, address,
                            allowed ? 1 : 0));
    return allowed;
}

bool Module_SmtpReceiver::IsAddressBanned(const std::string& clientAddress) {
    const std::string address = Unbracket(clientAddress);
    // The cheapest test comes first: the deny list is in memory, while each block list costs a DNS
    // query that the session waits for. The first hit ends the search.
    if (MatchesAny(address, denyAddresses_, 5)) return true;
    if (settings_.useBlackholeList && IsListedInDnsList(address, settings_.blackholeList)) return true;
    return settings_.useRelaySpamStopper && IsListedInDnsList(address, settings_.relaySpamStopper);
}

bool Module_SmtpReceiver::IsListedInDnsList(const std::string& address, const std::string& zone) {
    std::string message;
    std::uint32_t value = 0;
    if (!ParseIpv4Address(address, message, &value)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(&value);
    MxEvent_RequestAddress request;
    request.name = fmt::format("{}.{}.{}.{}.{}", b[3], b[2], b[1], b[0], zone);
    request.withNames = 0;
    // A list that does not answer in time does not ban: the session goes on.
    SendSyncEvent(request);
    // Only this exact answer bans; any other address a list returns is taken as not listed.
    return request.resultCode == 0 && request.resultAddress == "127.0.0.2";
}

std::string Module_SmtpReceiver::ReverseLookup(const std::string& address) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (::inet_pton(AF_INET, Unbracket(address).c_str(), &sin.sin_addr) != 1) return {};
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes a missing name a failure. Without it the numeric address would come back
    // and pass for a host name.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, name, sizeof name, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return {};
    return name;
}

bool Module_SmtpReceiver::VerifyHostName(const std::string& name, std::string& error) {
    return CheckDomainName(name, error);
}

bool Module_SmtpReceiver::ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                                         std::string& error) {
    // The class name is needed: unqualified, the call would find this same method and recurse
    // without end. SplitAddress below does likewise.
    return MxEventNotifier::ExtractAddress(input, address, rest, error);
}

tarvex::SmtpServerPolicy::RecipientLookup Module_SmtpReceiver::LookUpLocalRecipient(
    const std::string& localPart, const std::string& domain) {
    // The account handler answers in this session's thread, from the store,
    // following aliases and forwards as a delivery would.
    MxEvent_CheckRecipient check;
    check.localPart = localPart;
    check.domain = domain;
    SendSyncEvent(check);
    // An event nobody answered, or a result other than known and unknown, is reported as a
    // failure, so a store in trouble does not make an existing recipient look unknown.
    if (!check.answered) return RecipientLookup::kFailed;
    switch (check.result) {
        case MxEvent_CheckRecipient::Result::kKnown:
            return RecipientLookup::kKnown;
        case MxEvent_CheckRecipient::Result::kUnknown:
            return RecipientLookup::kUnknown;
        default:
            return RecipientLookup::kFailed;
    }
}

bool Module_SmtpReceiver::SplitAddress(const std::string& address, std::string& localPart,
                                       std::string& domain, std::string& error) {
    return MxEventNotifier::SplitAddress(address, localPart, domain, error);
}

void Module_SmtpReceiver::PostMessage(std::unique_ptr<MxEvent_HaveNewMessage> message) {
    // The path is taken first because the message is given away in the next step and can no longer
    // be asked for it.
    const std::string path = message->getFilePath();
    if (PostAsyncEvent(std::move(message)))
        // The file is complete on disk; the incoming queue takes it at its
        // next start.
        LogError(0, "Received message not handed to the incoming queue: " + path);
    // The message is counted in either case, since it was received even if the hand-over failed.
    AddStatistic("ReceivedMessages", 1);
}

bool Module_SmtpReceiver::HasStorageSpace() {
    // A directory that cannot be looked at is found out by the write.
    std::optional<uint64_t> free;
    try {
        free = tarvex::AvailableBytes(MxEvent_HaveNewMessage::Queue().Directory(nullptr));
    } catch (const MxExceptions&) {
        return true;
    }
    // Only a measured shortage refuses mail; an unknown amount of free space lets it through.
    return !free || *free >= settings_.minimumFreeBytes;
}

void Module_SmtpReceiver::Log(MxLogClass logClass, int level, std::string_view text) {
    // Passes the session's log lines on to the module's own log, with their level unchanged.
    switch (logClass) {
        case MxLogClass::Error:
            LogError(level, text);
            break;
        case MxLogClass::Warning:
            LogWarning(level, text);
            break;
        case MxLogClass::Trace:
            LogTrace(level, text);
            break;
    }
}
