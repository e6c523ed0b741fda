// The accounts a mail client logs in with, as the store holds them: user
// names "account@domain", or "account" alone for the primary domain (the
// SMTP host name); the stored spelling of both names; and the domain's "cram-md5.pwd" for the mechanisms that
// need the password itself (CRAM-MD5, APOP).  Names come from the network; only names the store knows lead to
// a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex {

struct LoginAccount {
    std::string domain;   // as stored
    std::string account;  // as stored
    std::string home;     // <base>/<domain>/<account>
};

enum class LoginLookup { kFound, kUnknown, kStoreFailure };

// (account, domain) of a user name: split at the last '@'; without one the
// domain is `primaryDomain`.  Empty parts give nothing.
std::optional<std::pair<std::string, std::string>> SplitLoginName(const std::string& name,
                                                                  const std::string& primaryDomain);

// The user account (type 1) of `name`; `base` is the mailbox root with its
// trailing '/'.
LoginLookup FindLoginAccount(const std::string& name, const std::string& primaryDomain,
                             const std::string& base, LoginAccount& found);

inline constexpr std::string_view kPasswordFileName = "cram-md5.pwd";
// <base>/<domain>/cram-md5.pwd, which the store rewrites at every change
// of the domain's accounts.
std::string PasswordFileOf(const LoginAccount& account, const std::string& base);

// The password of `account` in the password file at `path` (lines
// "account TAB password CR LF") into `password`.  kUnknown when the file
// does not exist or has no line for `account`; kStoreFailure when it
// exists but cannot be opened or read now (descriptors, I/O, permissions),
// which says nothing of the password; errno then says why.
LoginLookup ReadPasswordFileEntry(const std::string& path, const std::string& account, std::string& password);

}  // namespace tarvex
