// The dotted-address and range-pattern parsers with their exact messages,
// the pattern matcher, domain literals, the resolver texts, and lookups of
// names that the system resolver answers without the network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

#include "util/KvIpv4.h"

namespace {

// The message also carries the verdict: an empty one means that the text must be accepted.
struct ParseCase {
    const char* text;
    const char* message;  // "" when valid
};

// Each text must be accepted exactly when its message is empty, and leave
// that message behind.
template <typename Parse, std::size_t N>
void ExpectParses(const ParseCase (&cases)[N], Parse parse) {
    for (const auto& c : cases) {
        // The preset text proves that a successful parse clears the message and does not merely
        // leave it alone.
        std::string message = "stale";
        EXPECT_EQ(parse(c.text, message), *c.message == '\0') << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

// A missing number is reported under the item that was due, a bad separator under the item before
// it: "1.2.3" stops after item 3, while "1.2.3." has its dot and lacks item 4. Range checks must
// come before any narrowing, since 4294967297 cut to 32 bits would be 1. Longer numbers stop at
// the largest 64-bit long, which is the value the message shows.
TEST(KvIpv4Test, ParseAddress) {
    const ParseCase cases[] = {
        {"192.168.1.5", ""},
        {"0.0.0.0", ""},
        {"255.255.255.255", ""},
        {" 1.+2. 3.4", ""},  // blanks and a sign, as strtol reads them
        {"", "Null IpV4 address not valid."},
        {"a.1.1.1", "Not able to find number for item 1."},
        {"1.2..4", "Not able to find number for item 3."},
        {"1.2.3", "Invalid separator after item 3."},
        {"1.2.3.", "Not able to find number for item 4."},
        {"1.2.3.4.5", "Invalid separator after item 4."},
        {"1.2.3.4 ", "Invalid separator after item 4."},
        {"1,2.3.4", "Invalid separator after item 1."},
        {"256.1.1.1", "Invalid component #1: 256"},
        {"1.-1.1.1", "Invalid component #2: -1"},
        {"1.1.1.4294967297", "Invalid component #4: 4294967297"},  // no wrap into range
        {"1.1.1.99999999999999999999999", "Invalid component #4: 9223372036854775807"},
    };
    ExpectParses(cases,
                 [](std::string_view text, std::string& message) { return ParseIpv4Address(text, message); });
    std::uint32_t address = 0;
    std::string message;
    ASSERT_TRUE(ParseIpv4Address("10.1.2.3", message, &address));
    // inet_addr returns network byte order, so the parsed address is in that order too and needs
    // no htonl before it goes into a socket address.
    EXPECT_EQ(address, ::inet_addr("10.1.2.3"));
    // The length of 8 takes in the zero byte. The parser must go by the length of the view, as one
    // that stopped at a zero would accept this text.
    EXPECT_FALSE(ParseIpv4Address(std::string_view("1.2.3.4\0", 8), message));
}

// An item is '*', a number or two numbers joined by '-', and the second must be strictly greater,
// so "5-5" is refused. After the item only a dot may follow, or the end after item 4; this is why
// "10*" and "**" fail as separators and not as numbers.
TEST(KvIpv4Test, ParseRangePattern) {
    const ParseCase cases[] = {
        {"10.*.*.*", ""},
        {"172.16-31.*.*", ""},
        {"192.168.1.5", ""},
        {"0-255.*.*.*", ""},
        {"", "Null IpV4 address not not valid."},
        {"172.31-16.*.*", "Second component (16) must be greater than first component (31) in item #2."},
        {"1.5-5.*.*", "Second component (5) must be greater than first component (5) in item #2."},
        {"10.*.*", "Invalid separator after item 3."},
        {"10.*.*.*.1", "Invalid separator after item 4."},
        {"10*.*.*.*", "Invalid separator after item 1."},
        {"256.1.1.1", "Invalid component #1: 256"},
        {"1.2-.*.*", "Not able to find number for second item 2."},
        {"1.2-300.*.*", "Invalid second component #2: 300"},
        {"x.*.*.*", "Not able to find number for item 1."},
        {"*.*.**.*", "Invalid separator after item 3."},
    };
    // The lambda is needed because a default argument is not part of a function's type:
    // ParseIpv4Range itself could not be called with two arguments through `parse`.
    ExpectParses(cases,
                 [](std::string_view text, std::string& message) { return ParseIpv4Range(text, message); });
}

// With true as third argument the text is a single item and must end right after it, so the dot in
// "1.2" is an error here. Ranges and limits are checked as in the full form, and the item is
// reported as number 1.
TEST(KvIpv4Test, ParseRangeSingleItem) {
    const ParseCase cases[] = {
        {"*", ""},
        {"7", ""},
        {"16-31", ""},
        {"", "Null IpV4 address not not valid."},
        {"16-31.", "Invalid character after ip address range part."},
        {"1.2", "Invalid character after ip address range part."},
        {"300", "Invalid component #1: 300"},
        {"9-3", "Second component (3) must be greater than first component (9) in item #1."},
    };
    ExpectParses(cases, [](std::string_view text, std::string& message) {
        return ParseIpv4Range(text, message, true);
    });
}

TEST(KvIpv4Test, MatchAddressPattern) {
    struct Case {
        const char* address;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"10.1.2.3", "10.*.*.*", true},
        {"11.1.2.3", "10.*.*.*", false},
        {"172.16.0.1", "172.16-31.*.*", true},
        {"172.31.0.1", "172.16-31.*.*", true},
        {"172.32.0.1", "172.16-31.*.*", false},
        {"172.15.0.1", "172.16-31.*.*", false},
        {"10.0.0.15", "10.0.0.1-20", true},
        {"10.0.0.21", "10.0.0.1-20", false},
        {"192.168.1.07", "192.168.1.7", true},  // leading zero
        {"192.168..7", "192.168.0.7", true},    // an empty part is 0
        {"192.168.1.7", "192.168.1", false},    // three parts never match
        {"192.168.1", "192.168.1.*", false},
        {"192.168.1.7.1", "192.168.1.*", false},
        {"192.168.1.x", "192.168.1.*", false},
        {"192.168.1.-7", "192.168.1.*", false},
        {"1.2.3.4", "+1.2.3.4", true},  // the pattern reads as the parser does
        {"1.2.3.4", "1.2.3.4x", false},
        {"0001.0002.0003.4", "1.2.3.4", false},  // 16 characters: too long
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchAddressPattern(c.address, c.pattern), c.matches) << c.address << " ~ " << c.pattern;
    }
}

// BracketNumericAddress changes its text only when it is an address, so a host name can be passed
// through it unharmed. UnbracketDomainLiteral goes the other way and likewise leaves text without
// a leading '[' as it is. "[]" has both brackets but fails because nothing between them is an
// address.
TEST(KvIpv4Test, DomainLiterals) {
    std::string text = "10.0.0.1";
    BracketNumericAddress(text);
    EXPECT_EQ(text, "[10.0.0.1]");
    text = "example.org";
    BracketNumericAddress(text);
    EXPECT_EQ(text, "example.org");

    struct Case {
        const char* text;
        bool ok;
        const char* result;
        const char* message;
    };
    const Case cases[] = {
        {"example.org", true, "example.org", ""},
        {"[10.0.0.1]", true, "10.0.0.1", ""},
        {"[10.0.0.1", false, "", "Domains that start with a '[' must end with a ']'."},
        {"[", false, "", "Domains that start with a '[' must end with a ']'."},
        {"[example.org]", false, "",
         "Domains that start with a '[' and end with a ']' can only contain a numeric internet address."},
        {"[]", false, "",
         "Domains that start with a '[' and end with a ']' can only contain a numeric internet address."},
    };
    for (const auto& c : cases) {
        // The function rewrites its argument, so it works on a copy. What it leaves there on
        // failure is not checked, and callers should not count on it.
        std::string value = c.text, message;
        EXPECT_EQ(UnbracketDomainLiteral(value, message), c.ok) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.result);
        }
    }
}

