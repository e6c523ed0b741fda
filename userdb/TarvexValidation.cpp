// Syntax checks for domain names, account names, mail addresses, dotted IPv4
// addresses and domain lists, and the address parser for SMTP path arguments
// (RFC 5321 section 4.1.2, with the server's wider local-part alphabet).
// Every input byte is untrusted; messages quote the offending text as given.
#include "userdb/TarvexValidation.h"

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "userdb/NameCheck.h"
#include "userdb/TarvexDb.h"

namespace tarvex {
namespace {

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsDomainChar(char c) {
    return IsAsciiLetterOrDigit(c) || c == '-';
}

bool HasHyphenEdge(std::string_view part) {
    return !part.empty() && (part.front() == '-' || part.back() == '-');
}

// The characters a local part may hold unescaped.
constexpr std::array<bool, 256> MakeLocalPartTable() {
    std::array<bool, 256> table{};
    for (char c : std::string_view(" !#$%&'*+-./=?^_`{|}~")) table[static_cast<unsigned char>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    return table;
}
constexpr std::array<bool, 256> kLocalPartChars = MakeLocalPartTable();

// Account names become directory names under the mailbox root, so '/' is
// refused beside the address specials.
constexpr std::string_view kAccountSpecials = "<>()[]\\,;:@\"/";

bool CheckDomainName(std::string_view name, bool allowWildcard, std::string& message) {
    if (allowWildcard && name.size() > 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
    size_t labelStart = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (IsDomainChar(c)) continue;
        if (c != '.') {
            message = fmt::format("Illegal character at position {} in domain name '{}'.", i + 1, name);
            return false;
        }
        const std::string_view label = name.substr(labelStart, i - labelStart);
        if (label.empty()) {
            if (i == 0)
                message =
                    fmt::format("Domain name cannot start with a leading '.' character, as in '{}'.", name);
            else
                message =
                    fmt::format("Extra '.' encountered at position {} in domain name '{}'.", i + 1, name);
            return false;
        }
        if (HasHyphenEdge(label)) {
            message =
                fmt::format("Domain name parts cannot start or end with a '-' character as in '{}'.", name);
            return false;
        }
        if (std::all_of(label.begin(), label.end(), IsAsciiDigit)) {
            message = fmt::format("Domain name parts cannot be entirely numeric as in the domain part '{}'.",
                                  label);
            return false;
        }
        labelStart = i + 1;
    }
    return true;
}

// Printable ASCII without the specials; no leading '.', no empty part
// between dots, no part that starts or ends with '-'.  Together these keep
// ".", ".." and anything with '/' from ever naming a mailbox directory.
bool CheckAccountName(std::string_view name, std::string& message) {
    constexpr std::string_view kHyphen = "Account name parts cannot start or end with a '-' character.";
    size_t partStart = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c < 32 || c > 126 || kAccountSpecials.find(c) != std::string_view::npos) {
            message = fmt::format("Illegal character at position {} in account name '{}'.", i + 1, name);
            return false;
        }
        if (c != '.') continue;
        if (i == 0) {
            message = "Account names cannot start with a leading '.' character.";
            return false;
        }
        if (partStart == i) {
            message = fmt::format("Extra '.' encountered at position {} in account name '{}'.", i + 1, name);
            return false;
        }
        if (HasHyphenEdge(name.substr(partStart, i - partStart))) {
            message = kHyphen;
            return false;
        }
        partStart = i + 1;
    }
    if (HasHyphenEdge(name.substr(std::min(partStart, name.size())))) {
        message = kHyphen;
        return false;
    }
    return true;
}

// Reads a local part from `pos`.  It ends well at the at sign (`pos` moves
// past it) or at the end of the input.  A backslash keeps itself and the
// next character; that character must be printable ASCII or a blank
// (RFC 5321 quoted-pairSMTP), so no control character or line break can
// reach the line-based message envelope.
bool ReadLocalPart(std::string_view input, size_t& pos, std::string& local) {
    while (pos < input.size()) {
        const char c = input[pos];
        if (c == '@') {
            ++pos;
            return true;
        }
        if (c == '\\') {
            if (pos + 1 >= input.size() || input[pos + 1] < 32 || input[pos + 1] > 126) return false;
            local.append(input.substr(pos, 2));
            pos += 2;
            continue;
        }
        if (!kLocalPartChars[static_cast<unsigned char>(c)]) return false;
        local.push_back(c);
        ++pos;
    }
    return true;
}

VerifyResult CheckMailAddress(std::string_view value) {
    VerifyResult result;
    size_t pos = 0;
    std::string local;
    if (!ReadLocalPart(value, pos, local)) {
        result.message = fmt::format("Error extracting local part of address: {}", value);
        return result;
    }
    const std::string_view domain = value.substr(pos);
    if (!CheckDomainName(domain, false, result.message)) return result;
    result.items = {std::move(local), std::string(domain)};
    result.ok = true;
    return result;
}

bool CheckIpAddress(std::string_view value, std::string& message) {
    constexpr std::string_view kExtra = "Extra information after ip address.";
    size_t pos = 0;
    for (int part = 1; part <= 4; ++part) {
        const size_t start = pos;
        long long number = 0;
        for (; pos < value.size() && IsAsciiDigit(value[pos]); ++pos)
            number = std::min<long long>(number * 10 + (value[pos] - '0'), INT_MAX);
        if (pos == start) {
            message = kExtra;
            return false;
        }
        if (number > 255) {
            message = fmt::format("Ip Address part {} is {}, not between 0 and 255.", part, number);
            return false;
        }
        const bool separatorOk = part < 4 ? pos < value.size() && value[pos] == '.' : pos == value.size();
        if (!separatorOk) {
            message = kExtra;
            return false;
        }
        ++pos;
    }
    return true;
}

VerifyResult CheckDomainList(std::string_view value, bool allowWildcards) {
    VerifyResult result;
    for (size_t start = 0;;) {
        const size_t end = std::min(value.find(';', start), value.size());
        const std::string_view name = value.substr(start, end - start);
        std::string message;
        if (!CheckDomainName(name, allowWildcards, message)) {
            result.items.clear();
            result.message = "Part of the domain list not valid: " + message;
            return result;
        }
        result.items.emplace_back(name);
        if (end == value.size()) break;
        start = end + 1;
    }
    result.ok = true;
    return result;
}

// Runs a check that gives only a verdict and a message.
template <class Check>
VerifyResult Verdict(Check check) {
    VerifyResult result;
    result.ok = check(result.message);
    return result;
}

}  // namespace

