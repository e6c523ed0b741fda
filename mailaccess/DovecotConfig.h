// The configuration of one private Dovecot instance that serves Tarvex's
// mailboxes over IMAP or POP3: what the sibling server reads from the store
// (MailAccessSettings) and the dovecot.conf text made from it.  Every value
// comes from the store or from the install tree; paths are absolute.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarvex {

enum class MailProtocol { kImap, kPop3 };

// The names of one protocol's sibling: its channel, its section of the
// store, its port keys and defaults, and its log file.
struct MailProtocolInfo {
    MailProtocol protocol;
    const char* channel;      // "Tarvex-Imap"
    const char* dovecotName;  // "imap"
    const char* plainKey;     // "ImapPort"
    int plainDefault;         // 143
    const char* tlsKey;       // "ImapsPort"
    int tlsDefault;           // 993
    const char* logFileName;  // "imaplog.txt"
};
const MailProtocolInfo& InfoOf(MailProtocol protocol);
// "imap" or "pop3" (any letter case) as given on the command line.
bool ParseMailProtocol(const std::string& text, MailProtocol& protocol);

struct DovecotSettings {
    MailProtocol protocol = MailProtocol::kImap;
    std::string instanceDirectory;  // <root>/var/mailaccess/imap: the conf, run/ and state/
    std::string indexDirectory;     // <root>/var/mailaccess/index: shared by both protocols
    int plainPort = 143;            // 0: off
    int tlsPort = 993;              // 0: off; also off without a certificate
    std::string certificateFile;    // empty: no TLS at all
    std::string keyFile;
    // The unprivileged users: who runs the mail sessions and Dovecot's auth
    // processes (the owner of the mailboxes and the store), and Dovecot's
    // login and internal users (when running as root; otherwise all three
    // are the running user).
    bool asRoot = false;
    std::string mailUser;
    std::string mailGroup;
    uid_t mailUid = 0;
    gid_t mailGid = 0;
    std::string loginUser;
    std::string internalUser;
    std::string internalGroup;
};

// "<instanceDirectory>/dovecot.conf", "<instanceDirectory>/run".
std::string ConfigPathOf(const DovecotSettings& settings);
// The login dictionary: its socket "<instanceDirectory>/logins" and the
// passdb's settings for it "<instanceDirectory>/dovecot-dict-auth.conf",
// which the auth process reads as the mailboxes' owner.
std::string LoginSocketOf(const DovecotSettings& settings);
std::string LoginDictConfigPathOf(const DovecotSettings& settings);
std::string RenderLoginDictConfig(const DovecotSettings& settings);
std::string BaseDirectoryOf(const DovecotSettings& settings);
std::string StateDirectoryOf(const DovecotSettings& settings);
// The whole dovecot.conf.
std::string RenderDovecotConfig(const DovecotSettings& settings);

}  // namespace tarvex