// With true as second argument a line break and a hint follow the text, but only for codes that
// have a hint: 10004 reads the same either way. An unknown code is put into the text as a number
// with its sign.
TEST(KvIpv4Test, ResolverErrorTexts) {
    EXPECT_EQ(ResolverErrorText(11001, false), "Host name not found (authoritative).");
    EXPECT_EQ(
        ResolverErrorText(11001, true),
        "Host name not found (authoritative).\r\nPlease check that the name has been entered correctly.");
    EXPECT_EQ(ResolverErrorText(10004, true), "Call interrupted.");
    EXPECT_EQ(
        ResolverErrorText(11004, true),
        "Valid name, but no records of requested type found.\r\nThere are no supporting records for the "
        "host name.");
    EXPECT_EQ(ResolverErrorText(-11, false), "Unhandled winsock error -11.");
    EXPECT_EQ(ResolverErrorText(7, true),
              "Unhandled winsock error 7.\r\nPlease check the system before continuing.");

    // The lookup codes of getaddrinfo are mapped to the numbers that ResolverErrorText knows.
    // Others, such as EAI_MEMORY, pass through unchanged and would then be described as unhandled.
    EXPECT_EQ(ResolverErrorFromEai(EAI_NONAME), 11001);
    EXPECT_EQ(ResolverErrorFromEai(EAI_AGAIN), 11002);
    EXPECT_EQ(ResolverErrorFromEai(EAI_FAIL), 11003);
    EXPECT_EQ(ResolverErrorFromEai(EAI_NODATA), 11004);
    EXPECT_EQ(ResolverErrorFromEai(EAI_MEMORY), EAI_MEMORY);
}

