// The accounts of a domain: users (mailbox and password), aliases (to
// another account of the domain, with the chain checked for breaks and
// cycles) and forwards (to an outside address).  An account exists when its
// key holds "Description" and "Type".  Adding a user creates its mail
// directory; every change that reached the store rewrites the domain's
// password file.  Failures set the last error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "userdb/StoreState.h"

namespace tarvex {

class UserDb {
  public:
    explicit UserDb(const StoreState::Snapshot& state) : state_(state) {}

    bool Add(std::string_view domain, std::string_view account, int type, std::string_view description);
    bool Remove(std::string_view domain, std::string_view account);
    // `type` (may be null) receives the type when the account exists.
    bool GetInfo(std::string_view domain, std::string_view account, int* type, std::string_view property,
                 std::string& value);
    bool SetInfo(std::string_view domain, std::string_view account, std::string_view property,
                 std::string_view value);
    // Fails without an error when the domain does not exist.
    bool Enumerate(std::string_view domain, std::vector<std::string>& accounts);
    bool Validate(std::string_view domain, std::string_view account, std::string_view password);
    bool VerifyPassword(std::string_view domain, std::string_view account, int verificationType, int* result,
                        std::string_view password);

  private:
    std::string KeyOf(std::string_view domain, std::string_view account) const;
    struct Lookup {
        bool domainExists = false;
        std::optional<int> type;  // set when the account exists
        std::optional<std::string> property;
    };
    // The domain's and account's existence, with one property if named.
    Lookup Look(std::string_view domain, std::string_view account, std::string_view property = {});
    // The account's type when it exists.
    std::optional<int> TypeOf(std::string_view domain, std::string_view account);
    // Names valid, domain and account present; else false with the error set.
    bool FindAccount(std::string_view domain, std::string_view account, int& type);
    static bool Found(const Lookup& lookup, int& type);
    // The alias and forward checks; an empty result means the value passes.
    std::string CheckAliasTo(std::string_view domain, std::string_view account, std::string_view target);
    bool CheckProperty(std::string_view domain, std::string_view account, int type, std::string_view property,
                       std::string_view value);
    bool RewritePasswordFile(std::string_view domain);

    const StoreState::Snapshot& state_;
};

}  // namespace tarvex
