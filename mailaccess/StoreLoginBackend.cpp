// Login lookups and address registrations through the store's exports;
// user names come from the network (FindLoginAccount checks them).
#include "mailaccess/StoreLoginBackend.h"

#include <string.h>
#include <strings.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "console/TarvexDbCalls.h"
#include "core/MxConfig.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

namespace {

// The mechanisms that send the password itself.
bool SendsPassword(std::string_view mechanism) {
    const std::string name(mechanism);
    return strcasecmp(name.c_str(), "PLAIN") == 0 || strcasecmp(name.c_str(), "LOGIN") == 0;
}

void Wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            quoted += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

LoginLookup StoreLoginBackend::Lookup(std::string_view mechanism, std::string_view user,
                                      std::string& answer) {
    // The store gives a server setting it cannot read as unset
    // (TarvexDb_GetStringProperty's default); for a name without a domain,
    // its domain list tells an unset primary domain from a store that
    // cannot answer.
    const std::string primary = ReadConfigString("SmtpReceiver", "SmtpHostName");
    if (primary.empty() && user.find('@') == std::string_view::npos && !EnumerateDomains())
        return LoginLookup::kStoreFailure;
    LoginAccount account;
    const LoginLookup found = FindLoginAccount(std::string(user), primary, mailboxRoot_, account);
    if (found != LoginLookup::kFound) return found;

    std::string password;
    if (SendsPassword(mechanism)) {
        std::optional<std::string> stored = GetAccountProperty(account.domain, account.account, "Password");
        if (!stored) {
            // The store itself failed (busy, unreadable): not a wrong password.
            return ConsoleError::FromLibrary().code == TarvexUserDbError_Critical ? LoginLookup::kStoreFailure
                                                                                  : LoginLookup::kUnknown;
        }
        password = std::move(*stored);
    } else {
        const std::string path = PasswordFileOf(account, mailboxRoot_);
        const LoginLookup read = ReadPasswordFileEntry(path, account.account, password);
        if (read == LoginLookup::kStoreFailure)
            answer = fmt::format("Cannot read {}: {}.", path, std::strerror(errno));
        if (read != LoginLookup::kFound) return read;
    }
    // The scheme prefix keeps a password that starts with '{' from being
    // read as one.
    std::string field = JsonString("{PLAIN}" + password);
    answer = fmt::format(
        R"({{"user":{},"userdb_home":{},"userdb_uid":"{}","userdb_gid":"{}","password":{}}})",
        JsonString(account.account + "@" + account.domain), JsonString(account.home), uid_, gid_, field);
    Wipe(password);
    Wipe(field);
    return LoginLookup::kFound;
}

bool StoreLoginBackend::Register(const std::string& address) {
    return TarvexUserDb_RegisterIpAddress(address.c_str(), 0) != 0;
}

}  // namespace tarvex
