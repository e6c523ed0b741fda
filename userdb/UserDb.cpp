// Account operations over the registry store.
#include "userdb/UserDb.h"

#include <fmt/format.h>

#include "platform/Directories.h"
#include "userdb/DomainDb.h"
#include "userdb/MailPaths.h"
#include "userdb/NameCheck.h"
#include "userdb/PasswordFile.h"
#include "userdb/PropertyNames.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace tarvex {
namespace {

using namespace property;
constexpr std::string_view kAliasCheckFailed = "AliasTo property check failed: ";

// Types 1, 2 and 3 pass; 0, 4 and negative numbers are refused.
bool IsAccountType(int type) {
    return type > 0 && type < 4;
}

}  // namespace

// An account's key is a direct child of its domain's key, which is what lets Enumerate list
// accounts as subkeys.
std::string UserDb::KeyOf(std::string_view domain, std::string_view account) const {
    std::string key = DomainDb(state_).KeyOf(domain);
    key += '\\';
    key += account;
    return key;
}

// Reads everything the callers need about one account in four slots: domain description, account
// description, account type and the wanted property. With no property the type is read twice, so
// the slot numbers below stay fixed.
UserDb::Lookup UserDb::Look(std::string_view domain, std::string_view account, std::string_view property) {
    const std::string domainKey = DomainDb(state_).KeyOf(domain);
    const std::string key = KeyOf(domain, account);
    // One statement: one state of the store, one round of file locks.
    const RegistryStore::ValueRef refs[] = {{domainKey, kDescription},
                                            {key, kDescription},
                                            {key, kType},
                                            {key, property.empty() ? kType : property}};
    auto values = state_.store->GetValues(refs);
    Lookup lookup;
    // A domain counts as existing when its key holds a description; an account needs both a
    // description and a type.
    lookup.domainExists = values[0].has_value();
    // An empty account name would be the domain's own key.
    if (lookup.domainExists && !account.empty() && values[1]) {
        // A type value that AsDword cannot convert leaves lookup.type empty, so callers see the
        // account as not found.
        if (auto type = RegistryStore::AsDword(values[2])) lookup.type = static_cast<int>(*type);
    }
    // Filled even when the domain or account was not found, so callers must test those first.
    if (!property.empty()) lookup.property = RegistryStore::AsString(values[3]);
    return lookup;
}

// Empty for a missing domain as well as a missing account, and sets no error itself; Add and
// CheckAliasTo report their own.
std::optional<int> UserDb::TypeOf(std::string_view domain, std::string_view account) {
    return Look(domain, account).type;
}

bool UserDb::FindAccount(std::string_view domain, std::string_view account, int& type) {
    if (!CheckDomainName(domain) || !CheckAccountName(account)) return false;
    return Found(Look(domain, account), type);
}

