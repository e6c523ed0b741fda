// The value names of domain and account keys, and the check text that
// both share.  PasswordFile reads "Description", "Type" and "Password" too.
#pragma once

#include <string_view>

namespace tarvex::property {

constexpr std::string_view kDescription = "Description";
constexpr std::string_view kType = "Type";
constexpr std::string_view kPassword = "Password";
constexpr std::string_view kAliasTo = "AliasTo";
constexpr std::string_view kForwardTo = "ForwardTo";
constexpr std::string_view kIsPrimary = "IsPrimary";
constexpr std::string_view kEmptyDescription = "The Description property must not be empty.";

}  // namespace tarvex::property
