// The sender's TLS policy names.
#include "smtp/SmtpClientSecurity.h"

#include "util/KvString.h"

namespace tarvex {

namespace {

// Maps the TLS policies to their setting names in both directions, through one table that the
// parser and the name lookup share.
constexpr std::pair<std::string_view, SmtpClientSecurity::Policy> kPolicies[] = {
    {"none", SmtpClientSecurity::Policy::kNone},
    {"may", SmtpClientSecurity::Policy::kMay},
    {"encrypt", SmtpClientSecurity::Policy::kEncrypt},
    {"verify", SmtpClientSecurity::Policy::kVerify},
};

}  // namespace

// On an unknown name, `policy` keeps the value the caller gave it, so a default set beforehand
// survives.
bool SmtpClientSecurity::ParsePolicy(std::string_view text, Policy& policy) {
    for (const auto& [name, value] : kPolicies) {
        if (!EqualsNoCase(name, text)) continue;
        policy = value;
        return true;
    }
    return false;
}

std::string_view SmtpClientSecurity::PolicyName(Policy policy) {
    for (const auto& [name, value] : kPolicies)
        if (value == policy) return name;
    return "none";
}

}  // namespace tarvex
