// Domain operations over the registry store.
#include "userdb/DomainDb.h"

#include "userdb/NameCheck.h"
#include "userdb/PropertyNames.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace tarvex {
namespace {

using namespace property;
// Keeps domains as registry keys and reports refusals through the last error and a false result.
// The operations that change a domain run their checks before the first write, so a refused call
// leaves the domain's key as it was. Presence is decided by Exists alone, while Enumerate returns
// raw subkey names, so code that needs real domains has to combine the two, as IsPrimary does.
constexpr std::string_view kPrimaryName = "PrimaryName";
constexpr std::string_view kVirtualAddress = "virtual";

}  // namespace

std::string DomainDb::KeyOf(std::string_view domain) const {
    std::string section = "\\";
    section += domain;
    return state_.KeyOfSection(section);
}

bool DomainDb::Exists(std::string_view domain) {
    // A value of whatever type will do; a key that has other values or subkeys but no Description
    // counts as no domain.
    return state_.store->GetValue(KeyOf(domain), kDescription).has_value();
}

std::optional<std::string> DomainDb::StoredName(std::string_view domain) {
    if (!Exists(domain)) return std::nullopt;
    // PasswordFile builds its directory from this spelling, so a caller's different letter case
    // still leads to the same path.
    return state_.store->KeyName(KeyOf(domain));
}

bool DomainDb::Add(std::string_view domain, std::string_view description) {
    // Has to come before Exists, because KeyOf of an empty name leads to the key above the
    // domains.
    if (domain.empty()) {
        SetLastError(TarvexUserDbError_InvalidParameter);
        return false;
    }
    if (Exists(domain)) {
        SetLastError(TarvexUserDbError_DomainExists);
        return false;
    }
    if (!CheckDomainName(domain)) return false;
    if (description.empty()) {
        SetLastError(TarvexUserDbError_InvalidDomainDescription, kEmptyDescription);
        return false;
    }
    try {
        // This one write brings the domain into being, since Exists looks at nothing else.
        state_.store->SetString(KeyOf(domain), kDescription, description);
    } catch (const RegistryStore::Error&) {
        try {
            // Clears whatever the failed write left, which Enumerate could otherwise list. A
            // second failure is swallowed so that the caller still gets AddDomainFailed.
            state_.store->DeleteTree(KeyOf(domain));
        } catch (const RegistryStore::Error&) {
        }
        SetLastError(TarvexUserDbError_AddDomainFailed);
        return false;
    }
    return true;
}

bool DomainDb::Delete(std::string_view domain) {
    // Existence is not tested, only the name. The accounts are subkeys of the domain's key, so
    // they go with the tree.
    if (!CheckDomainName(domain)) return false;
    try {
        state_.store->DeleteTree(KeyOf(domain));  // a missing domain counts as deleted
    } catch (const RegistryStore::Error&) {
        SetLastError(TarvexUserDbError_RemoveDomainFailed);
        return false;
    }
    return true;
}

