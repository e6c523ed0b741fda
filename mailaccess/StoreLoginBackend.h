// The siblings' logins against the store, for the login dictionary: every
// lookup asks the store afresh (an account added, changed or removed counts
// at its next login).  PLAIN and LOGIN get the store's password, the other
// mechanisms (CRAM-MD5, APOP) the password of the domain's "cram-md5.pwd";
// Dovecot compares.  A registration goes to the store's address registry.
#pragma once

#include <sys/types.h>

#include "mailaccess/LoginDict.h"

namespace tarvex {

class StoreLoginBackend : public LoginBackend {
  public:
    // The sessions run as `uid`/`gid` (the mailboxes' owner).
    StoreLoginBackend(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {}
    LoginLookup Lookup(std::string_view mechanism, std::string_view user, std::string& json) override;
    bool Register(const std::string& address) override;

  private:
    uid_t uid_;
    gid_t gid_;
};

// `text` as a JSON string, quotes included; bytes of 0x80 and above pass
// unchanged.
std::string JsonString(std::string_view text);

}  // namespace tarvex
