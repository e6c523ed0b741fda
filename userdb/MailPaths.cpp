// Joins names onto the base directory, one checked component at a time.
#include "userdb/MailPaths.h"

#include "platform/PathComponent.h"

namespace tarvex {
namespace {

std::string Join(std::string_view base, std::string_view name) {
    std::string path(base);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace

std::optional<std::string> MailPaths::DomainDirectory(std::string_view base, std::string_view domain) {
    if (!IsPlainPathComponent(domain)) return std::nullopt;
    return Join(base, domain);
}

std::optional<std::string> MailPaths::AccountDirectory(std::string_view base, std::string_view domain,
                                                       std::string_view account) {
    auto domainDir = DomainDirectory(base, domain);
    // The domain's password file lives beside its account directories.
    if (!domainDir || !IsPlainPathComponent(account) || account == kPasswordFileName) return std::nullopt;
    return Join(*domainDir, account);
}

std::optional<std::string> MailPaths::PasswordFile(std::string_view base, std::string_view domain) {
    auto domainDir = DomainDirectory(base, domain);
    if (!domainDir) return std::nullopt;
    return Join(*domainDir, kPasswordFileName);
}

}  // namespace tarvex