bool DomainDb::Rename(std::string_view oldName, std::string_view newName) {
    if (!CheckDomainName(oldName) || !CheckDomainName(newName)) return false;
    if (Exists(newName)) {
        SetLastError(TarvexUserDbError_DomainExists);
        return false;
    }
    if (!Exists(oldName)) {
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    // Every value of the tree moves with its type, in one transaction.
    if (!state_.store->MoveTree(KeyOf(oldName), KeyOf(newName))) {
        // The domain can vanish between the Exists test and the move, so a failed move gives the
        // same error as a missing domain.
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    return true;
}

bool DomainDb::IsPrimary(std::string_view domain) {
    auto primary = state_.store->GetString(state_.serverKey, kPrimaryName);
    // Without a stored choice, the first enumerated name that passes Exists is saved and serves
    // later calls. With subkeys "a.example" (no Description) and "b.example", the second is
    // stored, and asking for "B.Example" then gives true. With no domains nothing is stored and
    // the result is false.
    if (!primary || primary->empty()) {
        for (auto& name : Enumerate()) {
            if (!Exists(name)) continue;
            state_.store->SetString(state_.serverKey, kPrimaryName, name);
            primary = std::move(name);
            break;
        }
    }
    return primary && EqualsNoCase(*primary, domain);
}

bool DomainDb::GetInfo(std::string_view domain, std::string_view property, std::string& value) {
    if (!CheckDomainName(domain)) return false;
    // Choosing the primary domain may write, so it runs outside the snapshot.
    if (EqualsNoCase(property, kIsPrimary)) {
        if (!Exists(domain)) {
            SetLastError(TarvexUserDbError_DomainNotFound);
            return false;
        }
        value = IsPrimary(domain) ? "yes" : "no";
        return true;
    }
    // Keeps the existence test and the read on one state of the store, so a domain deleted in
    // between is not mistaken for one that merely lacks the property.
    RegistryStore::ReadSnapshot snapshot(*state_.store);
    if (!Exists(domain)) {
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    auto stored = state_.store->GetString(KeyOf(domain), property);
    if (!stored) {
        // The domain exists but has no such value: the caller's string stays unchanged, and this
        // code tells the case apart from DomainNotFound.
        SetLastError(TarvexUserDbError_DefaultUsed);
        return false;
    }
    value = std::move(*stored);
    return true;
}

bool DomainDb::CheckProperty(std::string_view property, std::string_view value) {
    if (EqualsNoCase(property, kDescription)) {
        if (value.empty()) {
            SetLastError(TarvexUserDbError_InvalidDomainDescription, kEmptyDescription);
            return false;
        }
        return true;
    }
    struct Checked {
        std::string_view property;
        int type;
        std::string_view prefix;
    };
    static constexpr Checked kChecked[] = {
        {"IpAddress", TarvexVerify_IpAddress, "The IpAddress property is not a valid IP address: "},
        {"AliasList", TarvexVerify_DomainListWildcards,
         "The AliasList property is not a valid list of domains: "},
    };
    for (const auto& checked : kChecked) {
        // The first row whose name matches decides the result, so a property needs just one row,
        // and the row's prefix opens the error text.
        if (!EqualsNoCase(property, checked.property)) continue;
        // The console marks a domain without an address of its own this way.
        if (checked.type == TarvexVerify_IpAddress && EqualsNoCase(value, kVirtualAddress)) return true;
        VerifyResult result = VerifyValue(checked.type, value);
        if (!result.ok) {
            SetLastError(TarvexUserDbError_InvalidDomainProperty,
                         std::string(checked.prefix) + result.message);
            return false;
        }
        return true;
    }
    // "IsPrimary" is computed on every read; a stored one would never be seen.
    if (EqualsNoCase(property, kIsPrimary)) {
        SetLastError(TarvexUserDbError_InvalidDomainProperty, "The IsPrimary property cannot be set.");
        return false;
    }
    // Names not handled above are accepted with whatever value they carry.
    return true;
}

bool DomainDb::SetInfo(std::string_view domain, std::string_view property, std::string_view value) {
    if (!CheckDomainName(domain)) return false;
    if (!Exists(domain)) {
        SetLastError(TarvexUserDbError_DomainNotFound);
        return false;
    }
    if (!CheckProperty(property, value)) return false;
    try {
        state_.store->SetString(KeyOf(domain), property, value);
    } catch (const RegistryStore::Error&) {
        SetLastError(TarvexUserDbError_SetDomainInfoFailed);
        return false;
    }
    return true;
}

std::vector<std::string> DomainDb::Enumerate() {
    // Creates the parent key if needed, so even this listing can write; IsPrimary calls it and
    // must therefore stay outside a read snapshot.
    state_.store->CreateKey(StoreState::kUsersKey);
    return state_.store->SubkeyNames(StoreState::kUsersKey);
}

}  // namespace tarvex
