// The sibling's settings from the store, the install root and the users of
// the system (getpwuid, getpwnam).
#include "mailaccess/MailAccessSettings.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "console/ConsoleOperations.h"
#include "console/TarvexDbCalls.h"
#include "core/MxConfig.h"
#include "platform/InstallRoot.h"
#include "util/KvString.h"

namespace tarvex {

namespace {

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool ReadPort(const char* section, const char* key, int defaultValue, int& port, std::string& error) {
    port = ReadConfigInteger(section, key, defaultValue);
    if (port >= 0 && port <= 65535) return true;
    error = fmt::format("{}\\{} is {}: a port is 0 (off) to 65535.", section, key, port);
    return false;
}

std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry ? entry->gr_name : std::to_string(gid);
}

}  // namespace

bool ReadMailAccessStart(MailProtocol protocol, MailAccessStart& start, std::string& error) {
    const MailProtocolInfo& info = InfoOf(protocol);
    const std::string root = WithoutTrailingSlash(InstallRoot());
    if (root.empty()) {
        error = "Cannot find the install root.";
        return false;
    }
    // The store gives a setting it cannot read as its default: a store that
    // cannot answer now would start Dovecot on other ports, without TLS.
    // Its domain list reports the failure.
    if (!EnumerateDomains()) {
        error = fmt::format("Cannot read the store ({}); the settings are not known.",
                            ConsoleError::FromLibrary().Format());
        return false;
    }
    DovecotSettings& s = start.dovecot;
    s.protocol = protocol;
    s.instanceDirectory = root + "/var/mailaccess/" + info.dovecotName;
    s.indexDirectory = root + "/var/mailaccess/index";
    if (!ReadPort(info.channel, info.plainKey, info.plainDefault, s.plainPort, error) ||
        !ReadPort(info.channel, info.tlsKey, info.tlsDefault, s.tlsPort, error))
        return false;

    auto fromRoot = [&](std::string path) {
        return path.empty() || path.front() == '/' ? path : root + "/" + path;
    };
    s.certificateFile = fromRoot(ReadConfigString("SmtpReceiver", "TlsCertificateFile"));
    s.keyFile = fromRoot(ReadConfigString("SmtpReceiver", "TlsKeyFile"));
    if (s.certificateFile.empty() || s.keyFile.empty()) {
        s.certificateFile.clear();
        s.keyFile.clear();
        start.notes.push_back(
            fmt::format("No certificate (SmtpReceiver\\TlsCertificateFile and TlsKeyFile): no STARTTLS, {} "
                        "({}) is off, plain-text passwords only from this machine.",
                        info.tlsKey, s.tlsPort));
    }

    start.mailboxRoot = tarvex::ConsoleOperations::MailboxRootFromStore(KvString::ProgramDirectory());
    // Every path becomes a line of dovecot.conf: a line break in one would
    // add settings of its own.
    for (const std::string* path :
         {&s.certificateFile, &s.keyFile, &s.instanceDirectory, &start.mailboxRoot}) {
        if (std::any_of(path->begin(), path->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
            error = "A path for Dovecot holds a control character: " + *path;
            return false;
        }
    }
    // Sessions and Dovecot's auth processes run as the owner of the
    // mailboxes, who owns the store too; Dovecot never lets a session run
    // as root.
    s.asRoot = geteuid() == 0;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (s.asRoot) {
        struct stat status {};
        if (::stat(start.mailboxRoot.c_str(), &status) != 0) {
            error =
                fmt::format("Cannot read the mailbox root {}: {}", start.mailboxRoot, std::strerror(errno));
            return false;
        }
        uid = status.st_uid;
        gid = status.st_gid;
        if (uid == 0) {
            error = fmt::format(
                "The mailboxes under {} belong to root; IMAP and POP3 sessions need an "
                "unprivileged owner: run Tarvex as its own user.",
                start.mailboxRoot);
            return false;
        }
    }
    s.mailUid = uid;
    s.mailGid = gid;
    s.mailUser = UserName(uid);
    s.mailGroup = GroupName(gid);
    s.internalUser = s.mailUser;
    s.internalGroup = s.mailGroup;
    // Dovecot's own login user, when there is one and we may switch to it.
    s.loginUser = s.asRoot && getpwnam("dovenull") ? "dovenull" : s.mailUser;
    return true;
}

}  // namespace tarvex
