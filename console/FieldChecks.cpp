// Field checks of the console pages on the library's value checks.
#include "console/FieldChecks.h"

#include <fmt/format.h>

#include "console/TarvexDbCalls.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

// Turns the library's value checks into warning texts for the operator, where an empty string
// means the value passed. Each function puts the field's label in front, and the single-syntax
// checks append the library's own reason. Nothing is shown or stored here; the caller displays the
// text.
std::string CheckDomainNameField(const std::string& label, const std::string& value) {
    Verification check = VerifyValue(TarvexVerify_DomainName, value);
    return check.ok ? std::string() : fmt::format("{} is not a valid domain name: {}", label, check.message);
}

std::string CheckNotEmptyField(const std::string& label, const std::string& value) {
    return value.empty() ? fmt::format("{} cannot be empty.", label) : std::string();
}

std::string CheckIpAddressField(const std::string& label, const std::string& value) {
    Verification check = VerifyValue(TarvexVerify_IpAddress, value);
    return check.ok ? std::string() : fmt::format("{} is not a valid ip address: {}", label, check.message);
}

// Emptiness is settled first, so an optional field left blank passes without reaching the syntax
// checks. One accepted syntax is enough, and the warning carries no library reason because two
// different checks have failed by then.
std::string CheckDomainOrAddressField(const std::string& label, const std::string& value, bool required) {
    if (value.empty()) return required ? CheckNotEmptyField(label, value) : std::string();
    if (VerifyValue(TarvexVerify_DomainName, value).ok || VerifyValue(TarvexVerify_IpAddress, value).ok) {
        return {};
    }
    return fmt::format("{} is not a valid domain name or a valid ip address", label);
}

}  // namespace tarvex
