// Login names and passwords against the store (TarvexDb exports) and the
// domain's password file.
#include "mailaccess/LoginAccounts.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "console/TarvexDbCalls.h"
#include "platform/PathComponent.h"
#include "platform/UniqueFd.h"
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

LoginLookup ReadPasswordFileEntry(const std::string& path, const std::string& account,
                                  std::string& password) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A domain whose accounts have no password has no file; any other
    // failure to open it is the machine's, not the client's.
    if (!file) return errno == ENOENT ? LoginLookup::kUnknown : LoginLookup::kStoreFailure;
    // The file holds every account of the domain: read whole, scanned, and
    // wiped, so that no other account's password lingers in freed memory.
    std::string content;
    struct stat status {};
    if (::fstat(file.Get(), &status) == 0 && status.st_size > 0)
        content.reserve(static_cast<size_t>(status.st_size) + 1);
    char buffer[4096];
    LoginLookup result = LoginLookup::kUnknown;
    int failure = 0;
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = LoginLookup::kStoreFailure;
            failure = errno;
        }
        if (got <= 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    explicit_bzero(buffer, sizeof buffer);
    for (size_t start = 0; result == LoginLookup::kUnknown && start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos || tab != account.size() ||
            strncasecmp(line.data(), account.c_str(), tab) != 0)
            continue;
        password.assign(line.substr(tab + 1));
        result = LoginLookup::kFound;
    }
    explicit_bzero(content.data(), content.size());
    file.Reset();
    if (failure != 0) errno = failure;
    return result;
}

}  // namespace tarvex
