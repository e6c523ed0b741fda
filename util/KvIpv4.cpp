// Dotted addresses, range patterns, domain literals and the system resolver;
// see KvIpv4.h.  Numbers are read as strtol reads them (leading blanks, a
// sign), but from a string_view, so an embedded zero byte is not an end.
#include "util/KvIpv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace {

// Parses and matches dotted IPv4 texts and resolves host names, returning a bool with a message
// for the failure in most calls. The two parsers walk the text with one position that ReadNumber,
// ParseRangeItem and SeparatorFollows move forward, while MatchAddressPattern splits both texts at
// the dots first and compares them part by part. ResolveHostName sends numeric addresses to a
// reverse lookup and other names to a forward one, then maps the resolver's code to a number and
// text from the table. On a failed lookup an optional callback can still accept the name.
bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a decimal number at `pos` and moves `pos` past it.  Saturates like
// strtol, so a huge number never wraps into the valid range.
std::optional<long> ReadNumber(std::string_view text, std::size_t& pos) {
    // Works on a copy, so pos stays where it was when no number is found.
    std::size_t at = pos;
    while (at < text.size() && IsBlank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at >= text.size() || !IsDigit(text[at])) return std::nullopt;
    long value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        const int digit = text[at] - '0';
        // Tests before multiplying, as signed overflow is undefined. Once at LONG_MAX the value
        // stays there for all further digits, and the octet check then refuses it.
        if (value > (LONG_MAX - digit) / 10)
            value = LONG_MAX;
        else
            value = value * 10 + digit;
    }
    pos = at;
    // A saturated value goes to LONG_MIN, as strtol has it; other values can be negated without
    // overflow.
    if (negative) value = value == LONG_MAX ? LONG_MIN : -value;
    return value;
}

bool InOctetRange(long value) {
    return value >= 0 && value <= 255;
}

// The separator rule shared by both parsers: items 1-3 are followed by '.',
// item 4 by the end of the text.  Moves `pos` past the separator.
bool SeparatorFollows(std::string_view text, std::size_t& pos, int item, std::string& message) {
    const bool ok = item < 4 ? pos < text.size() && text[pos] == '.' : pos == text.size();
    if (!ok) {
        message = fmt::format("Invalid separator after item {}.", item);
        return false;
    }
    if (item < 4) ++pos;
    return true;
}

// One item of a range pattern: '*', a number or "low-high".
bool ParseRangeItem(std::string_view text, std::size_t& pos, int item, std::string& message) {
    // Nothing after the '*' is looked at here; in "*-5" the caller finds the '-' where a separator
    // or the end should be.
    if (pos < text.size() && text[pos] == '*') {
        ++pos;
        return true;
    }
    // In "10-20" the number stops at the '-', which then marks the range. A leading '-' is read as
    // a sign, so "-5" is found as a number and refused by the octet check.
    const auto first = ReadNumber(text, pos);
    if (!first) {
        message = fmt::format("Not able to find number for item {}.", item);
        return false;
    }
    if (!InOctetRange(*first)) {
        message = fmt::format("Invalid component #{}: {}", item, *first);
        return false;
    }
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        const auto second = ReadNumber(text, pos);
        if (!second) {
            message = fmt::format("Not able to find number for second item {}.", item);
            return false;
        }
        if (!InOctetRange(*second)) {
            message = fmt::format("Invalid second component #{}: {}", item, *second);
            return false;
        }
        // The range has to rise: "5-5" is refused, and a single value is written as "5".
        if (*second <= *first) {
            message =
                fmt::format("Second component ({}) must be greater than first component ({}) in item #{}.",
                            *second, *first, item);
            return false;
        }
    }
    return true;
}

// Splits a dotted text into exactly four parts; false otherwise.
bool SplitFour(std::string_view text, std::array<std::string_view, 4>& parts) {
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.', from);
        if (dot == std::string_view::npos) return false;
        parts[i] = text.substr(from, dot - from);
        from = dot + 1;
    }
    // A dot left in the rest means a fifth part. Parts may be empty, and they are views that live
    // only as long as the text.
    parts[3] = text.substr(from);
    return parts[3].find('.') == std::string_view::npos;
}

