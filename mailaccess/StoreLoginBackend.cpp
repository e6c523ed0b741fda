// Login lookups and address registrations through the store's exports;
// user names come from the network (FindLoginAccount checks them).
#include "mailaccess/StoreLoginBackend.h"

#include <strings.h>

#include <algorithm>

#include <fmt/format.h>

#include "console/ConsoleOperations.h"
#include "console/TarvexDbCalls.h"
#include "core/MxConfig.h"
#include "userdb/TarvexDb.h"
#include "util/KvString.h"

namespace tarvex {

namespace {

// The mechanisms that send the password itself.
bool SendsPassword(std::string_view mechanism) {
    const std::string name(mechanism);
    return strcasecmp(name.c_str(), "PLAIN") == 0 || strcasecmp(name.c_str(), "LOGIN") == 0;
}

void Wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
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

LoginLookup StoreLoginBackend::Lookup(std::string_view mechanism, std::string_view user, std::string& json) {
    const std::string base = ConsoleOperations::MailboxRootFromStore(KvString::ProgramDirectory());
    const std::string primary = ReadConfigString("SmtpReceiver", "SmtpHostName");
    LoginAccount account;
    const LoginLookup found = FindLoginAccount(std::string(user), primary, base, account);
    if (found != LoginLookup::kFound) return found;

    std::optional<std::string> password;
    if (SendsPassword(mechanism)) {
        password = GetAccountProperty(account.domain, account.account, "Password");
        // Error 2: the store itself failed (busy, unreadable).
        if (!password && ConsoleError::FromLibrary().code == 2) return LoginLookup::kStoreFailure;
    } else {
        password = ReadPasswordFileEntry(PasswordFileOf(account, base), account.account);
    }
    if (!password) return LoginLookup::kUnknown;
    // The scheme prefix keeps a password that starts with '{' from being
    // read as one.
    std::string field = JsonString("{PLAIN}" + *password);
    json = fmt::format(R"({{"user":{},"userdb_home":{},"userdb_uid":"{}","userdb_gid":"{}","password":{}}})",
                       JsonString(account.account + "@" + account.domain), JsonString(account.home), uid_,
                       gid_, field);
    Wipe(*password);
    Wipe(field);
    return LoginLookup::kFound;
}

bool StoreLoginBackend::Register(const std::string& address) {
    return TarvexUserDb_RegisterIpAddress(address.c_str(), 0) != 0;
}

}  // namespace tarvex