// "localhost" and 127.0.0.1 come from /etc/hosts; a name with an empty
// label is refused by the resolver itself.  None of these leave the host.
TEST(KvIpv4Test, ResolveHostName) {
    std::string message;
    ResolvedHost host;
    ASSERT_TRUE(ResolveHostName("localhost", message, host)) << message;
    EXPECT_EQ(host.addressText, "127.0.0.1");
    // The bytes stand in the order in which they are written, 127 first. The extra parentheses
    // keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(host.address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

    // The brackets are taken off before the lookup, so the reported text is the bare address.
    ASSERT_TRUE(ResolveHostName("[127.0.0.1]", message, host)) << message;
    EXPECT_EQ(host.addressText, "127.0.0.1");
    ASSERT_TRUE(ResolveHostName("127.0.0.1", message, host)) << message;
    EXPECT_EQ(host.resolverError, 0);

    // A malformed literal fails before any lookup, and the message of UnbracketDomainLiteral is
    // passed on behind a prefix.
    EXPECT_FALSE(ResolveHostName("[127.0.0.1", message, host));
    EXPECT_EQ(message,
              "Error simplifying numeric domain: Domains that start with a '[' must end with a ']'.");

    EXPECT_FALSE(ResolveHostName("no..such..host", message, host));
    EXPECT_EQ(host.resolverError, 11001);
    EXPECT_EQ(message, ResolverErrorText(11001, true));
    // Without a callback there is nobody to ask, so a failed lookup is final.
    EXPECT_FALSE(host.userAsked);

    // The string has 11 characters with a zero after "localhost". Handed to the resolver as a C
    // string it would end there and succeed, so the name must be refused first.
    EXPECT_FALSE(ResolveHostName(std::string("localhost\0x", 11), message, host));
}

// The callback's answer becomes the return value, so true can mean that the user chose to go on
// after a failed lookup. A caller tells this from a real success by `userAsked` and
// `resolverError`, which keeps its code either way.
TEST(KvIpv4Test, ResolveHostNameAsksTheUser) {
    for (bool answer : {true, false}) {
        std::string question, message;
        ResolvedHost host;
        const bool ok = ResolveHostName("no..such..host", message, host, [&](const std::string& q) {
            question = q;
            return answer;
        });
        EXPECT_EQ(ok, answer);
        EXPECT_TRUE(host.userAsked);
        EXPECT_EQ(host.resolverError, 11001);
        EXPECT_EQ(
            question,
            "An error occured while trying to validate the domain 'no..such..host'.\r\n\r\nThe error was: " +
                ResolverErrorText(11001, true) +
                ".\r\n\r\nContinuing may cause configuration errors in the future.\r\nWould you like to "
                "continue?");
    }
    // No question when the lookup succeeds.
    std::string message;
    ResolvedHost host;
    bool asked = false;
    // The assignment both records the call and answers true, so an unwanted question would show up
    // in `asked` and not as a failed lookup.
    EXPECT_TRUE(
        ResolveHostName("localhost", message, host, [&](const std::string&) { return asked = true; }));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(host.userAsked);
}

}  // namespace