bool PatternItemMatches(std::string_view item, long value) {
    // For "10-20" and 15, low is 10, the '-' is at index 2, high is 20 and the item matches. An
    // empty or malformed item matches nothing, so a bad pattern never widens the match.
    if (item == "*") return true;
    std::size_t pos = 0;
    const auto low = ReadNumber(item, pos);
    if (!low) return false;
    if (pos == item.size()) return value == *low;
    if (item[pos] != '-') return false;
    ++pos;
    const auto high = ReadNumber(item, pos);
    return high && pos == item.size() && *low <= value && value <= *high;
}

// Lets a unique_ptr free the resolver's list; it does not call this for a null pointer.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

bool ParseIpv4Address(std::string_view text, std::string& message, std::uint32_t* address) {
    if (text.empty()) {
        message = "Null IpV4 address not valid.";
        return false;
    }
    std::size_t pos = 0;
    std::uint32_t hostOrder = 0;
    for (int item = 1; item <= 4; ++item) {
        const auto value = ReadNumber(text, pos);
        if (!value) {
            message = fmt::format("Not able to find number for item {}.", item);
            return false;
        }
        // The separator is checked before the range, so "256,1" is reported for its separator and
        // not for the 256.
        if (!SeparatorFollows(text, pos, item, message)) return false;
        if (!InOctetRange(*value)) {
            message = fmt::format("Invalid component #{}: {}", item, *value);
            return false;
        }
        hostOrder = hostOrder << 8 | static_cast<std::uint32_t>(*value);
    }
    // Written only after all four items passed, so a failure leaves the caller's value alone.
    // htonl puts the octets in memory in dotted order.
    if (address) *address = htonl(hostOrder);
    message.clear();
    return true;
}

bool ParseIpv4Range(std::string_view text, std::string& message, bool singleItem) {
    if (text.empty()) {
        message = "Null IpV4 address not not valid.";
        return false;
    }
    std::size_t pos = 0;
    for (int item = 1; item <= 4; ++item) {
        if (!ParseRangeItem(text, pos, item, message)) return false;
        // In this mode the text is one part of a pattern, such as "10-20" or "*", and must end
        // right after it.
        if (singleItem) {
            if (pos != text.size()) {
                message = "Invalid character after ip address range part.";
                return false;
            }
            break;
        }
        if (!SeparatorFollows(text, pos, item, message)) return false;
    }
    message.clear();
    return true;
}

bool MatchAddressPattern(std::string_view address, std::string_view pattern) {
    if (address.size() >= 16 || pattern.size() >= 40) return false;
    std::array<std::string_view, 4> addressParts, patternParts;
    if (!SplitFour(address, addressParts) || !SplitFour(pattern, patternParts)) return false;
    for (int i = 0; i < 4; ++i) {
        long value = 0;
        for (char c : addressParts[i]) {
            // The address takes digits only, while numbers in the pattern may have blanks or a
            // sign.
            if (!IsDigit(c)) return false;
            value = value * 10 + (c - '0');  // at most 15 digits: no overflow
        }
        if (!PatternItemMatches(patternParts[i], value)) return false;
    }
    return true;
}

void BracketNumericAddress(std::string& text) {
    std::string ignored;
    // Text that already has brackets does not parse as an address, so it is not bracketed twice.
    if (ParseIpv4Address(text, ignored)) text = "[" + text + "]";
}

bool UnbracketDomainLiteral(std::string& text, std::string& message) {
    // A name without a leading '[' is no literal and passes unchanged.
    if (text.empty() || text.front() != '[') return true;
    text.erase(0, 1);
    if (text.empty() || text.back() != ']') {
        message = "Domains that start with a '[' must end with a ']'.";
        return false;
    }
    text.pop_back();
    std::string ignored;
    if (!ParseIpv4Address(text, ignored)) {
        message =
            "Domains that start with a '[' and end with a ']' can only contain a numeric internet address.";
        return false;
    }
    return true;
}