bool UserDb::Found(const Lookup& lookup, int& type) {
    if (!lookup.domainExists) {
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    if (!lookup.type) {
        SetLastError(TarvexUserDbError_UserNotFound);
        return false;
    }
    type = *lookup.type;
    return true;
}

// Overwrites the last error with Critical on failure. Callers with a more specific error to report
// therefore set it after this call, not before.
bool UserDb::RewritePasswordFile(std::string_view domain) {
    if (PasswordFile::Rewrite(state_, domain)) return true;
    SetLastError(TarvexUserDbError_Critical);
    return false;
}

bool UserDb::Add(std::string_view domain, std::string_view account, int type, std::string_view description) {
    if (!CheckDomainName(domain) || !CheckAccountName(account)) return false;
    DomainDb domains(state_);
    auto domainName = domains.StoredName(domain);
    if (!domainName) {
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    if (TypeOf(domain, account)) {
        SetLastError(TarvexUserDbError_UserExists);
        return false;
    }
    if (description.empty()) {
        SetLastError(TarvexUserDbError_InvalidUserDescription, kEmptyDescription);
        return false;
    }
    if (!IsAccountType(type)) {
        SetLastError(TarvexUserDbError_InvalidUserType);
        return false;
    }
    const std::string key = KeyOf(domain, account);
    // Undoes a half-made account. A store error during the delete is swallowed so that the
    // password file is still rewritten, and AddUserFailed is set last so that it replaces a
    // Critical from that rewrite.
    auto removeAgain = [&] {
        try {
            state_.store->DeleteTree(key);
        } catch (const RegistryStore::Error&) {
        }
        RewritePasswordFile(domain);
        SetLastError(TarvexUserDbError_AddUserFailed);
        return false;
    };
    try {
        // Description and type go in together because Look recognises an account only when both
        // are present.
        state_.store->SetValues(
            key, {{std::string(kDescription), {RegistryStore::Type::String, std::string(description), 0}},
                  {std::string(kType), {RegistryStore::Type::Dword, {}, static_cast<uint32_t>(type)}}});
    } catch (const RegistryStore::Error&) {
        return removeAgain();
    }
    // The path is built from the name StoredName returned, not from the caller's spelling of the
    // domain. Mode 0700 gives access to the owner only.
    auto directory = MailPaths::AccountDirectory(state_.baseDir, *domainName, account);
    if (!directory || MakeDirectories(*directory, 0700) != 0) return removeAgain();
    // Nothing is rolled back from here on: if the rewrite fails, Add returns false with Critical
    // while the account stays in the store.
    return RewritePasswordFile(domain);
}

bool UserDb::Remove(std::string_view domain, std::string_view account) {
    int type = 0;
    // Look finds no type for an empty account name, so an empty name can never reach the
    // DeleteTree below and hit the domain's own key.
    if (!FindAccount(domain, account, type)) return false;
    bool deleted = false;
    try {
        deleted = state_.store->DeleteTree(KeyOf(domain, account));
    } catch (const RegistryStore::Error&) {
    }
    // Runs even after a failed delete. If only the rewrite fails, Critical remains the last error;
    // if the delete failed, RemoveUserFailed replaces it.
    bool rewritten = RewritePasswordFile(domain);
    if (!deleted) SetLastError(TarvexUserDbError_RemoveUserFailed);
    return deleted && rewritten;
}

bool UserDb::GetInfo(std::string_view domain, std::string_view account, int* type, std::string_view property,
                     std::string& value) {
    if (!CheckDomainName(domain) || !CheckAccountName(account)) return false;
    Lookup lookup = Look(domain, account, property);
    int found = 0;
    if (!Found(lookup, found)) return false;
    // Set before the property is tested, so a caller gets the type even when the result is false
    // with DefaultUsed. An empty property name always ends that way; `value` is then left
    // untouched.
    if (type) *type = found;
    if (!lookup.property) {
        SetLastError(TarvexUserDbError_DefaultUsed);
        return false;
    }
    value = std::move(*lookup.property);
    return true;
}

// Follows the alias chain inside one domain and returns an empty string when it ends at an account
// that is not an alias, otherwise the failure text. An empty target passes the syntax check but
// has no type, so it is reported as a broken link.
std::string UserDb::CheckAliasTo(std::string_view domain, std::string_view account, std::string_view target) {
    VerifyResult valid = VerifyValue(TarvexVerify_AccountName, target);
    if (!valid.ok) return valid.message;
    if (EqualsNoCase(target, account)) return "AliasTo cannot alias back to own account name.";
    RegistryStore::ReadSnapshot snapshot(*state_.store);
    // Starts with the account being changed, whose stored AliasTo is not followed because `target`
    // is to replace it. Example: setting a to b, where b points to c and c to b, visits a, b, c
    // and then finds b again: a cyclic link to b from c.
    std::vector<std::string> visited{std::string(account)};
    std::string previous(account), current(target);
    for (;;) {
        auto type = TypeOf(domain, current);
        if (!type)
            return fmt::format("Broken link looking for account '{}' from account name '{}'.", current,
                               previous);
        // Ends the walk on any loop: each further hop needs an existing account not yet in
        // `visited`. Names are compared without case, so a loop spelled differently is caught too.
        for (const auto& seen : visited) {
            if (EqualsNoCase(seen, current))
                return fmt::format("Cyclic link to account '{}' from account name '{}'.", current, previous);
        }
        if (*type != TarvexUserType_Alias) return {};
        visited.push_back(current);
        previous = current;
        auto next = state_.store->GetString(KeyOf(domain, previous), kAliasTo);
        if (!next) return fmt::format("Broken link getting AliasTo from account '{}'.", previous);
        current = std::move(*next);
    }
}

// Refuses values that break a rule for the given account type and sets the last error. Anything
// not named here passes unchecked, including AliasTo on a non-alias and ForwardTo on a non-forward
// account.
bool UserDb::CheckProperty(std::string_view domain, std::string_view account, int type,
                           std::string_view property, std::string_view value) {
    auto refuse = [](int code, std::string_view detail) {
        SetLastError(code, detail);
        return false;
    };
    if (EqualsNoCase(property, kDescription)) {
        if (value.empty()) return refuse(TarvexUserDbError_InvalidUserDescription, kEmptyDescription);
    } else if (EqualsNoCase(property, kType)) {
        return refuse(TarvexUserDbError_InvalidUserProperty,
                      "The Type property can only be set when the user is added.");
    } else if (EqualsNoCase(property, kPassword)) {
        // SetInfo rewrites the password file after storing, so the value must be one that file can
        // hold.
        if (!PasswordFile::IsWritable(value))
            return refuse(TarvexUserDbError_InvalidUserProperty,
                          "The Password property cannot contain a line break.");
    } else if (EqualsNoCase(property, kAliasTo) && type == TarvexUserType_Alias) {
        std::string failure = CheckAliasTo(domain, account, value);
        if (!failure.empty())
            return refuse(TarvexUserDbError_InvalidUserProperty, std::string(kAliasCheckFailed) + failure);
    } else if (EqualsNoCase(property, kForwardTo) && type == TarvexUserType_Forward) {
        VerifyResult address = VerifyValue(TarvexVerify_MailAddress, value);
        if (!address.ok) return refuse(TarvexUserDbError_InvalidUserProperty, address.message);
        if (address.items.size() < 2 || address.items[1].empty())
            return refuse(TarvexUserDbError_InvalidUserProperty,
                          "ForwardTo property cannot be set to a local address.");
    }
    return true;
}

bool UserDb::SetInfo(std::string_view domain, std::string_view account, std::string_view property,
                     std::string_view value) {
    int type = 0;
    if (!FindAccount(domain, account, type)) return false;
    // Checked before the write, so a refused value leaves both the store and the password file as
    // they were.
    if (!CheckProperty(domain, account, type, property, value)) return false;
    bool written = true;
    try {
        state_.store->SetString(KeyOf(domain, account), property, value);
    } catch (const RegistryStore::Error&) {
        written = false;
    }
    bool rewritten = RewritePasswordFile(domain);
    // Set after the rewrite so that it wins over Critical when both steps fail.
    if (!written) SetLastError(TarvexUserDbError_SetUserInfoFailed);
    return written && rewritten;
}

bool UserDb::Enumerate(std::string_view domain, std::vector<std::string>& accounts) {
    DomainDb domains(state_);
    if (domain.empty() || !domains.Exists(domain)) return false;
    // Lists every subkey without looking for a type, so a returned name may still be unknown to
    // FindAccount.
    accounts = state_.store->SubkeyNames(domains.KeyOf(domain));
    return true;
}

bool UserDb::Validate(std::string_view domain, std::string_view account, std::string_view password) {
    int type = 0;
    std::string stored;
    // A missing password fails here with DefaultUsed before the type is looked at, so an alias
    // without one does not give NotAUser.
    if (!GetInfo(domain, account, &type, kPassword, stored)) return false;
    if (type != TarvexUserType_User) {
        SetLastError(TarvexUserDbError_NotAUser);
        return false;
    }
    if (stored != password) {
        SetLastError(TarvexUserDbError_PasswordMismatch);
        return false;
    }
    return true;
}

// Unlike Validate, it reports a missing domain, a missing account and a wrong type alike as
// WrongAccountType, and tests the type before the password. `result` is written only on success,
// as 0.
bool UserDb::VerifyPassword(std::string_view domain, std::string_view account, int verificationType,
                            int* result, std::string_view password) {
    if (verificationType != 1) {
        SetLastError(TarvexUserDbError_VerificationTypeNotFound);
        return false;
    }
    Lookup lookup = Look(domain, account, kPassword);
    if (!lookup.type || *lookup.type != TarvexUserType_User) {
        SetLastError(TarvexUserDbError_WrongAccountType);
        return false;
    }
    auto& stored = lookup.property;
    if (!stored) {
        SetLastError(TarvexUserDbError_PasswordUnreadable);
        return false;
    }
    if (*stored != password) {
        SetLastError(TarvexUserDbError_VerifyPasswordMismatch);
        return false;
    }
    if (result) *result = 0;
    return true;
}

}  // namespace tarvex
