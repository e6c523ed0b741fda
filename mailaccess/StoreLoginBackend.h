// The siblings' logins against the store, for the login dictionary: every
// lookup asks the store afresh (an account added, changed or removed counts
// at its next login).  PLAIN and LOGIN get the store's password, the other
// mechanisms (CRAM-MD5, APOP) the password of the domain's "cram-md5.pwd";
// Dovecot compares.  A registration goes to the store's address registry.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "mailaccess/LoginDict.h"

namespace tarvex {

class StoreLoginBackend : public LoginBackend {
  public:
    // The sessions run as `uid`/`gid` (the mailboxes' owner); the homes are
    // below `mailboxRoot` (with its trailing '/'), read once at the start as
    // the SMTP server reads it.
    StoreLoginBackend(uid_t uid, gid_t gid, std::string mailboxRoot)
        : uid_(uid), gid_(gid), mailboxRoot_(std::move(mailboxRoot)) {}
    LoginLookup Lookup(std::string_view mechanism, std::string_view user, std::string& answer) override;
    bool Register(const std::string& address) override;

  private:
    uid_t uid_;
    gid_t gid_;
    std::string mailboxRoot_;
};

// `text` as a JSON string, quotes included; bytes of 0x80 and above pass
// unchanged.
std::string JsonString(std::string_view text);

}  // namespace tarvex
