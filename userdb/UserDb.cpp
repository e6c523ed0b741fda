// Account operations over the registry store.
#include "userdb/UserDb.h"

#include <fmt/format.h>

#include "platform/InstallRoot.h"
#include "userdb/DomainDb.h"
#include "userdb/MailPaths.h"
#include "userdb/NameCheck.h"
#include "userdb/PasswordFile.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace tarvex {
namespace {

constexpr std::string_view kDescription = "Description";
constexpr std::string_view kType = "Type";
constexpr std::string_view kPassword = "Password";
constexpr std::string_view kAliasTo = "AliasTo";
constexpr std::string_view kForwardTo = "ForwardTo";
constexpr std::string_view kAliasCheckFailed = "AliasTo property check failed: ";

bool IsAccountType(int type) {
    return type > 0 && type < 4;
}

}  // namespace

std::string UserDb::KeyOf(std::string_view domain, std::string_view account) const {
    std::string key = DomainDb(state_).KeyOf(domain);
    key += '\\';
    key += account;
    return key;
}

std::optional<int> UserDb::TypeOf(std::string_view domain, std::string_view account) {
    if (account.empty()) return std::nullopt;  // would be the domain's own key
    const std::string key = KeyOf(domain, account);
    if (!state_.store->GetValue(key, kDescription)) return std::nullopt;
    auto type = state_.store->GetDword(key, kType);
    if (!type) return std::nullopt;
    return static_cast<int>(*type);
}

bool UserDb::FindAccount(std::string_view domain, std::string_view account, int& type) {
    if (!CheckDomainName(domain) || !CheckAccountName(account)) return false;
    if (!DomainDb(state_).Exists(domain)) {
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    auto found = TypeOf(domain, account);
    if (!found) {
        SetLastError(TarvexUserDbError_UserNotFound);
        return false;
    }
    type = *found;
    return true;
}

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
        SetLastError(TarvexUserDbError_InvalidUserDescription, "The Description property must not be empty.");
        return false;
    }
    if (!IsAccountType(type)) {
        SetLastError(TarvexUserDbError_InvalidUserType);
        return false;
    }
    const std::string key = KeyOf(domain, account);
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
        state_.store->SetValues(
            key, {{std::string(kDescription), {RegistryStore::Type::String, std::string(description), 0}},
                  {std::string(kType), {RegistryStore::Type::Dword, {}, static_cast<uint32_t>(type)}}});
    } catch (const RegistryStore::Error&) {
        return removeAgain();
    }
    auto directory = MailPaths::AccountDirectory(state_.baseDir, *domainName, account);
    if (!directory || MakeDirectories(*directory, 0700) != 0) return removeAgain();
    return RewritePasswordFile(domain);
}

bool UserDb::Remove(std::string_view domain, std::string_view account) {
    int type = 0;
    if (!FindAccount(domain, account, type)) return false;
    bool deleted = false;
    try {
        deleted = state_.store->DeleteTree(KeyOf(domain, account));
    } catch (const RegistryStore::Error&) {
    }
    bool rewritten = RewritePasswordFile(domain);
    if (!deleted) SetLastError(TarvexUserDbError_RemoveUserFailed);
    return deleted && rewritten;
}

bool UserDb::GetInfo(std::string_view domain, std::string_view account, int* type, std::string_view property,
                     std::string& value) {
    int found = 0;
    if (!FindAccount(domain, account, found)) return false;
    if (type) *type = found;
    auto stored = state_.store->GetString(KeyOf(domain, account), property);
    if (!stored) {
        SetLastError(TarvexUserDbError_DefaultUsed);
        return false;
    }
    value = std::move(*stored);
    return true;
}

std::string UserDb::CheckAliasTo(std::string_view domain, std::string_view account, std::string_view target) {
    VerifyResult valid = VerifyValue(TarvexVerify_AccountName, target);
    if (!valid.ok) return valid.message;
    if (EqualsNoCase(target, account)) return "AliasTo cannot alias back to own account name.";
    std::vector<std::string> visited{std::string(account)};
    std::string previous(account), current(target);
    for (;;) {
        auto type = TypeOf(domain, current);
        if (!type)
            return fmt::format("Broken link looking for account '{}' from account name '{}'.", current,
                               previous);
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

bool UserDb::CheckProperty(std::string_view domain, std::string_view account, int type,
                           std::string_view property, std::string_view value) {
    auto refuse = [](int code, std::string detail) {
        SetLastError(code, detail);
        return false;
    };
    if (EqualsNoCase(property, kDescription)) {
        if (value.empty())
            return refuse(TarvexUserDbError_InvalidUserDescription,
                          "The Description property must not be empty.");
    } else if (EqualsNoCase(property, kType)) {
        return refuse(TarvexUserDbError_InvalidUserProperty,
                      "The Type property can only be set when the user is added.");
    } else if (EqualsNoCase(property, kPassword)) {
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
    if (!CheckProperty(domain, account, type, property, value)) return false;
    bool written = true;
    try {
        state_.store->SetString(KeyOf(domain, account), property, value);
    } catch (const RegistryStore::Error&) {
        written = false;
    }
    bool rewritten = RewritePasswordFile(domain);
    if (!written) SetLastError(TarvexUserDbError_SetUserInfoFailed);
    return written && rewritten;
}

bool UserDb::Enumerate(std::string_view domain, std::vector<std::string>& accounts) {
    DomainDb domains(state_);
    if (domain.empty() || !domains.Exists(domain)) return false;
    accounts = state_.store->SubkeyNames(domains.KeyOf(domain));
    return true;
}

bool UserDb::Validate(std::string_view domain, std::string_view account, std::string_view password) {
    int type = 0;
    std::string stored;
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

bool UserDb::VerifyPassword(std::string_view domain, std::string_view account, int verificationType,
                            int* result, std::string_view password) {
    if (verificationType != 1) {
        SetLastError(TarvexUserDbError_VerificationTypeNotFound);
        return false;
    }
    auto type = DomainDb(state_).Exists(domain) ? TypeOf(domain, account) : std::nullopt;
    if (!type || *type != TarvexUserType_User) {
        SetLastError(TarvexUserDbError_WrongAccountType);
        return false;
    }
    auto stored = state_.store->GetString(KeyOf(domain, account), kPassword);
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
