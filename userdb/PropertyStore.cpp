// Typed properties over the registry store.
#include "userdb/PropertyStore.h"

namespace tarvex {
namespace {

// Maps section and key pairs onto registry values and turns store errors in the typed getters and
// setters into an empty result or false. EnsureDatabaseValidity builds on those same calls to fill
// in missing queue settings.
constexpr std::string_view kDefaultQueueDirectory = "../out";

}  // namespace

std::optional<std::string> PropertyStore::GetString(std::string_view section, std::string_view key) {
    try {
        return state_.store->GetString(state_.KeyOfSection(section), key);
    } catch (const RegistryStore::Error&) {
        return std::nullopt;
    }
}

std::optional<int> PropertyStore::GetInteger(std::string_view section, std::string_view key) {
    try {
        auto value = state_.store->GetDword(state_.KeyOfSection(section), key);
        if (!value) return std::nullopt;
        // Registry numbers are unsigned 32-bit, so 0xFFFFFFFF comes back as -1; SetInteger makes
        // the reverse conversion, and negative values survive the round trip.
        return static_cast<int>(*value);
    } catch (const RegistryStore::Error&) {
        return std::nullopt;
    }
}

bool PropertyStore::SetString(std::string_view section, std::string_view key, std::string_view value) {
    try {
        state_.store->SetString(state_.KeyOfSection(section), key, value);
        return true;
    } catch (const RegistryStore::Error&) {
        return false;
    }
}

bool PropertyStore::SetInteger(std::string_view section, std::string_view key, int value) {
    try {
        state_.store->SetDword(state_.KeyOfSection(section), key, static_cast<uint32_t>(value));
        return true;
    } catch (const RegistryStore::Error&) {
        return false;
    }
}

std::optional<std::string> PropertyStore::Version() {
    for (auto& name : state_.store->SubkeyNames(StoreState::kProductKey)) {
        // The name belongs to the temporary list, so it can be moved out instead of copied. Empty
        // names are ruled out before name[0] is read.
        if (!name.empty() && name[0] >= '0' && name[0] <= '9') return std::move(name);
    }
    return std::nullopt;
}

bool PropertyStore::EnsureDatabaseValidity() {
    try {
        state_.store->CreateKey(state_.KeyOfSection("Main"));
    } catch (const RegistryStore::Error&) {
        return false;
    }
    // Both queues share one directory by default.
    const std::pair<std::string_view, std::string_view> settings[] = {
        {"OutgoingQueue", "OutgoingFileDirectory"},
        {"IncomingQueue", "IncomingFileDirectory"},
    };
    for (const auto& [section, key] : settings) {
        // A present but empty value counts as set and is kept. The result of this write is not
        // looked at; only the "Main" key decides what the function returns.
        if (!GetString(section, key)) SetString(section, key, kDefaultQueueDirectory);
    }
    return true;
}

}  // namespace tarvex