std::string ResolverErrorText(int code, bool longForm) {
    struct Entry {
        int code;
        const char* text;
        const char* advice;
    };
    static constexpr Entry kTable[] = {
        {10004, "Call interrupted.", ""},
        {10036, "Another blocking call is already in progress.", ""},
        {10050, "Winsock has detected that the network is not available.",
         "\r\nThe network must be available to resolve another machine's name."},
        {10093, "Winsock stack not initialized.",
         "\r\nThis machine must be set up so that it can look for a network, before it can detect other "
         "machines on a network."},
        {11001, "Host name not found (authoritative).",
         "\r\nPlease check that the name has been entered correctly."},
        {11002, "Host name not found or name server failure.",
         "\r\nPlease attempt to resolve the host name again."},
        {11003, "No recoverable request failure.",
         "\r\nMake sure the system is running properly before attempting to resolve the hostname again."},
        {11004, "Valid name, but no records of requested type found.",
         "\r\nThere are no supporting records for the host name."},
    };
    for (const Entry& entry : kTable) {
        if (entry.code == code) return longForm ? std::string(entry.text) + entry.advice : entry.text;
    }
    // Resolver codes that ResolverErrorFromEai passes through unmapped end up here and show their
    // own number.
    std::string text = fmt::format("Unhandled winsock error {}.", code);
    if (longForm) text += "\r\nPlease check the system before continuing.";
    return text;
}

int ResolverErrorFromEai(int eaiCode) {
    switch (eaiCode) {
        case EAI_NONAME:
            return kResolverHostNotFound;
        case EAI_AGAIN:
            return kResolverTryAgain;
        case EAI_FAIL:
            return kResolverNoRecovery;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:  // the name exists, but has no IPv4 address
            return kResolverNoData;
        default:
            return eaiCode;
    }
}

bool ResolveHostName(const std::string& name, std::string& message, ResolvedHost& result,
                     const AskUserCallback& askUser) {
    // Clears what an earlier call left, so a failure cannot show an old address.
    result = ResolvedHost{};
    std::string host = name;
    BracketNumericAddress(host);
    int eai = 0;
    if (!host.empty() && host.front() == '[') {
        // A malformed literal fails at once, without asking the user and without a resolver error.
        if (!UnbracketDomainLiteral(host, message)) {
            message = "Error simplifying numeric domain: " + message;
            return false;
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        std::uint32_t address = 0;
        std::string ignored;
        // Cannot fail here, as UnbracketDomainLiteral has just parsed the same text.
        ParseIpv4Address(host, ignored, &address);
        sin.sin_addr.s_addr = address;
        char hostName[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name an error; otherwise the call would succeed
        // with the numeric text. Only its success matters, as the name found is not used.
        eai = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, hostName, sizeof hostName,
                            nullptr, 0, NI_NAMEREQD);
        if (eai == 0) std::memcpy(result.address.data(), &address, 4);
    } else if (host.find('\0') != std::string::npos) {
        eai = EAI_NONAME;  // the resolver would read only the part before the zero
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address
        addrinfo* raw = nullptr;
        eai = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
        std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
        if (eai == 0) {
            // The hints ask for AF_INET only, so the cast fits. A successful call gives at least
            // one entry, and the first is taken.
            const auto* sin = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
            std::memcpy(result.address.data(), &sin->sin_addr.s_addr, 4);
        }
    }
    if (eai == 0) {
        const auto& a = result.address;
        result.addressText = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
        message.clear();
        return true;
    }
    result.resolverError = ResolverErrorFromEai(eai);
    message = ResolverErrorText(result.resolverError, true);
    if (!askUser) return false;
    // Set before the callback, so that a caller can tell a true that means "accepted by the user"
    // from a resolved name; in that case the address was not filled in.
    result.userAsked = true;
    return askUser(fmt::format(
        "An error occured while trying to validate the domain '{}'.\r\n\r\nThe error was: {}.\r\n\r\n"
        "Continuing may cause configuration errors in the future.\r\nWould you like to continue?",
        name, message));
}
