// tarvex-checkpassword: Dovecot's checkpassword passdb for the siblings.
// Dovecot writes "user NUL password NUL timestamp NUL" to descriptor 3.  A
// password check asks the store; a credentials lookup (AUTHORIZED=1 and
// CREDENTIALS_LOOKUP=1, for CRAM-MD5 and APOP) answers with the password
// of the domain's "cram-md5.pwd".  On success the reply goes to descriptor
// 4 as Dovecot's checkpassword-reply writes it (tab-separated, escaped
// fields: the user, the home, the session's uid and gid, and for a lookup
// the password), with exit status 0, or 2 for a lookup.  Other exit codes,
// as Dovecot reads them: 1 refused, 3 unknown user (lookups), 111 temporary
// failure.  The user name and password are untrusted network input.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "console/ConsoleOperations.h"
#include "core/MxConfig.h"
#include "mailaccess/LoginAccounts.h"
#include "platform/WriteAll.h"
#include "util/KvString.h"

namespace {

constexpr int kRefused = 1;
constexpr int kUnknownUser = 3;
constexpr int kTemporaryFailure = 111;
// Dovecot sends at most 512 bytes.
constexpr size_t kMaxRequest = 512;

bool ReadRequest(std::string& user, std::string& password) {
    std::string request;
    char buffer[kMaxRequest + 1];
    for (;;) {
        const ssize_t got = ::read(3, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        request.append(buffer, static_cast<size_t>(got));
        if (request.size() > kMaxRequest) return false;
    }
    ::close(3);
    const auto userEnd = request.find('\0');
    if (userEnd == std::string::npos) return false;
    const auto passwordEnd = request.find('\0', userEnd + 1);
    if (passwordEnd == std::string::npos) return false;
    user = request.substr(0, userEnd);
    password = request.substr(userEnd + 1, passwordEnd - userEnd - 1);
    return true;
}

bool IsSet(const char* name, const char* value) {
    const char* found = std::getenv(name);
    return found != nullptr && std::strcmp(found, value) == 0;
}

// Dovecot's tab escaping (str_tabescape): \001 leads the escapes.
void AppendField(std::string& reply, std::string_view key, std::string_view value) {
    reply.append(key).push_back('=');
    for (const char c : value) {
        switch (c) {
            case '\001':
                reply += "\0011";
                break;
            case '\t':
                reply += "\001t";
                break;
            case '\r':
                reply += "\001r";
                break;
            case '\n':
                reply += "\001n";
                break;
            default:
                reply.push_back(c);
        }
    }
    reply.push_back('\t');
}

}  // namespace

int main() {
    std::string user;
    std::string password;
    if (!ReadRequest(user, password)) return kRefused;

    const bool lookup = IsSet("AUTHORIZED", "1");
    const bool credentials = lookup && IsSet("CREDENTIALS_LOOKUP", "1");
    const std::string base = tarvex::ConsoleOperations::MailboxRootFromStore(KvString::ProgramDirectory());
    const std::string primary = tarvex::ReadConfigString("SmtpReceiver", "SmtpHostName");
    tarvex::LoginAccount account;
    switch (tarvex::FindLoginAccount(user, primary, base, account)) {
        case tarvex::LoginLookup::kFound:
            break;
        case tarvex::LoginLookup::kUnknown:
            return lookup ? kUnknownUser : kRefused;
        case tarvex::LoginLookup::kStoreFailure:
            return kTemporaryFailure;
    }

    std::string reply;
    AppendField(reply, "user", account.account + "@" + account.domain);
    AppendField(reply, "userdb_home", account.home);
    AppendField(reply, "userdb_uid", std::to_string(::getuid()));
    AppendField(reply, "userdb_gid", std::to_string(::getgid()));
    if (credentials) {
        const auto stored =
            tarvex::ReadPasswordFileEntry(tarvex::PasswordFileOf(account, base), account.account);
        if (!stored) return kUnknownUser;
        // Dovecot compares the client's answer with it; the scheme prefix
        // keeps a password that starts with '{' from being read as one.
        AppendField(reply, "password", "{PLAIN}" + *stored);
    } else if (!lookup) {
        switch (tarvex::CheckLoginPassword(account, password)) {
            case tarvex::PasswordCheck::kAccepted:
                break;
            case tarvex::PasswordCheck::kRefused:
                return kRefused;
            case tarvex::PasswordCheck::kStoreFailure:
                return kTemporaryFailure;
        }
    }
    std::fill(password.begin(), password.end(), '\0');
    const bool written = tarvex::WriteAll(4, reply) == 0;
    std::fill(reply.begin(), reply.end(), '\0');
    if (!written) return kTemporaryFailure;
    // A lookup answered: Dovecot expects 2, as from checkpassword-reply.
    return lookup ? 2 : 0;
}
