// The CRAM-MD5 secrets file of a domain, "cram-md5.pwd" in the domain's
// directory under the base directory, read by login servers: one line
// "account<TAB>password<CR><LF>" per user account with a password, in the
// registry's order.  Written whole (temporary file, rename), mode 0600.
#pragma once

#include <string>
#include <string_view>

#include "userdb/StoreState.h"

namespace tarvex {

class PasswordFile {
  public:
    // The file's content for the domain as the store holds it now.
    static std::string Content(const StoreState::Snapshot& state, std::string_view domain);

    // Rewrites the domain's file, creating the domain's directory when it is
    // missing.  False when it cannot be written.
    static bool Rewrite(const StoreState::Snapshot& state, std::string_view domain);

    // A password that would break the file's line format.
    static bool IsWritable(std::string_view password);
};

}  // namespace tarvex
