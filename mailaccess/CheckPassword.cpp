// tarvex-checkpassword: Dovecot's checkpassword passdb for the siblings.
// Dovecot writes "user NUL password NUL timestamp NUL" to descriptor 3 and
// runs this program with the reply program (checkpassword-reply) as its
// arguments.  A password check asks the store; a credentials lookup
// (CREDENTIALS_LOOKUP=1, for CRAM-MD5 and APOP) answers with the password
// of the domain's "cram-md5.pwd".  Exit codes, as Dovecot reads them: 1
// refused, 3 unknown user (lookups), 111 temporary failure; success execs
// the reply program with USER, HOME and the extra fields in its
// environment.  The user name and password are untrusted network input.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/ConsoleOperations.h"
#include "core/MxConfig.h"
#include "mailaccess/LoginAccounts.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;  // not called by Dovecot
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

    std::string extra;
    if (credentials) {
        const auto stored =
            tarvex::ReadPasswordFileEntry(tarvex::PasswordFileOf(account, base), account.account);
        if (!stored) return kUnknownUser;
        // Dovecot compares the client's answer with it; the scheme prefix
        // keeps a password that starts with '{' from being read as one.
        ::setenv("password", ("{PLAIN}" + *stored).c_str(), 1);
        extra = "password";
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
    // A lookup answered: the reply program then exits 2, as Dovecot expects.
    if (lookup) ::setenv("AUTHORIZED", "2", 1);
    ::setenv("USER", (account.account + "@" + account.domain).c_str(), 1);
    ::setenv("HOME", account.home.c_str(), 1);
    ::setenv("EXTRA", extra.c_str(), 1);
    ::execv(argv[1], argv + 1);
    return kTemporaryFailure;
}
