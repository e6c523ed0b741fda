// Address registrations over the registry store.
#include "userdb/AddressRegistry.h"

#include <ctime>

#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"

namespace tarvex {
namespace {

uint32_t Now() {
    return static_cast<uint32_t>(std::time(nullptr));
}

bool IsCurrent(uint32_t registered, uint32_t now, uint32_t maxAge) {
    return registered == AddressRegistry::kNoExpiry || now - registered <= maxAge;
}

}  // namespace

bool AddressRegistry::Register(std::string_view address, bool noExpiry) {
    try {
        state_.store->SetDword(Key(), address, noExpiry ? kNoExpiry : Now());
        return true;
    } catch (const RegistryStore::Error&) {
        return false;
    }
}

bool AddressRegistry::Unregister(std::string_view address) {
    return state_.store->DeleteValue(Key(), address);
}

bool AddressRegistry::IsRegistered(std::string_view address, uint32_t maxAge) {
    uint32_t registered = state_.store->GetDword(Key(), address).value_or(0);
    if (IsCurrent(registered, Now(), maxAge)) return true;
    SetLastError(TarvexUserDbError_RegistrationExpired);
    return false;
}

int AddressRegistry::Expire(uint32_t maxAge) {
    const uint32_t now = Now();
    return state_.store->DeleteValuesIf(Key(), [&](const RegistryStore::NamedValue& value) {
        uint32_t registered = value.value.type == RegistryStore::Type::Dword ? value.value.dword : 0;
        return !IsCurrent(registered, now, maxAge);
    });
}

}  // namespace tarvex
