// The header field parsers and the property values of message
// authentication.
#include <gtest/gtest.h>

#include "msgauth/AuthenticationResults.h"
#include "msgauth/MessageAuthenticator.h"

namespace tarvex {
namespace {

// The name must be found in any letter case, after a comment, on a folded line and inside quotes.
// It must match whole, though: mx.example.org.evil is another name, and a field name that merely
// contains Authentication-Results is another field.
TEST(AuthenticationResults, ClaimsOurNameWhereverTheIdStands) {
    const std::string ours = "mx.example.org";
    struct Case {
        const char* field;
        bool claims;
    } cases[] = {
        {"Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=a@b", true},
        {"authentication-results:MX.Example.ORG;dkim=pass", true},
        {"Authentication-Results: (forged) mx.example.org 1; none", true},
        {"Authentication-Results:\r\n\tmx.example.org;\r\n\tdkim=pass", true},
        {"Authentication-Results: \"mx.example.org\"; none", true},
        {"Authentication-Results: other.example.net; spf=pass", false},
        {"Authentication-Results: mx.example.org.evil; none", false},
        {"X-Authentication-Results: mx.example.org; none", false},
        {"Authentication-Results-Original: mx.example.org; none", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AuthenticationResults::ClaimsName(c.field, ours), c.claims) << c.field;
}

TEST(AuthenticationResults, ValuesFromTheMessageCannotBreakTheField) {
    EXPECT_EQ(AuthenticationResults::Value("example.com"), "example.com");
    EXPECT_EQ(AuthenticationResults::Value("user@example.com"), "user@example.com");
    // A slash or a plus sign is enough to have the value quoted, while the @ of an address is not.
    EXPECT_EQ(AuthenticationResults::Value("ab/cd+ef"), "\"ab/cd+ef\"");
    // CR, LF and tab are dropped, which joins "pass" and "X-Injected"; the semicolon stays,
    // harmless to the field's syntax inside the quotes.
    EXPECT_EQ(AuthenticationResults::Value("x; dkim=pass\r\n\tX-Injected: 1"),
              "\"x; dkim=passX-Injected: 1\"");
    EXPECT_EQ(AuthenticationResults::Value("a\"b"), "\"a\\\"b\"");
}

// An @ inside a quoted name or a comment must not be taken for the address. A domain with a bad
// character gives "" and not its good beginning, so bad;domain does not become "bad".
TEST(MessageAuthenticator, FromDomainOfTheFirstAddress) {
    struct Case {
        const char* field;
        const char* domain;
    } cases[] = {
        {"From: user@Example.COM", "example.com"},
        {"From: \"Doe, <John>\" <john@example.org>", "example.org"},
        {"From: John (at work@evil.test) <john@example.org>", "example.org"},
        {"From: a@one.test, b@two.test", "one.test"},
        {"From:\r\n  <x@folded.test>", "folded.test"},
        {"From: undisclosed", ""},
        {"From: x@bad;domain", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageAuthenticator::FromDomain(c.field), c.domain) << c.field;
}

}  // namespace
}  // namespace tarvex
