// The console's field checks, run when a page or dialog takes its fields
// over: a domain name, a value that must not be empty, an IPv4 address, and
// a name server that is a domain name or an address.  Each returns the
// warning text of a failed check, or an empty string when the value passes.
// The syntax rules are the store library's (TarvexUserDb_VerifyValue).
#pragma once

#include <string>

namespace tarvex {

// "%s is not a valid domain name: %s"; an empty name passes.
std::string CheckDomainNameField(const std::string& label, const std::string& value);
// "%s cannot be empty."
std::string CheckNotEmptyField(const std::string& label, const std::string& value);
// "%s is not a valid ip address: %s"
std::string CheckIpAddressField(const std::string& label, const std::string& value);
// "%s cannot be empty." when `required` and empty; "%s is not a valid
// domain name or a valid ip address" when it is neither.
std::string CheckDomainOrAddressField(const std::string& label, const std::string& value, bool required);

}  // namespace tarvex
