// IPv4 text handling: the strict dotted-address parser, the range-pattern
// parser ("10.*.*.*", "172.16-31.*.*") and matcher, numeric domain literals
// ("[1.2.3.4]", RFC 5321 section 4.1.3), and host-name lookups through the
// system resolver with fixed explanatory texts for its error codes.
// All text is untrusted (configuration values, SMTP arguments); failures
// come back as false with a message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// True if `text` is four decimal numbers 0..255 joined by '.'; each number
// may have leading blanks and a sign, as strtol reads it.  On success
// `address` (if given) receives it in network byte order and `message` is
// cleared; on failure `message` says why.
bool ParseIpv4Address(std::string_view text, std::string& message, std::uint32_t* address = nullptr);

// True if `text` is a range pattern: four items joined by '.', each '*', a
// number 0..255 or two such numbers "low-high" with low < high.  With
// `singleItem` the text must be exactly one item.
bool ParseIpv4Range(std::string_view text, std::string& message, bool singleItem = false);

// Whether a dotted address matches a range pattern: each of the four
// address parts must be digits only (an empty part counts as 0, leading
// zeros are allowed) and match its pattern item: '*' any value, a number
// equal, "low-high" inclusive.  Anything malformed does not match.
bool MatchAddressPattern(std::string_view address, std::string_view pattern);

// "1.2.3.4" becomes "[1.2.3.4]"; any other text is left alone.
void BracketNumericAddress(std::string& text);

// A text that does not begin with '[' is left alone (true).  Otherwise the
// brackets are removed and the rest must be a dotted address.
bool UnbracketDomainLiteral(std::string& text, std::string& message);

// The explanation of a resolver error code (the codes are those of the
// table in KvIpv4.cpp: 10004 ... 11004; others are "unhandled").  The long
// form appends a second line of advice.
std::string ResolverErrorText(int code, bool longForm);

// The resolver codes of ResolverErrorText for the getaddrinfo failures.
inline constexpr int kResolverHostNotFound = 11001;  // EAI_NONAME
inline constexpr int kResolverTryAgain = 11002;      // EAI_AGAIN
inline constexpr int kResolverNoRecovery = 11003;    // EAI_FAIL
inline constexpr int kResolverNoData = 11004;        // EAI_NODATA, EAI_ADDRFAMILY

// Maps a getaddrinfo/getnameinfo result (EAI_*) onto the codes above;
// codes without a counterpart are returned unchanged.
int ResolverErrorFromEai(int eaiCode);

struct ResolvedHost {
    std::string addressText;                // dotted form
    std::array<std::uint8_t, 4> address{};  // network order
    int resolverError = 0;                  // 0, or a code for ResolverErrorText
    bool userAsked = false;
};

// Receives the question shown to an interactive user and returns the answer
// (true: yes, continue).
using AskUserCallback = std::function<bool(const std::string& question)>;

// Resolves `name`: a dotted address or "[dotted address]" must have a
// reverse entry (getnameinfo with NI_NAMEREQD) and is returned as it is;
// any other name is looked up forward and its first IPv4 address returned.
// On a resolver failure `message` is the long explanation; with `askUser`
// the user is asked whether to continue and the result is the answer
// (`result.userAsked` tells that the question was put).
bool ResolveHostName(const std::string& name, std::string& message, ResolvedHost& result,
                     const AskUserCallback& askUser = {});
