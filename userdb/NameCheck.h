// The name checks that the domain and account operations run before they
// touch the store, setting the last error when a name is refused, and the
// case rule that the registry applies to names.
#pragma once

#include <string_view>

#include "util/KvString.h"  // EqualsNoCase: the case rule of registry names

namespace tarvex {

// A domain or account name that passes its syntax check.  An empty name
// would name the key above it (the "Users" key, or the domain's own key),
// so it is refused as an invalid parameter (error 3); a syntax failure is
// error 20 with the check's message.
bool CheckDomainName(std::string_view domain);
bool CheckAccountName(std::string_view account);

}  // namespace tarvex
