// The domains: one key per domain under "Users", existing when it holds a
// "Description"; its properties with their checks; the primary domain
// ("PrimaryName" of the server key, chosen on first read of "IsPrimary").
// Failures set the last error; store failures of the reads throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "userdb/StoreState.h"

namespace tarvex {

class DomainDb {
  public:
    explicit DomainDb(const StoreState::Snapshot& state) : state_(state) {}

    std::string KeyOf(std::string_view domain) const;
    bool Exists(std::string_view domain);
    // The domain's name as its key was created, if it exists.
    std::optional<std::string> StoredName(std::string_view domain);

    bool Add(std::string_view domain, std::string_view description);
    bool Delete(std::string_view domain);
    bool Rename(std::string_view oldName, std::string_view newName);
    bool GetInfo(std::string_view domain, std::string_view property, std::string& value);
    bool SetInfo(std::string_view domain, std::string_view property, std::string_view value);
    std::vector<std::string> Enumerate();

  private:
    bool IsPrimary(std::string_view domain);
    // The check of a property's new value; false with the error set.
    bool CheckProperty(std::string_view property, std::string_view value);

    const StoreState::Snapshot& state_;
};

}  // namespace tarvex