VerifyResult VerifyValue(int type, std::string_view value) {
    switch (type) {
        case TarvexVerify_DomainName:
            return Verdict([&](std::string& m) { return CheckDomainName(value, false, m); });
        case TarvexVerify_AccountName:
            return Verdict([&](std::string& m) { return CheckAccountName(value, m); });
        case TarvexVerify_MailAddress:
            return CheckMailAddress(value);
        case TarvexVerify_IpAddress:
            return Verdict([&](std::string& m) { return CheckIpAddress(value, m); });
        case TarvexVerify_DomainList:
            return CheckDomainList(value, false);
        case TarvexVerify_DomainListWildcards:
            return CheckDomainList(value, true);
        default:
            return Verdict([](std::string& m) {
                m = "Undefined verification type.";
                return false;
            });
    }
}

ExtractResult ExtractAddress(std::string_view input) {
    ExtractResult result;
    // RFC 5321 4.1.1.3: "<Postmaster>" without a domain must be accepted; it
    // becomes a local part with an empty domain, which the server takes as
    // its own.
    constexpr std::string_view kPostmaster = "<postmaster>";
    if (input.size() >= kPostmaster.size() &&
        EqualsNoCase(input.substr(0, kPostmaster.size()), kPostmaster)) {
        result.address = std::string(input.substr(1, kPostmaster.size() - 2)) + "@";
        result.rest = input.substr(kPostmaster.size());
        result.ok = true;
        return result;
    }

    const bool bracketed = !input.empty() && input.front() == '<';
    size_t pos = bracketed ? 1 : 0;
    std::string local;
    if (!ReadLocalPart(input, pos, local)) return result;

    const size_t domainStart = pos;
    while (pos < input.size() && (IsDomainChar(input[pos]) || input[pos] == '.')) ++pos;
    const std::string_view domain = input.substr(domainStart, pos - domainStart);
    if (!CheckDomainName(domain, false, result.message)) return result;

    if (bracketed) {
        if (pos >= input.size() || input[pos] != '>') {
            result.message = fmt::format("Missing end of address marker at position {}.", pos + 1);
            return result;
        }
        result.rest = input.substr(pos + 1);
    }
    result.address = std::move(local);
    result.address.push_back('@');
    result.address.append(domain);
    result.ok = true;
    return result;
}

}  // namespace tarvex
