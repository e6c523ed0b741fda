// dovecot.conf for one sibling: the Dovecot 2.3 settings that make a private
// instance (its own base and state directories, nothing of the system's
// instance), the logins through the store (the sibling's login dictionary
// as the passdb), Tarvex's mbox files with Tarvex's lock order (dot-lock,
// then fcntl), and the last_login plugin that registers the client's
// address for relaying through the same dictionary.
#include "mailaccess/DovecotConfig.h"

#include <strings.h>

#include <fmt/format.h>

namespace tarvex {

namespace {

const MailProtocolInfo kInfos[] = {
    {MailProtocol::kImap, "Tarvex-Imap", "imap", "ImapPort", 143, "ImapsPort", 993, "imaplog.txt"},
    {MailProtocol::kPop3, "Tarvex-Pop3", "pop3", "Pop3Port", 110, "Pop3sPort", 995, "pop3log.txt"},
};

}  // namespace

const MailProtocolInfo& InfoOf(MailProtocol protocol) {
    return protocol == MailProtocol::kImap ? kInfos[0] : kInfos[1];
}

bool ParseMailProtocol(const std::string& text, MailProtocol& protocol) {
    for (const auto& info : kInfos) {
        if (strcasecmp(text.c_str(), info.dovecotName) == 0) {
            protocol = info.protocol;
            return true;
        }
    }
    return false;
}

std::string ConfigPathOf(const DovecotSettings& settings) {
    return settings.instanceDirectory + "/dovecot.conf";
}

std::string LoginSocketOf(const DovecotSettings& settings) {
    return settings.instanceDirectory + "/logins";
}

std::string LoginDictConfigPathOf(const DovecotSettings& settings) {
    return settings.instanceDirectory + "/dovecot-dict-auth.conf";
}

std::string RenderLoginDictConfig(const DovecotSettings& settings) {
    // The mechanism is part of the key: PLAIN and LOGIN get the store's
    // password, CRAM-MD5 and APOP the domain's password file's.
    return fmt::format(
        "# The passdb of {channel} through its login dictionary, written by\n"
        "# Tarvex_MailAccess at every start.\n"
        "uri = proxy:{socket}:logins\n"
        "default_pass_scheme = PLAIN\n"
        "iterate_disable = yes\n"
        "key passdb {{\n"
        "  key = passdb/%m/%u\n"
        "  format = json\n"
        "}}\n"
        "passdb_objects = passdb\n",
        fmt::arg("channel", InfoOf(settings.protocol).channel), fmt::arg("socket", LoginSocketOf(settings)));
}

std::string BaseDirectoryOf(const DovecotSettings& settings) {
    return settings.instanceDirectory + "/run";
}

std::string StateDirectoryOf(const DovecotSettings& settings) {
    return settings.instanceDirectory + "/state";
}

std::string RenderDovecotConfig(const DovecotSettings& s) {
    const MailProtocolInfo& info = InfoOf(s.protocol);
    const std::string name = info.dovecotName;
    const bool tls = !s.certificateFile.empty() && !s.keyFile.empty();
    const int tlsPort = tls ? s.tlsPort : 0;
    // Without root Dovecot cannot chroot its login processes.
    const char* noChroot = s.asRoot ? "" : "  chroot =\n";
    std::string mechanisms = "plain login cram-md5";
    if (s.protocol == MailProtocol::kPop3) mechanisms += " apop";

    std::string text = fmt::format(
        "# The private Dovecot instance of {channel}, written by Tarvex_MailAccess at\n"
        "# every start from the store: changes made here are lost.\n"
        "base_dir = {base}\n"
        "state_dir = {state}\n"
        "instance_name = {channel}\n"
        "protocols = {name}\n"
        "listen = *\n"
        "log_path = /dev/stderr\n"
        "log_timestamp =\n"
        "import_environment = TZ\n"
        "login_greeting = Tarvex ready.\n"
        "default_login_user = {loginUser}\n"
        "default_internal_user = {internalUser}\n"
        "default_internal_group = {internalGroup}\n"
        "first_valid_uid = {uid}\n"
        "last_valid_uid = {uid}\n"
        "ssl = {ssl}\n",
        fmt::arg("channel", info.channel), fmt::arg("base", BaseDirectoryOf(s)),
        fmt::arg("state", StateDirectoryOf(s)), fmt::arg("name", name), fmt::arg("loginUser", s.loginUser),
        fmt::arg("internalUser", s.internalUser), fmt::arg("internalGroup", s.internalGroup),
        fmt::arg("uid", s.mailUid), fmt::arg("ssl", tls ? "yes" : "no"));
    if (tls) text += fmt::format("ssl_cert = <{}\nssl_key = <{}\n", s.certificateFile, s.keyFile);
    // Plain-text passwords only over TLS or from the machine itself: Dovecot
    // counts loopback connections as secured.  No cache, so that an account
    // changed in the store counts at its next login.  A session's start
    // registers the client's address (last_login's key holds it).
    text += fmt::format(
        "disable_plaintext_auth = yes\n"
        "auth_mechanisms = {mechanisms}\n"
        "auth_cache_size = 0\n"
        "passdb {{\n"
        "  driver = dict\n"
        "  args = {dictConfig}\n"
        "}}\n"
        "userdb {{\n"
        "  driver = prefetch\n"
        "}}\n"
        "mail_plugins = last_login\n"
        "plugin {{\n"
        "  last_login_dict = proxy:{socket}:logins\n"
        "  last_login_key = last-login/%{{rip}}\n"
        "}}\n"
        "mail_location = mbox:%h:INBOX=%h/INBOX:INDEX={index}/%d/%n:CONTROL={index}/%d/%n\n"
        "mbox_write_locks = dotlock fcntl\n"
        "mbox_read_locks = fcntl\n"
        "service auth {{\n"
        "  user = {mailUser}\n"
        "}}\n"
        "service auth-worker {{\n"
        "  user = {mailUser}\n"
        "}}\n"
        "service {name}-login {{\n"
        "  inet_listener {name} {{\n"
        "    port = {plainPort}\n"
        "  }}\n"
        "  inet_listener {name}s {{\n"
        "    port = {tlsPort}\n"
        "    ssl = yes\n"
        "  }}\n"
        "{noChroot}"
        "}}\n"
        "service anvil {{\n"
        "{noChroot}"
        "}}\n",
        fmt::arg("mechanisms", mechanisms), fmt::arg("dictConfig", LoginDictConfigPathOf(s)),
        fmt::arg("socket", LoginSocketOf(s)), fmt::arg("index", s.indexDirectory),
        fmt::arg("mailUser", s.mailUser), fmt::arg("name", name), fmt::arg("plainPort", s.plainPort),
        fmt::arg("tlsPort", tlsPort), fmt::arg("noChroot", noChroot));
    return text;
}

}  // namespace tarvex
