// Configuration properties by section and key (the section-to-key rule of
// StoreState), the product version and the start-up repair of the queue
// directory settings.  Getters treat a store that cannot be read like a
// missing value; setters report failure without setting the last error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "userdb/StoreState.h"

namespace tarvex {

class PropertyStore {
  public:
    explicit PropertyStore(const StoreState::Snapshot& state) : state_(state) {}

    std::optional<std::string> GetString(std::string_view section, std::string_view key);
    std::optional<int> GetInteger(std::string_view section, std::string_view key);
    bool SetString(std::string_view section, std::string_view key, std::string_view value);
    bool SetInteger(std::string_view section, std::string_view key, int value);

    // The first subkey of the product key whose name begins with a digit.
    std::optional<std::string> Version();

    // Creates the "Main" key and writes "../out" as the queue directories
    // that are not set.  False when "Main" cannot be created.
    bool EnsureDatabaseValidity();

  private:
    const StoreState::Snapshot& state_;
};

}  // namespace tarvex
