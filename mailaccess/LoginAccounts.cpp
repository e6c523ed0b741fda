// Login names and passwords against the store (TarvexDb exports) and the
// domain's password file.
#include "mailaccess/LoginAccounts.h"

#include <strings.h>

#include <fstream>

#include "console/TarvexDbCalls.h"
#include "platform/PathComponent.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

namespace {

// The stored spelling of `name` in `names` (compared without regard to
// case, as the store compares them).
std::optional<std::string> StoredName(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& candidate : names) {
        if (strcasecmp(candidate.c_str(), name.c_str()) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitLoginName(const std::string& name,
                                                                  const std::string& primaryDomain) {
    const auto at = name.rfind('@');
    std::string account = at == std::string::npos ? name : name.substr(0, at);
    std::string domain = at == std::string::npos ? primaryDomain : name.substr(at + 1);
    if (account.empty() || domain.empty()) return std::nullopt;
    return std::make_pair(std::move(account), std::move(domain));
}

LoginLookup FindLoginAccount(const std::string& name, const std::string& primaryDomain,
                             const std::string& base, LoginAccount& found) {
    const auto parts = SplitLoginName(name, primaryDomain);
    if (!parts) return LoginLookup::kUnknown;
    const auto domains = EnumerateDomains();
    if (!domains) return LoginLookup::kStoreFailure;
    const auto domain = StoredName(*domains, parts->second);
    if (!domain) return LoginLookup::kUnknown;
    const auto accounts = EnumerateAccounts(*domain);
    if (!accounts) return LoginLookup::kStoreFailure;
    const auto account = StoredName(*accounts, parts->first);
    if (!account) return LoginLookup::kUnknown;
    int type = 0;
    if (!GetAccountProperty(*domain, *account, "Description", &type)) {
        return ConsoleError::FromLibrary().code == 2 ? LoginLookup::kStoreFailure : LoginLookup::kUnknown;
    }
    if (type != TarvexUserType_User) return LoginLookup::kUnknown;
    // The store checks its names; a path is made only of plain components.
    if (!IsPlainPathComponent(*domain) || !IsPlainPathComponent(*account) || *account == kPasswordFileName)
        return LoginLookup::kUnknown;
    found = {*domain, *account, base + *domain + "/" + *account};
    return LoginLookup::kFound;
}

std::string PasswordFileOf(const LoginAccount& account, const std::string& base) {
    return base + account.domain + "/" + std::string(kPasswordFileName);
}

std::optional<std::string> ReadPasswordFileEntry(const std::string& path, const std::string& account) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        if (strcasecmp(line.substr(0, tab).c_str(), account.c_str()) == 0) return line.substr(tab + 1);
    }
    return std::nullopt;
}

}  // namespace tarvex
