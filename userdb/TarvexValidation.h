// The one set of syntax checks of the system: domain names, account names,
// mail addresses (local part, at sign, domain; RFC 5321 style with the
// server's own looser local-part alphabet), dotted IPv4 addresses and
// ";"-separated domain lists, plus the parser that takes an address out of
// the argument of an SMTP MAIL or RCPT command.  Input is untrusted text
// from SMTP peers and operators; the checks never throw on any byte string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

struct VerifyResult {
    bool ok = false;
    std::string message;             // the failure text; empty on success
    std::vector<std::string> items;  // type 3: local part, domain; types 5, 6: the names
};

// Runs the check of `type` (TarvexVerify_* of TarvexDb.h, 1..6) on `value`;
// any other type fails with "Undefined verification type.".
VerifyResult VerifyValue(int type, std::string_view value);

struct ExtractResult {
    bool ok = false;
    std::string address;  // local part "@" domain, without brackets
    std::string rest;     // what follows the closing '>' of a bracketed address
    std::string message;  // the failure text (empty when the local part was bad)
};

// Takes the address out of "<local@domain> params" or "local@domain".
ExtractResult ExtractAddress(std::string_view input);

}  // namespace tarvex
