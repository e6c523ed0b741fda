// Paths below the base directory that domain and account names make:
// <base>/<domain>, <base>/<domain>/<account> and the domain's password
// file.  Names come from operators and other programs; a name that is not
// one plain path component ("", ".", "..", or holding '/' or NUL) gives no
// path, whatever the name checks before it let through; nor does an account
// named like the password file, whose place its directory would take.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

class MailPaths {
  public:
    static constexpr std::string_view kPasswordFileName = "cram-md5.pwd";

    static std::optional<std::string> DomainDirectory(std::string_view base, std::string_view domain);
    static std::optional<std::string> AccountDirectory(std::string_view base, std::string_view domain,
                                                       std::string_view account);
    static std::optional<std::string> PasswordFile(std::string_view base, std::string_view domain);
};

}  // namespace tarvex
